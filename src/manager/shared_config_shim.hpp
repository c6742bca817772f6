/*
 * Shares one configuration record between threads as immutable snapshots: Get hands out the
 * current one, Update swaps in a changed copy, and Apply also passes the result to PatchOSConfig.
 */
#pragma once
// TEMPORARY: stands in for config/shared_config.hpp until it lands on main.
#include <functional>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

class SharedConfig {
  public:
    explicit SharedConfig(kelpos::APIKelpOSConfig initial)
        : current_(std::make_shared<const kelpos::APIKelpOSConfig>(std::move(initial))) {}
    std::shared_ptr<const kelpos::APIKelpOSConfig> Get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    Error Apply(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
        Update(change);
        return PatchOSConfig(*Get());
    }
    // The change runs with the non-recursive mutex held, so it must not call back into this
    // object. Snapshots handed out earlier stay as they were.
    void Update(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
        std::lock_guard lock(mutex_);
        auto copy = std::make_shared<kelpos::APIKelpOSConfig>(*current_);
        change(*copy);
        current_ = std::move(copy);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const kelpos::APIKelpOSConfig> current_;
};

}  // namespace kelposmgr::config
