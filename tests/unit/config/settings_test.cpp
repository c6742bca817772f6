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

TEST_F(SettingsFile, NetworkRevertSecondsFromOneToADay) {
    EXPECT_EQ(LoadSettings()->network_revert_seconds, 120);
    Write(paths::kSettingsFile, "network_revert_seconds = 7\n");
    EXPECT_EQ(LoadSettings()->network_revert_seconds, 7);
    for (const char* bad : {"0", "-5", "2m", "86401", ""}) {
        SCOPED_TRACE(bad);
        Write(paths::kSettingsFile, std::string("network_revert_seconds = ") + bad + "\n");
        auto settings = LoadSettings();
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error().message(),
                  std::string("/etc/kelpos/manager.conf: network_revert_seconds '") + bad +
                      "' is not a number of seconds from 1 to 86400");
    }
}

TEST_F(SettingsFile, ProxyUrlsAreCheckedAndTheirPasswordNeverShown) {
    const std::pair<const char*, bool> cases[] = {
        {"http://proxy.example:3128", true},
        {"http://proxy.example:3128/", true},
        {"https://proxy.example", true},
        {"http://user:s3cret@10.0.0.1:8080", true},
        {"http://user@[fd00::1]:3128", true},
        {"http://us%40er:p%40ss%3Aword@proxy:3128", true},
        {"", true},  // none
        {"proxy.example:3128", false},
        {"socks5://proxy.example:1080", false},
        {"http://", false},
        {"http://proxy.example:0", false},
        {"http://proxy.example:65536", false},
        {"http://proxy.example:3128/path", false},
        {"http://proxy.example?x=1", false},
        {"http://user:p@ss@proxy:3128", false},  // an "@" of the password is %40
        {"http://:s3cret@proxy:3128", false},
        {"http://user:s3cret@prox y:3128", false},
        {"http://user:s3\"cret@proxy:3128", false},
        {"http://[fd00::1", false},
    };
    for (const auto& [url, valid] : cases) {
        SCOPED_TRACE(url);
        Write(paths::kSettingsFile, std::string("proxy = ") + url + "\nno_proxy = localhost\n");
        auto settings = LoadSettings();
        ASSERT_EQ(settings.has_value(), valid);
        if (valid) {
            EXPECT_EQ(settings->proxy, url);
            EXPECT_EQ(settings->no_proxy, "localhost");
        } else {
            EXPECT_THAT(settings.error().message(),
                        ::testing::StartsWith("/etc/kelpos/manager.conf: proxy '"));
            EXPECT_THAT(settings.error().message(), ::testing::Not(::testing::HasSubstr("s3")));
        }
    }
}

TEST(Proxy, RedactionHidesThePasswordOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://user:s3cret@proxy:3128", "http://user:\u2026@proxy:3128"},
        {"https://u:p%40ss@[fd00::1]:443/", "https://u:\u2026@[fd00::1]:443/"},
        {"http://u:p@ss@proxy", "http://u:\u2026@proxy"},  // malformed: hidden up to the last @
        {"u:secret@proxy", "u:\u2026@proxy"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(RedactProxy(url), shown) << url;
    }
    EXPECT_EQ(ProxyPassword("http://user:s3%40cret@proxy:3128"), "s3%40cret");
    EXPECT_EQ(ProxyPassword("http://user@proxy:3128"), "");
    EXPECT_EQ(ProxyPassword("http://proxy:3128"), "");
}

TEST_F(SettingsFile, NoProxyIsAListOfHosts) {
    for (const char* list : {"localhost,.example.com, 10.0.0.0/8,[::1]", "*", ""}) {
        Write(paths::kSettingsFile, std::string("no_proxy = ") + list + "\n");
        auto settings = LoadSettings();
        ASSERT_TRUE(settings.has_value()) << list;
        EXPECT_EQ(settings->no_proxy, list);
    }
    for (const char* list : {"a;b", "host\"", "a\tb", "$(x)"}) {
        Write(paths::kSettingsFile, std::string("no_proxy = ") + list + "\n");
        EXPECT_FALSE(LoadSettings().has_value()) << list;
    }
}

TEST(Proxy, AptConfiguration) {
    Settings settings;
    EXPECT_EQ(AptProxyConfig(settings), "");
    settings.proxy = "http://user:pw@proxy:3128";
    settings.no_proxy = "deb.example, .example.com,10.0.0.0/8,[::1],mirror";
    EXPECT_EQ(AptProxyConfig(settings),
              "Acquire::http::Proxy \"http://user:pw@proxy:3128\";\n"
              "Acquire::https::Proxy \"http://user:pw@proxy:3128\";\n"
              "Acquire::http::Proxy::deb.example \"DIRECT\";\n"
              "Acquire::https::Proxy::deb.example \"DIRECT\";\n"
              "Acquire::http::Proxy::mirror \"DIRECT\";\n"
              "Acquire::https::Proxy::mirror \"DIRECT\";\n");
    settings.no_proxy = "*";  // everything direct
    EXPECT_EQ(AptProxyConfig(settings), "");
}

}  // namespace
}  // namespace kelposmgr::config
