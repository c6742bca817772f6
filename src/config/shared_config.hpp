#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

// The device configuration shared by a program's tasks: readers take an immutable snapshot
// that stays valid while they use it, and every change publishes a new one. Changes are
// serialised, so two changes never lose each other's fields.
class SharedConfig {
  public:
    explicit SharedConfig(kelpos::APIKelpOSConfig initial = {});

    std::shared_ptr<const kelpos::APIKelpOSConfig> Get() const;
    // Applies change to a copy, publishes it and saves it as the configuration file and its
    // backup (PatchOSConfig). The new snapshot stays published when the save fails; the
    // save's error is returned.
    Error Apply(const std::function<void(kelpos::APIKelpOSConfig&)>& change);
    // Applies change to a copy and publishes it, without saving.
    void Update(const std::function<void(kelpos::APIKelpOSConfig&)>& change);

  private:
    std::shared_ptr<const kelpos::APIKelpOSConfig> Change(
        const std::function<void(kelpos::APIKelpOSConfig&)>& change);

    std::mutex change_mutex_;            // one change at a time
    mutable std::mutex snapshot_mutex_;  // guards the pointer only
    std::shared_ptr<const kelpos::APIKelpOSConfig> snapshot_;
};

}  // namespace kelposmgr::config
