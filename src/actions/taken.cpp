#include "actions/taken.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/output.hpp"

namespace kelposmgr::manageractions {
namespace {

constexpr std::string_view kSuffix = ".json";
constexpr size_t kMaxRecord = 1u << 20;

}  // namespace

TakenJobs::TakenJobs(std::string dir) : dir_(std::move(dir)) {}

std::string TakenJobs::PathOf(int64_t id) const {
    return dir_ + "/" + std::to_string(id) + std::string(kSuffix);
}

void TakenJobs::Take(const APIActionDeviceJob& job) {
    if (job.Api_Project_Action_Id == 0) return;
    TakenJob record;
    record.Taken = clock::Now();
    record.Job = job;
    auto text = json::Marshal(record);
    Error err = text ? Error() : text.error();
    if (!err) {
        files::MakeDirs(dir_, 0700);
        err = files::WriteFileAtomic(PathOf(job.Api_Project_Action_Id), *text, 0600);
    }
    if (err) {
        Print("Error: cannot record the taken job '{}': {}\n", job.Api_Project_Action,
              err.message());
    }
}

void TakenJobs::Done(int64_t id) {
    if (id == 0) return;
    const std::string path = PathOf(id);
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT) Print("Error: {}\n", PathError("remove", path, errno).message());
        return;
    }
    // a record back after a power cut would report a finished job as cut off
    files::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

std::vector<TakenJob> TakenJobs::List() {
    std::vector<TakenJob> records;
    auto names = files::ListNames(dir_);
    if (!names) return records;
    for (const auto& name : *names) {
        // a temporary that a cut save left behind is no record
        if (!name.ends_with(kSuffix)) continue;
        const std::string path = dir_ + "/" + name;
        auto text = files::ReadRegularNoFollow(path, kMaxRecord);
        TakenJob record;
        Error err = text ? json::Unmarshal(*text, record) : text.error();
        if (!err && record.Version != tavrikdevice::kOutboxVersion) {
            err = Error("unknown version " + std::to_string(record.Version));
        }
        if (err || record.Job.Api_Project_Action_Id == 0) {
            Print("Error: dropped the taken job {}: {}\n", path,
                  err ? err.message() : std::string("no identifier"));
            ::unlink(path.c_str());
            continue;
        }
        records.push_back(std::move(record));
    }
    std::sort(records.begin(), records.end(), [](const TakenJob& a, const TakenJob& b) {
        return a.Taken != b.Taken ? a.Taken < b.Taken
                                  : a.Job.Api_Project_Action_Id < b.Job.Api_Project_Action_Id;
    });
    return records;
}

}  // namespace kelposmgr::manageractions
