/*
 * Gives the action tests their ground in three layers: a base fixture that empties the sandbox, a
 * thread that runs an action's job loop, and a fixture that points the action at a simulated
 * cloud. Recording handlers append the jobs they get to one list shared by the process under
 * ran_mutex; a test waits for a count, then takes a copy. With the simulator, SetUp writes the
 * settings file and the configuration before Start makes the action, and TearDown waits for
 * running tasks before it stops the worker.
 */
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

#include <boost/json.hpp>

#include "actions/manager_action.hpp"
#include "common/files.hpp"
#include "common/json_codec.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"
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
    // The predicate is also tested before the first wait, so jobs recorded earlier count. A
    // timeout gives false rather than a test failure, so the caller has to check the result.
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
        // GTEST_SKIP returns from this SetUp only. A derived SetUp goes on after calling it, so it
        // has to look at IsSkipped() before it touches files outside a sandbox.
        if (!InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        ASSERT_EQ(kelposmgr::testing::ResetSandbox(), "");
        for (const char* dir :
             {paths::kJobsDir, paths::kManagerRunDir, paths::kActionsRunDir, "/data/tavrik/boot"}) {
            std::filesystem::create_directories(dir);
        }
        // The list lives as long as the process, so a job left by the test before would satisfy
        // WaitForRan(1) at once.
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
        // Two files that cannot be read both give "<missing>" and compare equal, so a test that
        // compares two files also needs a check of real text in one of them.
        return files::ReadFile(path).value_or("<missing>");
    }
    static void Write(const std::string& path, std::string_view text) {
        ASSERT_FALSE(files::WriteFile(path, text, 0600)) << path;
    }
    static unsigned Mode(const std::string& path) {
        // The mask drops the file type: a regular file of mode 0640 has st_mode 0100640 and gives
        // 0640. stat follows links, and a path it fails on gives 0.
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
    // Sends and joins only while the thread is joinable, so the destructor may follow an explicit
    // Stop and a second call returns the same result. The thread writes result_, which is why it
    // is read only after the join.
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
    // Has to stay the last member: members are initialised in declaration order, so the thread
    // starts once result_ is set. Declared earlier, its result could be overwritten by the initial
    // 0.
    std::thread thread_;
};

// Handlers run against the cloud simulator, which records the status reports and publications;
// the fake systemctl says the system is running.
class SimulatorActionsTest : public ActionsTest {
  protected:
    static void SetUpTestSuite() { sim_ = kelposmgr::testing::CloudSim::Shared(&why_); }

    void SetUp() override {
        ActionsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(sim_, nullptr) << why_;
        ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
        ASSERT_TRUE(sim_->Control("POST", "/servers/api/start"));
        ASSERT_TRUE(sim_->Control("POST", "/servers/pubnub/start"));
        std::filesystem::create_directories("/etc/kelpos");
        Write(paths::kSettingsFile, "endpoints = " + sim_->Info("endpoints") +
                                        "\ncertificate = " + sim_->Info("ca") +
                                        "\npubsub_origin = " + sim_->Info("pubnub_origin") + "\n");
        config_ = DeviceConfig();
        config_.Api_Endpoint_Devices = sim_->Info("devices");
        config_.Api_Key_Publish_Responses = sim_->Info("pub_key");
        config_.Api_Key_Subscribe_Responses = sim_->Info("sub_key");
    }

    void TearDown() override {
        tasks::WaitAll();
        worker_.reset();
    }

    // Starts the action with config_ and its worker.
    void Start() {
        action_ = MakeAction(ActionHandlers(), config_);
        ASSERT_TRUE(action_);
        worker_ = std::make_unique<Worker>(*action_);
    }

    // Forgets what the simulator and the fakes recorded.
    void Clear() {
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        kelposmgr::testing::ResetFakes();
        kelposmgr::testing::ScriptProgram("systemctl", {"is-system-running"}, "running\n", 0);
    }

    // Runs f with standard output captured, after the tasks it started have ended.
    template <class F>
    std::string Printed(F f) {
        ::testing::internal::CaptureStdout();
        f();
        tasks::WaitAll();
        return ::testing::internal::GetCapturedStdout();
    }

    static std::vector<boost::json::object> Records(const std::string& path) {
        std::vector<boost::json::object> out;
        auto text = sim_->Control("GET", path);
        EXPECT_TRUE(text);
        // A failed request is recorded as a test failure above and then read as an empty array, so
        // the caller sees no records instead of a parse error.
        const boost::json::value parsed = boost::json::parse(text.value_or("[]"));
        for (const auto& value : parsed.as_array()) out.push_back(value.as_object());
        return out;
    }
    // Status of each HTTP status report.
    static std::vector<std::string> ReportedStatuses() {
        std::vector<std::string> out;
        for (const auto& r : Records("/requests?route=newdevice")) {
            out.emplace_back(r.at("json").at("API_DEVICE_STATUS").as_string());
        }
        return out;
    }

    static inline kelposmgr::testing::CloudSim* sim_ = nullptr;
    static inline std::string why_;
    kelposmgr::testing::FakeClock clock_{1700000000};
    kelpos::APIKelpOSConfig config_;
    std::shared_ptr<ManagerAction> action_;
    // Declared after action_ and so destroyed before it: the worker holds a reference to the
    // action, and its thread must have ended first.
    std::unique_ptr<Worker> worker_;
};

}  // namespace kelposmgr::manageractions::testing
