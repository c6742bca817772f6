#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "actions/handlers.hpp"
#include "actions/manager_action.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "records/tavrikapps.hpp"

// The app lifecycle: download and A/B deployment of apps, their control (start, stop, disable,
// delete, rollback) and status. Handlers check a job and return at once; the work runs in a task.
//
// Actions on one app run one after the other in the order their jobs were taken (each handler
// takes the app's next turn, its task waits for it); actions on different apps overlap.
namespace kelposmgr::manageractions {

using tavrikapps::APIApp;
using tavrikapps::APIAppDevice;
using tavrikapps::TavrikApp;

inline constexpr const char* kDownloadEnvironment = paths::kDownloadEnvironment;
inline constexpr const char* kAppsExtract = paths::kAppsExtract;
inline constexpr const char* kAppsShared = "/data/apps/shared";
inline constexpr const char* kDownloadService = paths::kDownloadService;

// Pause before the report of a failed download.
inline constexpr clock::Duration kDownloadFailureDelay = std::chrono::seconds(2);
// Pause before an app's status is taken after an action.
inline constexpr clock::Duration kCommitDelay = std::chrono::seconds(5);
// Pauses after stopping each unit on stop and on disable.
inline constexpr clock::Duration kStopUnitDelay = std::chrono::seconds(3);
inline constexpr clock::Duration kDisableUnitDelay = std::chrono::seconds(5);

// One app's place in line: taken in job order, waited for in the action's task, given up when
// destroyed (also when never waited for, so a task that never ran does not block the app).
class AppTurn {
  public:
    explicit AppTurn(std::string app);
    AppTurn(AppTurn&& other) noexcept;
    AppTurn& operator=(AppTurn&&) = delete;
    AppTurn(const AppTurn&) = delete;
    ~AppTurn();
    void Wait();

