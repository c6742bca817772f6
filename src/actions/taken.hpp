#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/outbox.hpp"

// The jobs the worker has taken and whose results are not stored yet, one file each under a
// directory that survives restarts and reboots: what a start finds there, a kill, a crash or a
// power cut cut off, and its job would stay open in the cloud for ever.
namespace kelposmgr::manageractions {

using tavrikdevice::APIActionDeviceJob;
using tavrikdevice::TakenJob;

class TakenJobs {
  public:
    explicit TakenJobs(std::string dir);

    // Records a job as the worker takes it. Jobs without an identifier are not the cloud's and
    // leave nothing open; a record that cannot be written is printed, and the job runs.
    void Take(const APIActionDeviceJob& job);
    // The job's result is delivered or kept in the outbox, or another party reports it now.
    void Done(int64_t id);
    // The records a run before left, oldest taken first; a record that cannot be read is
    // printed and removed.
    std::vector<TakenJob> List();

  private:
    std::string PathOf(int64_t id) const;

    const std::string dir_;
};

}  // namespace kelposmgr::manageractions
