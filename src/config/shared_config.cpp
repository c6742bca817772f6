/*
 * Publishes configuration changes by copy and swap: a change edits a private copy, then the shared
 * pointer is replaced, so a snapshot already handed to a reader stays as it was.
 */
#include "config/shared_config.hpp"

#include "config/config.hpp"

namespace kelposmgr::config {

SharedConfig::SharedConfig(kelpos::APIKelpOSConfig initial)
    : snapshot_(std::make_shared<const kelpos::APIKelpOSConfig>(std::move(initial))) {}

std::shared_ptr<const kelpos::APIKelpOSConfig> SharedConfig::Get() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

std::shared_ptr<const kelpos::APIKelpOSConfig> SharedConfig::Change(
    const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
    // The caller must hold change_mutex_, or two changes could start from the same snapshot and
    // one would be lost. Get releases the pointer lock before the copy and the callback run, so a
    // slow change does not hold up readers.
    auto next = std::make_shared<kelpos::APIKelpOSConfig>(*Get());
    change(*next);
    std::shared_ptr<const kelpos::APIKelpOSConfig> published = std::move(next);
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = published;
    return published;
}

// The callback must not call Apply or Update, since change_mutex_ is not recursive.
Error SharedConfig::Apply(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
    std::lock_guard lock(change_mutex_);
    // saved under the change lock, so that the files end with the last published snapshot
    return PatchOSConfig(*Change(change));
}

void SharedConfig::Update(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
    std::lock_guard lock(change_mutex_);
    Change(change);
}

}  // namespace kelposmgr::config
