#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/manager_action.hpp"
#include "common/files.hpp"
#include "common/json_codec.hpp"
#include "common/paths.hpp"
#include "support/fakes.hpp"

namespace kelposmgr::manageractions::testing {

using kelposmgr::testing::InSandbox;

// Jobs that the test handlers ran, in order.
inline std::mutex ran_mutex;
inline std::condition_variable ran_changed;
inline std::vector<APIActionDeviceJob> ran_jobs;

inline int RecordJob(ManagerAction&, APIActionDeviceJob* job) {
    std::lock_guard lock(ran_mutex);
    ran_jobs.push_back(*job);
    ran_changed.notify_all();
    return 200;
}

// Waits until the handlers ran count jobs (at most 10 s).
inline bool WaitForRan(size_t count) {
    std::unique_lock lock(ran_mutex);
    return ran_changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return ran_jobs.size() >= count; });
}

inline std::vector<APIActionDeviceJob> RanJobs() {
    std::lock_guard lock(ran_mutex);
    return ran_jobs;
}

inline const HandlerTable kRecordingHandlers = {
    {"ping", RecordJob}, {"deploy-app", RecordJob}, {"reboot", RecordJob}};

inline kelpos::APIKelpOSConfig DeviceConfig() {
    kelpos::APIKelpOSConfig config;
    config.Api_Device_Name = "device-1";
    config.Api_Device_UUID = "uuid-1";
    config.Api_Device_Public_UUID = "public-1";
    config.Api_Device_M2M_UUID = "m2m-1";
    config.Api_Device_Static_UUID = "static-1";
    config.Api_Resource_Org_Id = "org-1";
    config.Api_Project_Id = "project-1";
    return config;
}

// Every test starts from empty agent directories inside the sandbox, with the directories the
// service's environment prepares.
class ActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        ASSERT_EQ(kelposmgr::testing::ResetSandbox(), "");
        for (const char* dir :
             {paths::kJobsDir, paths::kManagerRunDir, paths::kActionsRunDir, "/data/tavrik/boot"}) {
            std::filesystem::create_directories(dir);
        }
        std::lock_guard lock(ran_mutex);
        ran_jobs.clear();
    }

    std::shared_ptr<ManagerAction> MakeAction(
        const HandlerTable& handlers = kRecordingHandlers,
        const kelpos::APIKelpOSConfig& config = DeviceConfig()) {
        auto action = NewManagerAction(config, "device", handlers);
        EXPECT_TRUE(action) << action.error().message();
        return action.value_or(nullptr);
    }

    static std::string Read(const std::string& path) {
        return files::ReadFile(path).value_or("<missing>");
    }
    static void Write(const std::string& path, std::string_view text) {
        ASSERT_FALSE(files::WriteFile(path, text, 0600)) << path;
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    }
    static APIActionDeviceJob Job(std::string action, int64_t id = 0) {
        APIActionDeviceJob job;
        job.Api_Project_Action = std::move(action);
        job.Api_Project_Action_Id = id;
        return job;
    }
    static std::vector<APIActionDeviceJob> Queued(const std::string& path) {
        auto jobs = readqueuedjobs(path);
        EXPECT_TRUE(jobs) << jobs.error().message();
        return jobs.value_or(std::vector<APIActionDeviceJob>{});
    }
};

// Runs the worker in a thread of its own and stops it when it goes out of scope.
class Worker {
  public:
    explicit Worker(ManagerAction& action)
        : action_(action), thread_([this] { result_ = action_.ExecuteActionJobs(); }) {}
    ~Worker() { Stop(); }
    int Stop() {
        if (thread_.joinable()) {
            action_.jobqueue().exit_chan.Send(0);
            thread_.join();
        }
        return result_;
    }

  private:
    ManagerAction& action_;
    int result_ = 0;
    std::thread thread_;
};

}  // namespace kelposmgr::manageractions::testing
