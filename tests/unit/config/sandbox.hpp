#pragma once

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.hpp"

namespace kelposmgr::testing {

// These tests write to /data, /run/kelpos-manager, /boot and /etc/kelpos: only inside the
// sandbox, where each of them is a fresh tmpfs.
inline bool InConfigSandbox() {
    if (std::getenv("KELPOS_FAKES") == nullptr) return false;
    for (const char* dir : {"/data", "/boot", "/run/kelpos-manager", "/etc/kelpos"}) {
        struct statfs fs;
        if (::statfs(dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
    }
    return true;
}

// Skips outside the sandbox, then starts every test from empty state directories.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InConfigSandbox()) {
            GTEST_SKIP() << "needs scripts/sandbox (KELPOS_FAKES set, /data, /boot, "
                            "/run/kelpos-manager and /etc/kelpos on tmpfs)";
        }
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
