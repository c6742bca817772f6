#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"

// The Wi-Fi configuration in force before a settings deployment replaced it, kept on disk
// until the cloud answers on the new networks or the change is undone.
namespace kelposmgr::kelpos {

inline constexpr int32_t kNetworkRevertVersion = 1;

struct NetworkRevert {
    int32_t Version = kNetworkRevertVersion;
    tavrikdevice::APIActionDeviceJob Job;     // the deployment's request
    tavrikdevice::APIActionDeviceJob Result;  // its result once built; empty before
    std::vector<std::string> Failures;        // what else of the deployment failed
    APISystemNetwork Networks;                // the configuration's networks before
    // The supplicant files before, in hex (an SSID may hold any byte); absent when not there.
    bool Had_Supplicant = false;
    std::string Supplicant;
    bool Had_Boot_Supplicant = false;
    std::string Boot_Supplicant;
};
constexpr auto JsonFields(std::type_identity<NetworkRevert>) {
    using T = NetworkRevert;
    using json::Always;
    using json::IfSet;
    return std::tuple{Always("version", &T::Version),
                      Always("job", &T::Job),
                      Always("result", &T::Result),
                      IfSet("failures", &T::Failures),
                      Always("networks", &T::Networks),
                      IfSet("had_supplicant", &T::Had_Supplicant),
                      IfSet("supplicant", &T::Supplicant),
                      IfSet("had_boot_supplicant", &T::Had_Boot_Supplicant),
                      IfSet("boot_supplicant", &T::Boot_Supplicant)};
}

}  // namespace kelposmgr::kelpos
