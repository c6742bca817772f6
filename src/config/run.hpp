#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/handoff.hpp"
#include "common/ini.hpp"

// Run-state INI files under /run/kelpos-manager/manager: the watchdog counters of the manager's
// worker loops and the raw device status.
namespace kelposmgr::run {

struct ini_run_state {
    uint64_t value = 0;
};

// One watched worker loop of the manager daemon.
struct RunServices {
    std::string Name;  // also the key inside its counter file
    std::string Statefile;
    ini_run_state Ini;                // unused
    Handoff<int>* Channel = nullptr;  // the loop's stop queue; none is handed out
};

// Keyed by service name; built once, never changed.
const std::map<std::string, RunServices>& WatchdogServices();

// Loads an INI file; a missing or unreadable file is an error.
Expected<ini::File> LoadRunState(const std::string& path);
// What mode 0666 gives under the services' umask 022.
inline constexpr mode_t kRunStateMode = 0644;

// Replaces the file whole with the rendered text (the loops read it while it changes).
Error SaveRunState(const std::string& path, const ini::File& file);

// The "STATE" value of the status file; empty when the key is absent.
Expected<std::string> LoadDeviceStatusRaw(const std::string& path);
// Saves "STATE = <status>".
Error SaveDeviceStatusRaw(const std::string& path, const std::string& status);

// Creates the counter directory and sets every counter file to 0.
Error CreateCounters();
// The counter of a service as a strict unsigned decimal number.
Expected<uint64_t> ReadCounter(const RunServices& service);
// Adds one to the counter (the largest value wraps to 0) and saves the file.
Error AdvanceCounter(const RunServices& service);

// AdvanceCounter that also tells which step failed, for loops that report each differently.
enum class CounterStage { Load, Read, Save };
struct CounterFailure {
    CounterStage stage;
    Error error;
};
std::optional<CounterFailure> StepCounter(const RunServices& service);

}  // namespace kelposmgr::run
