#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "common/json.hpp"
#include "records/tavrikdevice.hpp"

// A job result kept on disk until the cloud has it: what the status report and the status
// publication of one result carried, as they were built, with what is still owed.
namespace kelposmgr::tavrikdevice {

inline constexpr int32_t kOutboxVersion = 1;

struct OutboxResult {
    int32_t Version = kOutboxVersion;
    std::string Key;    // "<action>/<id>", as in the reports
    std::string Label;  // the action, for the printed lines
    // The status report: owed when Report is set; sent again with the device's state of the
    // moment around this job (the job itself, its key and timestamps, as built).
    bool Report = false;
    std::string Status;  // the status the report was made with ("" for the current one)
    APIActionDeviceJob Job;
    // The status publication: owed when Publish is set; sent again byte for byte.
    bool Publish = false;
    APIActionDevice Publication;
};
constexpr auto JsonFields(std::type_identity<OutboxResult>) {
    using T = OutboxResult;
    using json::Always;
    using json::IfSet;
    return std::tuple{Always("version", &T::Version), Always("key", &T::Key),
                      IfSet("label", &T::Label),      IfSet("report", &T::Report),
                      IfSet("status", &T::Status),    Always("job", &T::Job),
                      IfSet("publish", &T::Publish),  Always("publication", &T::Publication)};
}

// A job the worker took, kept until its result is stored or another party owns it: a record
// that a start finds belongs to a job the restart cut off.
struct TakenJob {
    int32_t Version = kOutboxVersion;
    int64_t Taken = 0;  // Unix seconds
    APIActionDeviceJob Job;
};
constexpr auto JsonFields(std::type_identity<TakenJob>) {
    using T = TakenJob;
    using json::Always;
    return std::tuple{Always("version", &T::Version), Always("taken", &T::Taken),
                      Always("job", &T::Job)};
}

}  // namespace kelposmgr::tavrikdevice
