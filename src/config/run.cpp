/*
 * Keeps small INI state files: one counter for each watched loop, and the raw device status.
 * Stepping a counter loads its file, changes one key and replaces the file through SaveRunState.
 * CreateCounters has to run first, since a counter file that is missing is an error and not a
 * zero.
 */
#include "config/run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kelposmgr::run {
namespace {}  // namespace

const std::map<std::string, RunServices>& WatchdogServices() {
    // A local static is initialised once even when threads race to the first call, and the map is
    // const afterwards, so readers need no lock.
    static const std::map<std::string, RunServices> services = [] {
        std::map<std::string, RunServices> table;
        auto add = [&](const char* name, const char* file) {
            RunServices& service = table[name];
            service.Name = name;
            service.Statefile = file;
        };
        add("devicestatus", paths::kDeviceStatusCounter);
        add("deviceactions", paths::kDeviceActionsCounter);
        return table;
    }();
    return services;
}

Expected<ini::File> LoadRunState(const std::string& path) {
    return ini::Load(path);
}

Error SaveRunState(const std::string& path, const ini::File& file) {
    return files::WriteFileAtomic(path, file.Render(), kRunStateMode);
}

Expected<std::string> LoadDeviceStatusRaw(const std::string& path) {
    auto file = LoadRunState(path);
    if (!file) return Fail(file.error());
    return file->Get("", "STATE").value_or("");
}

Error SaveDeviceStatusRaw(const std::string& path, const std::string& status) {
    // Starts from an empty file instead of the stored one, so STATE is the only key left after the
    // save.
    ini::File file;
    if (Error err = file.Set("", "STATE", status)) return err;
    return SaveRunState(path, file);
}

Error CreateCounters() {
    files::MakeDirs(paths::kWatchdogDir, 0755);
    // Counts from earlier runs are overwritten with 0. The first failure ends the loop, and the
    // services after it keep whatever they had.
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
    // An absent key becomes an empty text, which ParseUint rejects, so it is reported as a syntax
    // error.
    return text::ParseUint(file->Get("", service.Name).value_or(""));
}

Error AdvanceCounter(const RunServices& service) {
    auto failed = StepCounter(service);
    return failed ? failed->error : Error();
}

// Loading and saving are separate steps, so a counter needs one writer at a time: two that both
// load 4 would both save 5. On a Load or Read failure nothing is written.
std::optional<CounterFailure> StepCounter(const RunServices& service) {
    auto file = LoadRunState(service.Statefile);
    if (!file) return CounterFailure{CounterStage::Load, file.error()};
    auto value = text::ParseUint(file->Get("", service.Name).value_or(""));
    if (!value) return CounterFailure{CounterStage::Read, value.error()};
    // A value that cannot be set is reported under the Save stage, like a failed write.
    if (Error err = file->Set("", service.Name, std::to_string(*value + 1))) {
        return CounterFailure{CounterStage::Save, err};
    }
    if (Error err = SaveRunState(service.Statefile, *file)) {
        return CounterFailure{CounterStage::Save, err};
    }
    return std::nullopt;
}

}  // namespace kelposmgr::run
