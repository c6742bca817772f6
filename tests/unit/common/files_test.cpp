#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"

namespace kelposmgr::files {
namespace {

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("kelpos-files-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const char* name) { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(Files, AtomicWriteReplacesWholeAndLeavesNoStaleBytes) {
    const std::string path = Path("f.json");
    ASSERT_FALSE(WriteFile(path + ".tmp", std::string(1000, 'x'), 0600));  // stale, longer
    ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
    EXPECT_EQ(ReadFile(path).value(), "new");
    EXPECT_FALSE(Exists(path + ".tmp"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, FailedAtomicWriteKeepsThePreviousFile) {
    const std::string path = Path("f.json");
    ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
    std::filesystem::create_directory(path + ".tmp");  // the temporary cannot be opened
    Error err = WriteFileAtomic(path, "new", 0600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + path + ".tmp: is a directory");
    EXPECT_EQ(ReadFile(path).value(), "old");
}

TEST_F(Files, ReadErrorsNameTheFileAndRefuseHugeFiles) {
    auto missing = ReadFile(Path("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": no such file or directory");
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(IsMissing(Path("missing")));
    EXPECT_FALSE(Exists(Path("missing")));

    ASSERT_FALSE(WriteFile(Path("big"), std::string(4096, 'b'), 0644));
    EXPECT_FALSE(ReadFile(Path("big"), 4095).has_value());
    EXPECT_EQ(ReadFile(Path("big"), 4096).value().size(), 4096u);
}

TEST_F(Files, ReadRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    auto fifo = ReadFile(Path("fifo"));  // would block forever without a writer
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "read " + Path("fifo") + ": not a regular file");
    EXPECT_FALSE(ReadFile(dir_.string()).has_value());
}

TEST_F(Files, IsMissingIsFalseForOtherFailures) {
    const std::string file = Path("plain");
    ASSERT_FALSE(WriteFile(file, "", 0644));
    EXPECT_FALSE(IsMissing(file + "/child"));  // not a directory, which is not "missing"
}

}  // namespace
}  // namespace kelposmgr::files
