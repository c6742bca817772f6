#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "support/fakes.hpp"

namespace kelposmgr::testing {

// Skips outside the sandbox, then starts every test from empty state directories.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // these tests write to /data, /run/kelpos-manager, /boot and /etc/kelpos
        if (!InSandbox()) GTEST_SKIP() << "needs scripts/sandbox: " << SandboxProblem();
        ::umask(022);
        // Emptied rather than removed: some of them are mount points.
        for (const char* dir : {"/data/tavrik", "/run/kelpos-manager/manager", "/etc/kelpos"}) {
            Empty(dir);
        }
        std::filesystem::remove("/boot/config.json");
        std::filesystem::remove("/boot/config.json.backup");
        std::filesystem::create_directories("/data/tavrik/boot");
    }

    static void Empty(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::filesystem::remove_all(entry.path());
        }
    }

    static std::string Read(const std::string& path) {
        return files::ReadFile(path).value_or("<missing>");
    }
    static void Write(const std::string& path, std::string_view text) {
        ASSERT_FALSE(files::WriteFile(path, text, 0644)) << path;
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    }
};

}  // namespace kelposmgr::testing
