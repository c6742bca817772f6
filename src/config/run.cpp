#include "config/run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace kelposmgr::run {
namespace {

// Like mkdir -p; the mode applies to every directory it creates.
void MakeDirs(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), mode);
    }
}

Expected<uint64_t> ParseCounter(const std::string& text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        const char* why =
            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return Fail("strconv.ParseUint: parsing \"" + text + "\": " + why, ErrorKind::Syntax);
    }
    return value;
}

}  // namespace

const std::map<std::string, RunServices>& WatchdogServices() {
    static const std::map<std::string, RunServices> services = [] {
        std::map<std::string, RunServices> table;
        auto add = [&](const char* name, const char* file, const char* tmp) {
            RunServices& service = table[name];
            service.Name = name;
            service.Statefile = file;
            service.StatefileTmp = tmp;
        };
        add("devicestatus", paths::kDeviceStatusCounter, paths::kDeviceStatusCounterTmp);
        add("deviceactions", paths::kDeviceActionsCounter, paths::kDeviceActionsCounterTmp);
        return table;
    }();
    return services;
}

Expected<ini::File> LoadRunState(const std::string& path) {
    return ini::Load(path);
}

Error SaveRunState(const std::string& path, const ini::File& file) {
    return files::WriteFile(path, file.Render(), 0666);
}

Expected<std::string> LoadDeviceStatusRaw(const std::string& path) {
    auto file = LoadRunState(path);
    if (!file) return Fail(file.error());
    return file->Get("", "STATE").value_or("");
}

Error SaveDeviceStatusRaw(const std::string& path, const std::string& status) {
    ini::File file;
    if (Error err = file.Set("", "STATE", status)) return err;
    return SaveRunState(path, file);
}

Error CreateCounters() {
    MakeDirs(paths::kWatchdogDir, 0755);
    for (const auto& [name, service] : WatchdogServices()) {
        ini::File file;
        if (Error err = file.Set("", service.Name, "0")) return err;
        if (Error err = SaveRunState(service.Statefile, file)) return err;
    }
    return {};
}

Expected<uint64_t> ReadCounter(const RunServices& service) {
    auto file = LoadRunState(service.Statefile);
    if (!file) return Fail(file.error());
    return ParseCounter(file->Get("", service.Name).value_or(""));
}

Error AdvanceCounter(const RunServices& service) {
    auto file = LoadRunState(service.Statefile);
    if (!file) return file.error();
    auto value = ParseCounter(file->Get("", service.Name).value_or(""));
    if (!value) return value.error();
    if (Error err = file->Set("", service.Name, std::to_string(*value + 1))) return err;
    if (Error err = SaveRunState(service.StatefileTmp, *file)) return err;
    if (::rename(service.StatefileTmp.c_str(), service.Statefile.c_str()) != 0) {
        const int e = errno;
        return Error(
            "rename " + service.StatefileTmp + " " + service.Statefile + ": " + ErrnoText(e),
            ErrorKind::Generic, e);
    }
    return {};
}

}  // namespace kelposmgr::run
