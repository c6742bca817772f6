#include "download/download.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "config/settings.hpp"
#include "records/tavrikapps.hpp"
#include "system/appstore.hpp"
#include "system/exec.hpp"
#include "transport/http_client.hpp"
#include "transport/http_server.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::download {
namespace {

namespace fs = std::filesystem;

// the request, as the actions service writes it
constexpr const char* kRequestVariables[] = {"API_PROJECT_ACTION_ID", "API_PROJECT_APP_NAME",
                                             "API_PROJECT_APP_URL", "API_PROJECT_APP_FORMAT",
                                             "API_DEVICE_UUID"};
// set by systemd for the report step
constexpr const char* kResultVariables[] = {"SERVICE_RESULT", "EXIT_CODE", "EXIT_STATUS"};
// Progress lines at most this often.
constexpr auto kProgressEvery = std::chrono::seconds(2);

// An unset variable reads the same as an empty one.
std::string Get(const Environment& env, std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// The identifier becomes a path component, so the request must have passed ReadRequest.
std::string DeviceDir(const DownloadRequest& request) {
    return std::string(paths::kAppsExtract) + "/" + request.Api_Device_UUID;
}

// The request's variables as "NAME=value" lines; nothing when a value holds a line break.
std::optional<std::string> RequestText(const Environment& env) {
    // A line break inside a value would read back as a separate line. The fixed order of the names
    // lets Report compare two requests as plain text.
    std::string text;
    for (const char* name : kRequestVariables) {
        const std::string value = Get(env, name);
        if (value.find('\n') != std::string::npos) return std::nullopt;
        text += fmt::format("{}={}\n", name, value);
    }
    return text;
}

// env with the request recorded by the prepare step in place of its own, when there is one.
Environment RecordedRequest(const Environment& env) {
    auto text = files::ReadRegularNoFollow(paths::kDownloadRequest, 64 * 1024);
    if (!text) return env;
    Environment recorded = env;
    // Erased first, so that a variable missing from the record does not keep the newer request's
    // value.
    for (const char* name : kRequestVariables) recorded.erase(name);
    for (std::string_view line : text::Split(*text, '\n')) {
        // Split at the first "=", so a value may hold more of them: "NAME=a?b=c" gives "a?b=c".
        const size_t at = line.find('=');
        if (at == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, at);
        // Other names are skipped, so the record cannot replace the result variables that systemd
        // sets.
        if (std::ranges::find(kRequestVariables, name) != std::end(kRequestVariables)) {
            recorded[std::string(name)] = std::string(line.substr(at + 1));
        }
    }
    return recorded;
}

// An invalid request names no paths to clear; fetch refuses it and report tells the cloud.
// The request is recorded for the report step: a "deploy-app" that arrives during the download
// rewrites the environment file, which systemd reads again for every step.
int Prepare(const Environment& env) {
    DownloadRequest request;
    // An Error is true on failure, so leftovers are cleared only for a valid request.
    if (!ReadRequest(env, request)) RemoveLeftovers(request);
    const auto text = RequestText(env);
    Error err = text ? files::WriteFileAtomic(paths::kDownloadRequest, *text, 0600)
                     : Error("the request holds a line break");
    // Removing the file keeps an earlier run's record from being taken for this one's; report then
    // falls back to its own environment.
    if (err) {
        Print("Error: recording the download request: {}\n", err.message());
        ::unlink(paths::kDownloadRequest);
    }
    // Trouble with the record does not stop the download, so the step succeeds regardless.
    return 0;
}

int Fetch(const Environment& env) {
    DownloadRequest request;
    Error err = ReadRequest(env, request);
    if (!err) err = FetchApp(request);
    if (!err) return 0;
    Print("Error: Deploy App '{}': {}\n", request.Api_Project_App_Name, err.message());
    // Report runs as a separate process, so the reason is left in a file. It is cut to the size
    // that ReadFailureReason accepts when reading.
    if (Error saved = files::WriteRegularNoFollow(kFailureFile,
                                                  err.message().substr(0, kMaxReasonBytes), 0600)) {
        Print("Error: {}\n", saved.message());
    }
    return 1;
}

int ReportRequest(const Environment& env) {
    DownloadRequest request;
    Error err = ReadRequest(env, request);
    if (!text::ParseInt(Get(env, "API_PROJECT_ACTION_ID"))) {
        // no job to answer: the cloud cannot be told
        Print("Error: Deploy App: {}\n", err.message());
        return 1;
    }
    std::string reason = err ? err.message() : ReadFailureReason();
    const bool fetched = Get(env, "SERVICE_RESULT") == "success" &&
                         Get(env, "EXIT_CODE") == "exited" && Get(env, "EXIT_STATUS") == "0";
    if (!err && reason.empty()) {
        if (!fetched) {
            reason = fmt::format("download unit ended with {} ({} {})", Get(env, "SERVICE_RESULT"),
                                 Get(env, "EXIT_CODE"), Get(env, "EXIT_STATUS"));
        } else if (Error taken = TakeTree(request)) {
            reason = taken.message();
        }
    }
    ::unlink(kFailureFile);
    // only a validated request names paths; an invalid one left nothing of its own
    if (!err && !reason.empty()) RemoveLeftovers(request);

    const bool ok = reason.empty();
    const auto job = ok ? LocalDeployJob(request) : FailureFeedbackJob(request, reason);
    if (Error posted = managerhttp::PostToActions(job)) {
        Print("Error: Deploy App '{}': reporting to the actions service: {}\n",
              request.Api_Project_App_Name, posted.message());
        return 1;
    }
    if (ok) {
        Print("Info: App '{}' unpacked into {}, deployment requested\n",
              request.Api_Project_App_Name, ExtractDir(request));
    } else {
        Print("Info: Deploy App '{}' failed: {}; reported\n", request.Api_Project_App_Name, reason);
    }
    return 0;
}

// Reports the request this run started with. A "deploy-app" that came during the run has
// rewritten the environment file, and its start merged into this run: once this run has
// stopped, it gets a run of its own.
int Report(const Environment& env) {
    // Read before the record is deleted. It serves one report, so a later run cannot pick it up.
    const Environment started = RecordedRequest(env);
    ::unlink(paths::kDownloadRequest);
    const int status = ReportRequest(started);
    // A difference in just one variable, such as the URL for the same app, counts as a new
    // request. Without a record both sides are equal and nothing is restarted.
    if (RequestText(started) != RequestText(env)) {
        const std::string app = Get(env, "API_PROJECT_APP_NAME");
        Print("Info: Deploy App '{}': asked for during this download, downloading it next\n", app);
        // "restart": a start would merge into this run's start job, which lasts until this step
        // ends; a restart waits for the stop under way and then starts the unit again
        if (Error err =
                managersystem::ExecuteCommand(managersystem::SystemctlPath(),
                                              {"restart", "--no-block", paths::kDownloadService})) {
            Print("Error: Deploy App '{}': starting its download: {}\n", app, err.message());
        }
    }
    // The status is that of this run's own report; a failed restart is only printed.
    return status;
}

}  // namespace

Environment ProcessEnvironment() {
    Environment env;
    // Unset variables are left out of the map and the rest of the process environment is not
    // copied.
    auto take = [&env](const char* name) {
        if (const char* value = std::getenv(name)) env.emplace(name, value);
    };
    std::ranges::for_each(kRequestVariables, take);
    std::ranges::for_each(kResultVariables, take);
    return env;
}

Error CheckUrl(std::string_view url) {
    // An absolute URI has a scheme and no fragment, so both "host/app.tar" and a URL ending in
    // "#part" are refused.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return Error("the app URL is not valid");
    if (parsed->scheme_id() != boost::urls::scheme::https) {
        return Error(fmt::format("the app URL's scheme \"{}\" is refused: only https is downloaded",
                                 std::string_view(parsed->scheme())));
    }
    if (parsed->encoded_host().empty()) return Error("the app URL names no host");
    return {};
}

// A bad id leaves the request untouched. After that the fields are all set even when a later check
// fails, so a caller may name the app in a message but must not build paths from a refused
// request.
Error ReadRequest(const Environment& env, DownloadRequest& request) {
    const std::string id = Get(env, "API_PROJECT_ACTION_ID");
    auto parsed = text::ParseInt(id);
    if (!parsed) return Error(fmt::format("action id \"{}\" is not valid", id));
    request.Api_Project_Action_Id = *parsed;
    request.Api_Project_App_Name = Get(env, "API_PROJECT_APP_NAME");
    request.Api_Project_App_Url = Get(env, "API_PROJECT_APP_URL");
    request.Api_Project_App_Format = Get(env, "API_PROJECT_APP_FORMAT");
    request.Api_Device_UUID = Get(env, "API_DEVICE_UUID");
    // both become path components
    if (!tavrikapps::IsValidAppName(request.Api_Project_App_Name)) {
        return Error(fmt::format("app name \"{}\" is not valid", request.Api_Project_App_Name));
    }
    // Held to the app name rule because it names a directory in the same way.
    if (!tavrikapps::IsValidAppName(request.Api_Device_UUID)) {
        return Error(fmt::format("device identifier \"{}\" is not valid", request.Api_Device_UUID));
    }
    const std::string& format = request.Api_Project_App_Format;
    if (format != "compressed" && format != "fs") {
        return Error(fmt::format("app format \"{}\" is not supported on this device", format));
    }
    return CheckUrl(request.Api_Project_App_Url);
}

std::string ExtractDir(const DownloadRequest& request) {
    return DeviceDir(request) + "/" + request.Api_Project_App_Name;
}

std::string DownloadFile(const DownloadRequest& request) {
    // For device "d1" and app "web" the file is "d1~web.download". App names cannot hold "~" and
    // the identifier passes the same check, so two different pairs never share a file.
    return fmt::format("{}/{}{}{}.download", paths::kAppsDownload, request.Api_Device_UUID,
                       kUnpackMark, request.Api_Project_App_Name);
}

Error FetchApp(const DownloadRequest& request, const FetchLimits& limits) {
    auto settings = config::LoadSettings();
    if (!settings) return settings.error();
    transport::ClientOptions options;
    options.connect = limits.connect;
    options.total = limits.total;
    // a 32-bit board's size_t is narrower than the limit's type
    options.max_reply_body = static_cast<size_t>(
        std::min<uint64_t>(limits.max_bytes, std::numeric_limits<size_t>::max()));
    options.extra_ca_file = settings->certificate;
    options.proxy = settings->proxy;
    options.no_proxy = settings->no_proxy;
    transport::HttpClient client(options);

    const std::string path = DownloadFile(request);
    const std::string& app = request.Api_Project_App_Name;
    ::unlink(path.c_str());
    // Refused before a byte is written: the reserve must be free now, the whole download with
    // it once the server has said its size, and the bytes as they come when it has not.
    auto available = FreeBytes(paths::kAppsDownload);
    if (!available) return available.error();
    const uint64_t reserve = limits.extract.reserve;
    if (*available < reserve) return NoSpaceError(reserve, *available);
    Error no_space;
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return PathError("open", path, errno);

    Print("Info: Downloading App '{}' from {}\n", app,
          transport::RedactUrl(request.Api_Project_App_Url));
    uint64_t received = 0;
    auto last = std::chrono::steady_clock::now();
    transport::Request get;
    get.method = "GET";
    get.url = request.Api_Project_App_Url;
    get.on_headers = [&](const transport::Headers& headers) {
        for (const auto& [name, value] : headers) {
            auto size = text::ParseInt(value);
            if (::strcasecmp(name.c_str(), "Content-Length") == 0 && size && *size >= 0 &&
                uint64_t(*size) > *available - reserve) {
                no_space = NoSpaceError(uint64_t(*size) + reserve, *available);
            }
        }
        return no_space;
    };
    auto save = [&](std::string_view data) {
        received += data.size();
        if (received > *available - reserve) {
            no_space = NoSpaceError(received + reserve, *available);
            return no_space;
        }
        if (auto now = std::chrono::steady_clock::now(); now - last >= kProgressEvery) {
            last = now;
            Print("Info: Downloading App '{}': {} bytes so far\n", app, received);
        }
        return files::WriteAll(fd.get(), data, path);
    };
    auto reply = client.Do(get, save);
    Error err;
    if (no_space) {
        err = no_space;
    } else if (!reply) {
        err = Error("download: " + reply.error().message());
    } else if (reply->status != 200) {
        err = Error(fmt::format("download: the server answered {} {}", reply->status,
                                transport::StatusText(reply->status)));
    } else if (fd.Close() != 0) {
        err = PathError("close", path, errno);
    } else {
        Print("Info: Downloaded App '{}': {} bytes\n", app, received);
        err = ExtractArchive(path, ExtractDir(request), limits.extract);
        if (!err) Print("Info: Unpacked App '{}' into {}\n", app, ExtractDir(request));
    }
    ::unlink(path.c_str());
    return err;
}

// The fields go over unchanged under the same action id; only the action differs, now asking for
// the deployment of what was unpacked.
APIActionDeviceJob LocalDeployJob(const DownloadRequest& request) {
    APIActionDeviceJob job;
    job.Api_Project_Action_Id = request.Api_Project_Action_Id;
    job.Api_Project_Action = "local-deploy-app";
    job.Api_Device_UUID = request.Api_Device_UUID;
    job.Api_Project_App_Name = request.Api_Project_App_Name;
    job.Api_Project_App_Format = request.Api_Project_App_Format;
    job.Api_Project_App_Url = request.Api_Project_App_Url;
    return job;
}

// Builds no paths, so it also serves a request that failed its checks. For app "web" and reason
// "no space" the message is "Error: Deploy App 'web': no space".
APIActionDeviceJob FailureFeedbackJob(const DownloadRequest& request, std::string_view reason) {
    APIActionDeviceJob job;
    job.Api_Project_Action_Id = request.Api_Project_Action_Id;
    job.Api_Project_Action = "feedback-device";
    job.Api_Project_App_Name = request.Api_Project_App_Name;
    job.Api_Project_Action_Status = "ERRORS";
    job.Api_Project_Action_Message =
        fmt::format("Error: Deploy App '{}': {}", request.Api_Project_App_Name, reason);
    job.Api_Project_Action_Progress.Result = "FAILED";
    job.Api_Project_Action_Extra = "deploy-app";
    return job;
}

std::string ReadFailureReason() {
    auto text = files::ReadRegularNoFollow(kFailureFile, kMaxReasonBytes);
    if (!text) return {};
    // Control characters become spaces before the trimming, so a file holding nothing else reads
    // like a missing one: no reason.
    for (char& c : *text) {
        if (text::HasControl(std::string_view(&c, 1))) c = ' ';
    }
    return std::string(text::TrimSpace(*text));
}

Error TakeTree(const DownloadRequest& request) {
    // The download user may have left links anywhere it could write: everything is resolved
    // beneath the extract root without following one, and checked only once taken.
    const std::string device = DeviceDir(request);
    auto extract = tree::Tree::Open(paths::kAppsExtract);
    if (!extract) return Error(fmt::format("{} is not a directory", paths::kAppsExtract));
    if (!extract->OpenDir(request.Api_Device_UUID)) {
        return Error(fmt::format("{} is not a directory", device));
    }
    const std::string name =
        managersystem::TakenName(request.Api_Project_App_Name, request.Api_Project_Action_Id);
    // an earlier download's tree of this app that no deployment claimed will never be used
    const std::string prefix = request.Api_Project_App_Name + managersystem::kTakenMark;
    managersystem::DropTakenTrees([&](std::string_view entry) {
        return entry.starts_with(prefix) &&
               std::ranges::count(entry, managersystem::kTakenMark) == 1;
    });
    auto taken = managersystem::TakeTree(
        *extract, request.Api_Device_UUID + "/" + request.Api_Project_App_Name, name);
    if (!taken) return taken.error();
    struct stat st {};
    // root's alone now: nobody else can change what this looks at
    if (::lstat((*taken + "/app.yaml").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        managersystem::DropTakenTree(name);
        return Error("app.yaml not found after unpacking");
    }
    return {};
}

void RemoveLeftovers(const DownloadRequest& request) {
    ::unlink(DownloadFile(request).c_str());
    ::unlink(kFailureFile);
    // never through a link the download user planted in place of its device directory
    auto extract = tree::Tree::Open(paths::kAppsExtract);
    if (!extract) return;
    auto device = extract->OpenDir(request.Api_Device_UUID);
    if (!device) return;
    auto names = files::ListNames(device->path());
    if (!names) return;
    const std::string unpacking = "." + request.Api_Project_App_Name + kUnpackMark;
    for (const std::string& name : *names) {
        if (name == request.Api_Project_App_Name || name.starts_with(unpacking)) {
            (void)device->RemoveTree(name);
        }
    }
}

int Main(const std::vector<std::string>& args, const Environment& env) {
    // No argument, or more than one, gives an empty step and so ends in the usage text and status
    // 2.
    const std::string step = args.size() == 1 ? args[0] : "";
    if (step == "prepare") return Prepare(env);
    if (step == "fetch") return Fetch(env);
    if (step == "report") return Report(env);
    PrintRaw("Usage: kelpos-download prepare|fetch|report\n");
    return 2;
}

}  // namespace kelposmgr::download
