#include "system/systemd_bus.hpp"

#include <systemd/sd-bus.h>

#include <memory>

#include "system/exec.hpp"

namespace kelposmgr::managersystem {
namespace {

constexpr const char* kPrivateBus = "unix:path=/run/systemd/private";
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kObject = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr uint64_t kTimeoutUsec = 10'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
    // what SD_BUS_ERROR_NULL holds; the macro is a C compound literal
    sd_bus_error error{nullptr, nullptr, 0};
    ~BusError() { sd_bus_error_free(&error); }
};

bool SystemsOwnSystemctl() {
    const std::string path = SystemctlPath();
    return path == "/usr/bin/systemctl" || path == "/bin/systemctl";
}

// A connection of its own per call: callers run on several threads, and a bus object is not
// to be shared between them. The private socket answers root only, as it does systemctl.
Bus Connect() {
    if (!SystemsOwnSystemctl()) return nullptr;
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, kPrivateBus) < 0 || sd_bus_start(raw) < 0) return nullptr;
    return bus;
}

}  // namespace

std::optional<std::vector<std::string>> BusActiveStates(const std::vector<std::string>& units) {
    Bus bus = Connect();
    if (!bus) return std::nullopt;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kDestination, kObject, kManager,
                                       "ListUnitsByNames") < 0) {
        return std::nullopt;
    }
    Message call(raw);
    std::vector<char*> names;
    for (const std::string& unit : units) names.push_back(const_cast<char*>(unit.c_str()));
    names.push_back(nullptr);
    if (sd_bus_message_append_strv(call.get(), names.data()) < 0) return std::nullopt;

    BusError error;
    sd_bus_message* raw_reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), kTimeoutUsec, &error.error, &raw_reply) < 0) {
        return std::nullopt;  // an invalid name, for one: systemctl has its own rules for those
    }
    Message reply(raw_reply);
    if (sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)") < 0) return std::nullopt;
    std::vector<std::string> states;
    for (;;) {
        const char *id, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
        uint32_t job_id;
        int r = sd_bus_message_read(reply.get(), "(ssssssouso)", &id, &description, &load, &active,
                                    &sub, &following, &path, &job_id, &job_type, &job_path);
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        states.emplace_back(active);
    }
    // one entry per name asked, in that order; anything else is not the answer we know
    if (states.size() != units.size()) return std::nullopt;
    return states;
}

std::optional<std::string> BusSystemState() {
    Bus bus = Connect();
    if (!bus) return std::nullopt;
    BusError error;
    char* state = nullptr;
    if (sd_bus_get_property_string(bus.get(), kDestination, kObject, kManager, "SystemState",
                                   &error.error, &state) < 0) {
        return std::nullopt;
    }
    std::string text(state);
    free(state);
    return text;
}

}  // namespace kelposmgr::managersystem
