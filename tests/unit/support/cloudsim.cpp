#include "support/cloudsim.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "transport/http_client.hpp"

namespace kelposmgr::testing {

CloudSim::~CloudSim() {
    Stop();
}

CloudSim* CloudSim::Shared(std::string* error) {
    static CloudSim sim;
    static const Error started = sim.Start();
    if (started) {
        if (error) *error = started.message();
        return nullptr;
    }
    return &sim;
}

Error CloudSim::Start(int poll_timeout_seconds) {
    // one certificate set per test program run, kept between simulator restarts
    state_dir_ =
        std::filesystem::temp_directory_path() / ("kelpos-cloudsim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state_dir_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe failed");
    const std::string script = std::string(KELPOS_SOURCE_DIR) + "/tools/cloudsim/cloudsim.py";
    const std::string poll = std::to_string(poll_timeout_seconds);
    pid_ = ::fork();
    if (pid_ < 0) return Error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test program leaves no simulator behind
        ::dup2(out[1], STDOUT_FILENO);
        ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", "--port", "0",
                "--pubnub-port", "0", "--control-port", "0", "--state", state_dir_.c_str(),
                "--poll-timeout", poll.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.starts_with("pubsub_origin = ")) break;  // the last line of the banner
        auto colon = text.find(": ");
        if (colon != std::string::npos) info_[text.substr(0, colon)] = text.substr(colon + 2);
    }
    // keep reading its log lines so the simulator never blocks on a full pipe
    // with read(), not stdio: a thread blocked in fgets holds the FILE's lock, and every
    // fflush(nullptr) (gtest's CaptureStdout) would then wait for the next log line
    std::thread([in] {
        char sink[4096];
        while (::read(::fileno(in), sink, sizeof sink) > 0) {
        }
        std::fclose(in);
    }).detach();
    if (info_.count("control") == 0) {
        Stop();
        return Error("the cloud simulator did not start");
    }
    return {};
}

void CloudSim::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string CloudSim::Info(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? std::string() : it->second;
}

Expected<std::string> CloudSim::Control(const std::string& method, const std::string& path,
                                        const std::string& body) {
    transport::ClientOptions options;
    options.total = std::chrono::seconds(30);
    static transport::HttpClient client(options);
    transport::Request request;
    request.method = method;
    request.url = Info("control") + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto reply = client.Do(request);
    if (!reply) return Fail(reply.error());
    if (reply->status / 100 != 2) {
        return Fail("control " + method + " " + path + ": status " + std::to_string(reply->status) +
                    ": " + reply->body);
    }
    return reply->body;
}

}  // namespace kelposmgr::testing
