/*
 * Exercises the file helpers against a real temporary directory: atomic saves, plain reads and
 * writes, copies, and the variants that refuse links. The tests look at contents, modes, exact
 * error texts and the list of directory entries, since a leftover temporary shows up only there.
 * Failures are provoked with real system means such as a file size limit, FIFOs, symbolic links
 * and a second process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <boost/json/parse.hpp>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/files.hpp"

namespace kelposmgr::files {
namespace {

// Gives each test a directory named after the process id, so test processes running side by side
// do not collide. It is removed after each test, which lets Entries() be compared with a complete
// list.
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

// Directory iteration has no defined order, so the names are sorted before tests compare them.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets access and modification time ten minutes back, so that a file looks like the leftover of a
// save that ended long ago.
void MakeOld(const std::string& path) {
    const timespec times[2] = {{.tv_sec = ::time(nullptr) - 600, .tv_nsec = 0},
                               {.tv_sec = ::time(nullptr) - 600, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Files, AtomicWriteReplacesWholeAndCleansUpAfterCrashes) {
    const std::string path = Path("f.json");
    ASSERT_FALSE(WriteFile(path, std::string(1000, 'x'), 0644));  // longer, wider mode
    // temporaries of crashed saves (the older fixed name too), and one of a save still running
    for (const char* stale : {".tmp", ".tmp.a1b2c3"}) {
        ASSERT_FALSE(WriteFile(path + stale, "half", 0644));
        MakeOld(path + stale);
    }
    // Keeps its fresh time, which is how it passes for a save still running.
    ASSERT_FALSE(WriteFile(path + ".tmp.live01", "half", 0600));
    ASSERT_FALSE(WriteFile(Path("other.tmp.a1b2c3"), "not ours", 0600));
    MakeOld(Path("other.tmp.a1b2c3"));

    // This save also does the cleaning: it removes the two aged temporaries of its own target, but
    // leaves the fresh one and the aged one that belongs to another file name.
    ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
    EXPECT_EQ(ReadFile(path).value(), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Entries(dir_),
              (std::vector<std::string>{"f.json", "f.json.tmp.live01", "other.tmp.a1b2c3"}));
}

TEST_F(Files, FailedAtomicWriteKeepsThePreviousFileAndNoTemporary) {
    const std::string path = Path("f.json");
    ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
    // a full disk, as the writer sees it: the write fails half way
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Ten of the hundred bytes fit before the write fails. With SIGXFSZ ignored, the failure
    // arrives as an error from write; otherwise the signal would end the test process.
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error err = WriteFileAtomic(path, std::string(100, 'n'), 0600);
    // The limit holds for the whole process, so it is restored before any assertion can return
    // early.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(err);
    // The temporary's name ends in a part that varies, so only the text before and after it is
    // compared.
    EXPECT_TRUE(err.message().starts_with("write " + path + ".tmp.")) << err.message();
    EXPECT_TRUE(err.message().ends_with(": file too large")) << err.message();
    EXPECT_EQ(ReadFile(path).value(), "old");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"f.json"});

    // Here the data is written in full and only the last step fails; the temporary must be gone in
    // this case too.
    std::filesystem::create_directories(Path("d/sub"));  // rename over a directory fails
    EXPECT_TRUE(WriteFileAtomic(Path("d"), "x", 0600));
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"d", "f.json"}));
}

// Two processes and several threads save the same files while readers check every read: no
// reader may ever see a part of one save, or a mix of two.
TEST_F(Files, ConcurrentSavesNeverShowATornFile) {
    const std::string files[] = {Path("access"), Path("access.backup")};
    // Builds JSON that parses only when complete. The padding runs from 1000 characters at i = 0
    // to 19000 at i = 6, so successive saves differ in length and a shorter one could not hide the
    // rest of a longer one.
    auto doc = [](char who, int i) {
        return "{\"who\":\"" + std::string(1, who) + "\",\"pad\":\"" +
               std::string(static_cast<size_t>(1000 + (i % 7) * 3000), who) + "\"}";
    };
    for (const auto& f : files) ASSERT_FALSE(WriteFileAtomic(f, doc('a', 0), 0600));
    constexpr int kSaves = 400;
    // The fork comes before any thread is started, because a child gets only the calling thread
    // and could inherit locks that nobody would release.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kSaves; ++i) {
            // The exit code is the child's only way to report a failed save. _exit also keeps it
            // from running the fixture's cleanup, which would delete the directory in use by the
            // parent.
            if (WriteFileAtomic(files[i % 2], doc('p', i), 0600)) ::_exit(1);
        }
        ::_exit(0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0}, failed_saves{0};
    std::vector<std::thread> threads;
    // Even rounds save the first file and odd rounds the second, so the three threads and the
    // child keep meeting on both.
    for (char who : {'x', 'y', 'z'}) {
        threads.emplace_back([&, who] {
            for (int i = 0; i < kSaves; ++i) {
                if (WriteFileAtomic(files[i % 2], doc(who, i), 0600)) ++failed_saves;
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            for (const auto& f : files) {
                auto text = ReadFile(f);
                ++reads;
                boost::json::error_code ec;
                // A failed read counts as torn as well, since the target must exist at every
                // moment. The parse has to come before the look at ec, which it sets.
                if (!text || !boost::json::parse(*text, ec).is_object() || ec) ++torn;
            }
        }
    });
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Set only after the threads and the child have finished, so the reader covers the whole time
    // in which saves happen.
    done = true;
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"access", "access.backup"}));
}

TEST_F(Files, ReadErrorsNameTheFileAndRefuseHugeFiles) {
    auto missing = ReadFile(Path("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": no such file or directory");
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(IsMissing(Path("missing")));
    EXPECT_FALSE(Exists(Path("missing")));

    ASSERT_FALSE(WriteFile(Path("big"), std::string(4096, 'b'), 0644));
    // The limit is inclusive: 4096 bytes pass with a limit of 4096, and with 4095 the read fails
    // instead of returning a shortened text.
    EXPECT_FALSE(ReadFile(Path("big"), 4095).has_value());
    EXPECT_EQ(ReadFile(Path("big"), 4096).value().size(), 4096u);
}

TEST_F(Files, ReadRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    auto fifo = ReadFile(Path("fifo"));  // would block forever without a writer
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "read " + Path("fifo") + ": not a regular file");
    // A directory is refused as well, not only a FIFO.
    EXPECT_FALSE(ReadFile(dir_.string()).has_value());
}

TEST_F(Files, IsMissingIsFalseForOtherFailures) {
    const std::string file = Path("plain");
    ASSERT_FALSE(WriteFile(file, "", 0644));
    EXPECT_FALSE(IsMissing(file + "/child"));  // not a directory, which is not "missing"
}

TEST_F(Files, CopyReplacesWholeOverLongerOrNewDestinations) {
    // The umask is fixed because it affects the mode of new files. 022 takes away only write
    // access for group and others, so 0600 and 0640 come through unchanged.
    const mode_t old_umask = ::umask(022);
    std::string data;
    // Counting numbers make each stretch of the data different, so a lost, repeated or swapped
    // block would show.
    for (int i = 0; data.size() < 200000; ++i) data += std::to_string(i) + ",";  // > one buffer
    const std::string source = Path("source");
    ASSERT_FALSE(WriteFile(source, data, 0644));
    ASSERT_FALSE(CopyFile(source, Path("fresh"), 0600));
    EXPECT_EQ(ReadFile(Path("fresh")).value(), data);
    EXPECT_EQ(std::filesystem::status(Path("fresh")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Three times the source's length, so a copy that did not truncate would leave old bytes at
    // the end.
    ASSERT_FALSE(WriteFile(Path("longer"), std::string(3 * data.size(), 'x'), 0640));
    ASSERT_FALSE(CopyFile(source, Path("longer"), 0600));
    EXPECT_EQ(ReadFile(Path("longer")).value(), data);
    struct stat st;
    ASSERT_EQ(::stat(Path("longer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode applies only to a new file
    ::umask(old_umask);
}

TEST_F(Files, CopyFailuresNameTheFileAndLeaveTheDestination) {
    const std::string source = Path("source");
    const std::string dest = Path("dest");
    ASSERT_FALSE(WriteFile(source, "data", 0644));
    std::filesystem::create_directory(Path("dir"));
    ASSERT_EQ(::symlink(source.c_str(), Path("link").c_str()), 0);
    struct Case {
        std::string source, dest, error;
    };
    const Case cases[] = {
        {Path("missing"), dest, "open " + Path("missing") + ": no such file or directory"},
        {source, Path("nodir/dest"), "open " + Path("nodir/dest") + ": no such file or directory"},
        {dest, dest, "copy " + dest + " to " + dest + ": same file"},  // would empty it
        {Path("dir"), dest, "read " + Path("dir") + ": not a regular file"},
        // a link planted in an app slot must not redirect the copy
        {Path("link"), dest, "open " + Path("link") + ": too many levels of symbolic links"},
        {source, Path("link"), "open " + Path("link") + ": too many levels of symbolic links"},
    };
    // The destination is written anew each round, so one case cannot affect the next. The source
    // is checked too, because the link used as a destination points to it and a copy that followed
    // the link would change it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.dest);
        ASSERT_FALSE(WriteFile(dest, "keep", 0644));
        EXPECT_EQ(CopyFile(c.source, c.dest, 0644).message(), c.error);
        EXPECT_EQ(ReadFile(dest).value(), "keep");
        EXPECT_EQ(ReadFile(source).value(), "data");
    }
}

// The no-follow pair must fail on a link without touching its target, and must fail on a FIFO at
// once, although nothing has the other end open.
TEST_F(Files, NoFollowAccessRefusesLinksAndSpecialFiles) {
    const std::string target = Path("target");
    ASSERT_FALSE(WriteFile(target, "secret", 0600));
    ASSERT_EQ(::symlink(target.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

    EXPECT_FALSE(ReadRegularNoFollow(Path("link"), 100).has_value());
    EXPECT_TRUE(WriteRegularNoFollow(Path("link"), "x", 0644));
    EXPECT_EQ(ReadFile(target).value(), "secret");
    EXPECT_FALSE(ReadRegularNoFollow(Path("fifo"), 100).has_value());  // and does not block
    EXPECT_TRUE(WriteRegularNoFollow(Path("fifo"), "x", 0644));

    ASSERT_FALSE(WriteRegularNoFollow(Path("plain"), "longer text", 0644));
    // The shorter second write has to replace the first text completely; "short" is five bytes, so
    // the limit of 4 below must refuse it.
    ASSERT_FALSE(WriteRegularNoFollow(Path("plain"), "short", 0600));
    EXPECT_EQ(ReadRegularNoFollow(Path("plain"), 100).value(), "short");
    EXPECT_FALSE(ReadRegularNoFollow(Path("plain"), 4).has_value());
}

}  // namespace
}  // namespace kelposmgr::files
