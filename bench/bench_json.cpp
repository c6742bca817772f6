// Encoding and decoding of a job and of a full device report (10 apps of 3 units), with our
// writer measured against boost::json::serialize of the same content in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "records/tavrikdevice.hpp"

namespace {

using namespace kelposmgr;
using tavrikdevice::APIActionDevice;
using tavrikdevice::APIActionDeviceJob;

// Fixed literals rather than clock or random values, so the encoded size, and with it the reported
// byte rate, stays the same from run to run.
APIActionDeviceJob MakeJob() {
    APIActionDeviceJob job;
    job.Api_Project_Action_Id = 1733000000123;
    job.Api_Project_Action =
        "deploy-app https://downloads.example.com/apps/web-frontend-2.4.1.tar.gz";
    job.Api_Device_Public_UUID = "4f9c2a7e-1b3d-4c5e-8f6a-9b0c1d2e3f4a";
    job.Api_Project_App_Name = "web-frontend";
    job.Api_Project_App_Format = "compressed";
    job.Api_Project_App_Url = "https://downloads.example.com/apps/web-frontend-2.4.1.tar.gz";
    // Some JSON writers escape angle brackets and others copy them, so the last value takes the
    // writer's string path through that choice.
    job.Api_Project_App_Env_Vars = {{"LOG_LEVEL", "info"}, {"PORT", "8080"}, {"MODE", "<prod>"}};
    job.Api_Project_Action_Status = "DEPLOYING";
    job.Api_Project_Action_Http_Code = 200;
    job.Api_Project_Action_Message = "App 'web-frontend' deployment started";
    job.Api_Project_Action_Progress.Result = "IN PROGRESS";
    job.Api_Project_Action_Progress.Percentage = 40;
    return job;
}

// Nests one MakeJob result and ten apps. Each app fills three maps with three units, so the report
// carries 30 commands, 30 log texts and 30 unit states.
APIActionDevice MakeReport() {
    APIActionDevice report;
    report.Api_Project_Action = "new-device";
    report.Api_Device_Status = "ONLINE";
    report.Api_Device_Name = "gateway-0042";
    report.Api_Device_UUID = "8d0e3c5a-2f1b-4a6c-9e7d-0b1a2c3d4e5f";
    report.Api_Device_Public_UUID = "4f9c2a7e-1b3d-4c5e-8f6a-9b0c1d2e3f4a";
    report.Api_Device_Uptime = 864000;
    report.Api_Device_OS_Release = "KelpOS 3.2.1";
    report.Api_Device_Manager_Version = "v0.9.18-beta";
    report.Api_Device_Full_Details = true;
    auto& settings = report.Api_Device_System_Settings;
    settings.Cpu_Info = {{"Hardware", "BCM2835"},
                         {"Model", "Raspberry Pi 4 Model B Rev 1.4"},
                         {"Revision", "d03114"},
                         {"Serial", "10000000abcdef01"}};
    settings.System_Dns_Servers = {"1.1.1.1", "8.8.8.8"};
    settings.System_Ntp_Servers = {"pool.ntp.org"};
    // The three entries differ in name alone; repeated strings still cost the writer their full
    // length.
    for (const char* name : {"lo", "eth0", "wlan0"}) {
        settings.Network_Interfaces.push_back({name,
                                               "dc:a6:32:01:02:03",
                                               {"192.168.1.42/24", "fe80::dea6:32ff:fe01:203/64"},
                                               "up|broadcast|multicast",
                                               "ethernet"});
    }
    settings.Network_Route = {{"eth0", "0.0.0.0", "192.168.1.1", 100},
                              {"eth0", "192.168.1.0/24", "0.0.0.0", 100}};
    tavrikdevice::APIWifi wifi;
    wifi.SSID = "office";
    wifi.Interface = "wlan0";
    wifi.Signal_Quality = 63;
    wifi.TxBitrate = "72.2 MBit/s";
    settings.System_Network.ConnectedWifiNetworks = {wifi};
    report.Api_Device_Action_Jobs["ping/1733000000"] = MakeJob();
    for (int a = 0; a < 10; ++a) {
        tavrikapps::APIAppDevice app;
        app.Api_Project_App_Name = "app-" + std::to_string(a);
        app.Api_Project_App_Id = "project-1/app-" + std::to_string(a);
        app.Api_Project_App_Format = "compressed";
        app.Api_Project_App_Url = "https://downloads.example.com/apps/app.tar.gz";
        app.Api_Project_App_Status = "ACTIVE";
        app.Api_Device_UUID = report.Api_Device_UUID;
        app.Api_Project_App_Last_Status_Time = 1733000000;
        app.Api_Project_App_Version = "1.0." + std::to_string(a);
        app.Api_Project_App_Previous_Version = "NO DEPLOYMENT";
        app.Api_Project_App_Deployment_Date = 1732000000;
        // The value repeats the app's own name, so no two apps encode to the same text.
        app.Api_Project_App_Env_Vars = {{"TAVRIK_APP", app.Api_Project_App_Name}};
        for (int u = 0; u < 3; ++u) {
            // One key for the command, log and status maps, so their entries line up: app 3, unit
            // 1 gives "app-3-unit1".
            std::string unit = app.Api_Project_App_Name + "-unit" + std::to_string(u);
            tavrikapps::TavrikCommand command;
            // The unit index is appended as text, not added: u = 2 gives "--port 802".
            command.Command = "/data/apps/store/" + app.Api_Project_App_Name +
                              "/A/bin/server --port 80" + std::to_string(u);
            command.Environment = {{"WORKERS", "4"}};
            app.Api_Project_App_Commands[unit] = command;
            // The text opens with a character outside ASCII and holds line breaks, which JSON must
            // escape, so plain copying is not enough for it.
            app.Api_Project_App_Commands_Logs[unit] =
                "● " + unit +
                ".service - App unit\n   Loaded: loaded\n   Active: active (running) since Mon "
                "2026-12-14 10:00:00 UTC; 1 day ago";
            app.Api_Project_App_Commands_Status[unit] = "ACTIVE";
        }
        report.Api_Project_Device_Deployed_Apps[app.Api_Project_App_Name] = app;
    }
    return report;
}

// Times Marshal alone: the value is built before the loop and is not changed by it.
template <class T>
void EncodeOurs(benchmark::State& state, const T& value) {
    // Declared outside the loop because the byte rate is computed after it. Each pass stores the
    // same size, as the value is constant.
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::Marshal(value);
        bytes = text->size();
        // Makes the result count as used; otherwise the compiler might drop the work being timed.
        benchmark::DoNotOptimize(text);
    }
    // Size of one text times the number of passes; the library divides this by the measured time.
    // The cast keeps the product signed and 64 bits wide.
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

template <class T>
void EncodeBoost(benchmark::State& state, const T& value) {
    // The tree comes from parsing our own output, so both writers encode the same content. Parsing
    // happens before the loop and is not timed.
    const boost::json::value same = boost::json::parse(*json::Marshal(value));
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = boost::json::serialize(same);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

template <class T>
void DecodeOurs(benchmark::State& state, const T& value) {
    // Encoded once up front, so just the decoding is timed.
    const std::string text = *json::Marshal(value);
    for (auto _ : state) {
        // A new object for each pass, so that fields filled by an earlier pass cannot change the
        // work. Its construction and destruction are part of the measured time.
        T back;
        auto err = json::Unmarshal(text, back);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}

// Builds a generic tree and fills no record, so it does less than DecodeOurs; compare the two
// figures with that in mind.
void DecodeBoostParseOnly(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}

// Built once before main and then shared read-only. MakeReport calls MakeJob itself instead of
// reading kJob, so the order of these two lines does not matter.
const APIActionDeviceJob kJob = MakeJob();
const APIActionDevice kReport = MakeReport();

// Registration takes a function of the state alone, so each pairing of value and measurement gets
// a small wrapper.
void BM_Job_Encode_Ours(benchmark::State& s) {
    EncodeOurs(s, kJob);
}
void BM_Job_Encode_BoostSerialize(benchmark::State& s) {
    EncodeBoost(s, kJob);
}
void BM_Job_Decode_Ours(benchmark::State& s) {
    DecodeOurs(s, kJob);
}
void BM_Job_Decode_BoostParseOnly(benchmark::State& s) {
    // The text is encoded before the timed loop starts, and the temporary holding it lives until
    // the call returns.
    DecodeBoostParseOnly(s, *json::Marshal(kJob));
}
void BM_Report_Encode_Ours(benchmark::State& s) {
    EncodeOurs(s, kReport);
}
void BM_Report_Encode_BoostSerialize(benchmark::State& s) {
    EncodeBoost(s, kReport);
}
void BM_Report_Decode_Ours(benchmark::State& s) {
    DecodeOurs(s, kReport);
}
void BM_Report_Decode_BoostParseOnly(benchmark::State& s) {
    DecodeBoostParseOnly(s, *json::Marshal(kReport));
}

// Registration order is also the order of the printed rows, which puts each of our figures
// directly before its boost counterpart.
BENCHMARK(BM_Job_Encode_Ours);
BENCHMARK(BM_Job_Encode_BoostSerialize);
BENCHMARK(BM_Job_Decode_Ours);
BENCHMARK(BM_Job_Decode_BoostParseOnly);
BENCHMARK(BM_Report_Encode_Ours);
BENCHMARK(BM_Report_Encode_BoostSerialize);
BENCHMARK(BM_Report_Decode_Ours);
BENCHMARK(BM_Report_Decode_BoostParseOnly);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
