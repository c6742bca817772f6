#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/paths.hpp"
#include "config/settings.hpp"
#include "sandbox.hpp"

namespace kelposmgr::config {
namespace {

class SettingsFile : public testing::SandboxTest {};

TEST_F(SettingsFile, AbsentFileMeansDefaults) {
    auto settings = LoadSettings();
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    EXPECT_EQ(settings->endpoints, "https://cdn.tavrik.io/endpoints/");
    EXPECT_EQ(settings->certificate, "");
    EXPECT_EQ(settings->pubsub_origin, "ps.pndsn.com");
    EXPECT_EQ(settings->repository, "https://cdn.tavrik.io/kelpos-manager/");
}

TEST_F(SettingsFile, KeysOverrideDefaults) {
    Write(paths::kSettingsFile,
          "# test cloud\nendpoints = https://127.0.0.1:8443/endpoints/\n"
          "certificate = /etc/kelpos/ca.pem\npubsub_origin = 127.0.0.1:8444\n"
          "repository = https://127.0.0.1:8443/repo/\n");
    auto settings = LoadSettings();
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    EXPECT_EQ(settings->endpoints, "https://127.0.0.1:8443/endpoints/");
    EXPECT_EQ(settings->certificate, "/etc/kelpos/ca.pem");
    EXPECT_EQ(settings->pubsub_origin, "127.0.0.1:8444");
    EXPECT_EQ(settings->repository, "https://127.0.0.1:8443/repo/");

    Write(paths::kSettingsFile, "certificate = /ca.pem\n");
    EXPECT_EQ(LoadSettings()->endpoints, kDefaultEndpoints);
}

TEST_F(SettingsFile, MalformedFilesAreReportedWithTheirPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"endpoints\n", "/etc/kelpos/manager.conf: ini: syntax error on line 1"},
        {"endpoint = https://x/\n", "/etc/kelpos/manager.conf: unknown key 'endpoint'"},
        {"endpoints = http://x/endpoints/\n",
         "/etc/kelpos/manager.conf: endpoints 'http://x/endpoints/' is not an https location"},
        {"pubsub_origin = https://ps.example\n",
         "/etc/kelpos/manager.conf: pubsub_origin 'https://ps.example' is not a host[:port]"},
        {"repository = http://x/repo/\n",
         "/etc/kelpos/manager.conf: repository 'http://x/repo/' is not an https location"},
        {"pubsub_origin =\n", "/etc/kelpos/manager.conf: pubsub_origin '' is not a host[:port]"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        Write(paths::kSettingsFile, text);
        auto settings = LoadSettings();
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error().message(), message);
    }
}

}  // namespace
}  // namespace kelposmgr::config
