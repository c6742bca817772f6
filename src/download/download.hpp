#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "download/archive.hpp"
#include "records/tavrikdevice.hpp"

// The download unit kelpos-download: started by the actions service for a "deploy-app" job, it
// fetches the app over HTTPS, unpacks it into /data/apps/extract/<device>/<app>/ and hands the
// outcome back to the actions service. Three steps, each its own run of the program:
//   prepare (root)           clears what an earlier run of this app left behind and records
//                            the request the run is for;
//   fetch   (kelpos-download) downloads and unpacks, and leaves a short failure reason;
//   report  (root)           takes the unpacked tree out of the download user's reach and
//                            posts "local-deploy-app", or a "feedback-device" job that
//                            tells the cloud why it failed;
//                            a request that came during the run is started after it.
namespace kelposmgr::download {

using tavrikdevice::APIActionDeviceJob;

// The failure reason the fetch step leaves for the report step.
inline constexpr const char* kFailureFile = "/data/apps/download/failure";
inline constexpr size_t kMaxReasonBytes = 1024;

// The job as the actions service wrote it into the environment file.
struct DownloadRequest {
    int64_t Api_Project_Action_Id = 0;
    std::string Api_Project_App_Name;
    std::string Api_Project_App_Url;
    std::string Api_Project_App_Format;
    std::string Api_Device_UUID;
};

using Environment = std::map<std::string, std::string, std::less<>>;
// The variables the program reads, from its own environment.
Environment ProcessEnvironment();

// Fills request from env, as far as it is valid; an error names the first value refused. The
// action id is read first, so a request whose id was read can still be answered.
Error ReadRequest(const Environment& env, DownloadRequest& request);
// Only https is fetched: anything else would run code nobody authenticated.
Error CheckUrl(std::string_view url);

// /data/apps/extract/<device>/<app>
std::string ExtractDir(const DownloadRequest& request);
// /data/apps/download/<device>~<app>.download
std::string DownloadFile(const DownloadRequest& request);

struct FetchLimits {
    uint64_t max_bytes = uint64_t(1) << 30;
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    std::chrono::milliseconds total = std::chrono::minutes(30);
    ExtractLimits extract;
};

// Downloads the app to DownloadFile, printing progress, and unpacks it into ExtractDir. The
// downloaded file is removed in any case.
Error FetchApp(const DownloadRequest& request, const FetchLimits& limits = {});

// The jobs the report step posts to the actions service.
APIActionDeviceJob LocalDeployJob(const DownloadRequest& request);
APIActionDeviceJob FailureFeedbackJob(const DownloadRequest& request, std::string_view reason);

// The fetch step's reason, at most kMaxReasonBytes, control characters as blanks; empty when
// there is none or it is not a plain file.
std::string ReadFailureReason();
// Takes the unpacked tree out of the download user's reach into kAppsTaken, named after the
// request's app and action id, where the deployment of that job finds it (TakeTree of the app
// store: root's, checked there); refused when the tree or its device directory is not a plain
// directory, or it has no app.yaml.
Error TakeTree(const DownloadRequest& request);
// Removes the app's unpacked or half-unpacked directories, its download and the failure reason.
void RemoveLeftovers(const DownloadRequest& request);

int Main(const std::vector<std::string>& args, const Environment& env);

}  // namespace kelposmgr::download