  private:
    std::string app_;
    uint64_t ticket_ = 0;
    bool active_ = true;
};

// "deploy-app", "local-deploy-app", "start-app", "stop-app", "disable-app", "delete-app",
// "rollback-app" and "status-app".
std::span<const HandlerRow> AppHandlers();

int device_download_app(ManagerAction& action, APIActionDeviceJob* job);
int device_local_deploy_app(ManagerAction& action, APIActionDeviceJob* job);
int device_start_app(ManagerAction& action, APIActionDeviceJob* job);
int device_stop_app(ManagerAction& action, APIActionDeviceJob* job);
int device_disable_app(ManagerAction& action, APIActionDeviceJob* job);
int device_delete_app(ManagerAction& action, APIActionDeviceJob* job);
int device_rollback_app(ManagerAction& action, APIActionDeviceJob* job);
int device_status_app(ManagerAction& action, APIActionDeviceJob* job);

// Download.
Error ValidateUrl(std::string_view url);
// The download environment file's text; refused when a value holds a control character, which
// would add variables to the file.
Expected<std::string> DownloadEnvironmentText(const kelpos::APIKelpOSConfig& config,
                                              const APIActionDeviceJob& job);
Error PrepareDownloadEnvironmentFile(ManagerAction& action, const APIActionDeviceJob& job);
Error DownloadApp(ManagerAction& action, const APIActionDeviceJob& job);
int actionDownloadApp(ManagerAction& action, APIActionDeviceJob& job, APIActionDeviceJob& result);

// Deployment.
// The tree the deployment of the job with this action id uses, out of the download user's
// reach: the one the download unit took for it, else the extract directory's, taken now; empty
// when there is neither. Claimed by the handler, before the job waits for its app's turn.
Expected<std::string> ClaimTree(const std::string& app, const std::string& device,
                                int64_t action_id);
// At start, before any job runs: the trees claimed by deployments that never ran to their end.
void DropClaimedTrees();
int actionDeployApp(ManagerAction& action, APIActionDeviceJob& job, APIActionDeviceJob& result,
                    const Expected<std::string>& tree);
// tree: the claimed tree (ClaimTree), read, checked and moved into the slot.
Expected<APIAppDevice> DeployApp(ManagerAction& action, const APIApp& app, const std::string& tree);
// Reads and validates "app.yaml" of dir, or of the app's extract directory when dir is empty.
Expected<TavrikApp> StandarizeApp(const APIApp& app, const std::string& dir);

struct SlotPaths {
    std::string next;      // the slot to run ("<root>/A/" or "<root>/B/")
    std::string previous;  // the active link's target, empty without one
};
SlotPaths GetActiveAppPath(const std::string& app);
// operation: "deployment" (moves the taken tree, or the extract directory taken first when
// tree is empty, into the new slot) or "rollback".
Expected<SlotPaths> SetupApp(TavrikApp& manifest, const APIApp& app, std::string_view operation,
                             const std::string& tree = "");
// Points the app's active link at slot; on failure the link is as it was.
Error SwitchActiveApp(const TavrikApp& manifest, const std::string& slot);

// The version a deployment replaces: its manifest, slot ("<root>/X/") and ".version".
struct RunningApp {
    TavrikApp manifest;
    std::string slot;
    std::string version;
};
std::optional<RunningApp> RunningVersion(const APIApp& app, const std::string& slot);
// After a deployment failed past stopping the running version: removes the new version's
// units and starts the previous one again in its slot (without one, the app stays stopped).
// The error to report: why, and "rolled back to <version>" once the previous one runs.
Error GoBack(const kelpos::APIKelpOSConfig& config, const APIApp& app, const TavrikApp& failed,
             const std::string& failed_slot, std::optional<RunningApp> previous,
             const std::string& reason);
// After a deployment or rollback of the job's app that a restart cut off: the active link
// names a whole slot, and its units are generated from that slot and started when they were
// not; without a link, what a first deployment may have started is removed. The slot's
// ".version" is written.
Error RepairApp(const kelpos::APIKelpOSConfig& config, const APIActionDeviceJob& job);
// The units of before that now no longer lists and that now's app owns.
std::vector<std::string> DroppedUnits(const TavrikApp& before, const TavrikApp& now);
// systemctl stop and disable, then the unit file goes.
void RemoveUnit(const std::string& unit);
// Stops and removes the units of before that now no longer lists.
void RemoveDroppedUnits(const TavrikApp& before, const TavrikApp& now);

struct Deployments {
    std::string inactive;
    std::string active;
};
Expected<Deployments> ValidateAppPreviousDeployment(const std::string& app, bool both_slots);

Error GenerateAppMetadata(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                          const TavrikApp& manifest, const std::string& slot);
// What refuses a start before anything stops or is written: the environment, units that are
// not the app's own, environment files that leave the slot.
Error CheckStartable(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                     const TavrikApp& manifest, const std::string& slot);
Error ScheduleStartApp(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                       TavrikApp& manifest, const std::string& slot);
Expected<APIAppDevice> CommitAppStatus(const kelpos::APIKelpOSConfig& config, TavrikApp& manifest,
                                       const std::string& slot);

// Control.
Expected<APIAppDevice> StartApp(ManagerAction& action, const APIApp& app);
Expected<APIAppDevice> StopApp(ManagerAction& action, const APIApp& app);
Expected<APIAppDevice> DisableApp(ManagerAction& action, const APIApp& app);
Expected<APIAppDevice> DeleteApp(ManagerAction& action, const APIApp& app);
struct RollbackResult {
    Expected<APIAppDevice> app;
    std::string progress;  // "SUCCESS", "FAILED" or "IGNORED"
};
RollbackResult RollbackApp(ManagerAction& action, const APIApp& app);

Error ScheduleStopApp(const TavrikApp& manifest);
Error ScheduleDisableApp(const TavrikApp& manifest);
void DisableAppCommands(const TavrikApp& manifest, const std::string& target);
APIAppDevice CommitDeleteAppStatus(const APIApp& app);
// Tells the cloud the app is gone; 200 unless the request could not be made.
int DeviceUpdateDeleteApp(ManagerAction& action, APIAppDevice app);

}  // namespace kelposmgr::manageractions
