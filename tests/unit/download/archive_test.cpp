#include "download/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "archive_fixture.hpp"
#include "common/files.hpp"

namespace kelposmgr::download::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kArchive = "/data/apps/download/test.archive";
// Parent of kDest, listed by the tests to catch work directories left next to the app.
constexpr const char* kDevice = "/data/apps/extract/uuid-1";
constexpr const char* kDest = "/data/apps/extract/uuid-1/demo";

class ArchiveTest : public ::testing::Test {
  protected:
    // The device directory is deliberately absent afterwards, so a successful extraction has to
    // create it along with the destination.
    void SetUp() override {
        std::error_code ec;
        fs::remove_all("/data/apps", ec);
        fs::create_directories("/data/apps/download");
        fs::create_directories("/data/apps/extract");
    }
    // A failure to store the input comes back like an extraction error; the message check in the
    // refusal test tells them apart.
    static Error Extract(const std::string& bytes, const ExtractLimits& limits = {}) {
        if (Error err = files::WriteFile(kArchive, bytes, 0600)) return err;
        return ExtractArchive(kArchive, kDest, limits);
    }
    // The error_code overloads turn a missing directory into an empty list instead of an
    // exception, so absent and empty look the same to callers. Links are listed but not entered,
    // and sorting is needed because directory order is unspecified.
    static std::vector<std::string> Tree(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            names.push_back(it->path().lexically_relative(dir).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(ArchiveTest, UnpacksEveryFormatWithAppYamlAtTheTop) {
    // The modes are wider than what may reach the disk: 04777 must become 0755 and 0666 must
    // become 0644. "./data/" must come out as plain "data", and "data/up" may point to "../bin"
    // because that still lands inside the app.
    const std::vector<Entry> app = {
        File("app.yaml", kManifest),
        Dir("bin"),
        File("bin/web", "#!/bin/sh\n", 04777),
        Dir("./data/"),
        File("data/notes", "x", 0666),
        Link("current", "bin/web"),
        Link("data/up", "../bin"),
    };
    const std::vector<std::string> expected = {"app.yaml", "bin",        "bin/web", "current",
                                               "data",     "data/notes", "data/up"};
    // From the second format on, each pass also unpacks over the result of the one before.
    for (Kind kind : {Kind::TarGz, Kind::TarXz, Kind::Tar, Kind::Zip}) {
        SCOPED_TRACE(int(kind));
        ASSERT_FALSE(Extract(MakeArchive(app, kind)));
        EXPECT_EQ(Tree(kDest), expected);
        EXPECT_EQ(*files::ReadFile(std::string(kDest) + "/app.yaml"), kManifest);
        // no set-id bits, nothing writable by others; executables stay executable
        EXPECT_EQ(Mode(std::string(kDest) + "/bin/web"), 0755u);
        EXPECT_EQ(Mode(std::string(kDest) + "/data/notes"), 0644u);
        EXPECT_EQ(Mode(kDest), 0755u);
        EXPECT_EQ(fs::read_symlink(std::string(kDest) + "/data/up"), "../bin");
        // nothing else beside the app
        EXPECT_EQ(Tree(kDevice).size(), expected.size() + 1);
    }
}

TEST_F(ArchiveTest, LiftsASingleTopDirectoryAndReplacesAnEarlierUnpacking) {
    // The new tree replaces the old one instead of merging with it, so this directory must be gone
    // afterwards.
    fs::create_directories(std::string(kDest) + "/old");
    ASSERT_FALSE(Extract(MakeArchive(
        {Dir("demo-1.0/"), File("demo-1.0/app.yaml", kManifest), File("demo-1.0/payload", "p")})));
    EXPECT_EQ(Tree(kDevice), (std::vector<std::string>{"demo", "demo/app.yaml", "demo/payload"}));
}

TEST_F(ArchiveTest, RefusesUnsafeOrBrokenArchivesAndLeavesNothing) {
    const std::string good =
        MakeArchive({File("app.yaml", kManifest), File("payload", std::string(4096, 'x'))});
    struct Case {
        Case(const char* n, std::string b, const char* m, ExtractLimits l = {})
            : name(n), bytes(std::move(b)), message(m), limits(l) {}
        const char* name;
        std::string bytes;
        const char* message;
        ExtractLimits limits;
    };
    const Case cases[] = {
        {"absolute path", MakeArchive({File("/data/evil", "x")}),
         "archive entry \"/data/evil\": absolute path"},
        {"dot-dot", MakeArchive({File("../../../evil", "x")}),
         "archive entry \"../../../evil\": \"..\" in its path"},
        {"inner dot-dot", MakeArchive({File("a/../../evil", "x")}),
         "archive entry \"a/../../evil\": \"..\" in its path"},
        {"link escapes", MakeArchive({Link("sub/out", "../../x")}),
         "archive entry \"sub/out\": link leaves the app directory"},
        {"absolute link", MakeArchive({Link("etc", "/etc")}),
         "archive entry \"etc\": link leaves the app directory"},
        {"through a link", MakeArchive({Link("here", "."), File("here/app.yaml", kManifest)}),
         "unpack \"here/app.yaml\": "},
        {"hard link", MakeArchive({File("app.yaml", kManifest), HardLink("copy", "/etc/shadow")}),
         "archive entry \"copy\": hard links are not supported"},
        {"device node", MakeArchive({Special("null", AE_IFCHR)}),
         "archive entry \"null\": special files are not supported"},
        {"fifo", MakeArchive({Special("pipe", AE_IFIFO)}),
         "archive entry \"pipe\": special files are not supported"},
        {"too large", good, "archive unpacks to more than 1000 bytes", {1000, 100}},
        {"too many entries", good, "archive holds more than 1 entries", {1u << 20, 1}},
        {"truncated", good.substr(0, good.size() / 2), "read archive: "},
        {"garbage", std::string(600, 'g'), "read archive: Unrecognized archive format"},
        {"empty", "", "read archive: Unrecognized archive format"},
        {"no manifest", MakeArchive({File("readme", "x")}),
         "app.yaml not found at the top of the archive"},
        {"manifest too deep", MakeArchive({File("a/b/app.yaml", kManifest)}),
         "app.yaml not found at the top of the archive"},
        {"two tops", MakeArchive({File("a/app.yaml", kManifest), File("b/x", "x")}),
         "app.yaml not found at the top of the archive"},
        {"link leaves a lifted top",
         MakeArchive({File("demo/app.yaml", kManifest), Link("demo/up", "../other")}),
         "archive entry \"up\": link leaves the app directory"},
        {"chained links climb out",
         MakeArchive({File("app.yaml", kManifest), File("d1/d2/d3/d4/f", "x"),
                      Link("d1/d2/d3/d4/s", "../../../.."),
                      Link("tmp", "d1/d2/d3/d4/s/../../../../../boot")}),
         "archive entry \"tmp\": link leaves the app directory"},
        {"dot-dot after a link climbs out",
         MakeArchive({File("app.yaml", kManifest), File("a/b/f", "x"), Link("deep", "a/b"),
                      Link("up", "deep/../../..")}),
         "archive entry \"up\": link leaves the app directory"},
        {"a loop of links",
         MakeArchive({File("app.yaml", kManifest), Link("x", "y"), Link("y", "x")}),
         "link leaves the app directory"},
        {"manifest a link",
         MakeArchive({File("real.yaml", kManifest), Link("app.yaml", "real.yaml")}),
         "app.yaml not found at the top of the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error err = Extract(c.bytes, c.limits);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.message(), HasSubstr(c.message));
        EXPECT_EQ(Tree(kDevice), std::vector<std::string>{});
        EXPECT_FALSE(files::Exists("/data/evil"));
        EXPECT_FALSE(files::Exists("/data/apps/evil"));
        EXPECT_FALSE(files::Exists("/data/apps/extract/evil"));
    }
}

TEST_F(ArchiveTest, RefusesContentsThatWouldLeaveLessThanTheReserveFree) {
    const uint64_t available = *FreeBytes("/data/apps/extract");
    ASSERT_GT(available, uint64_t(64) << 20);
    // a small archive of 48 MiB contents where 32 MiB are left above the reserve
    const std::string archive = MakeArchive(
        {File("app.yaml", kManifest), File("payload", std::string(size_t(48) << 20, '\0'))});
    Error err = Extract(archive, {uint64_t(4) << 30, 100, available - (uint64_t(32) << 20)});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::MatchesRegex("not enough free space on /data: [0-9.]+ "
                                                       "[KMGT]iB needed, [0-9.]+ [KMGT]iB free"));
    EXPECT_EQ(Tree(kDevice), std::vector<std::string>{});
    // less than the reserve free: refused before the archive is read
    err = Extract("not an archive", {uint64_t(4) << 30, 100, available + 1});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("not enough free space on /data: "));
}

TEST(NoSpaceErrorTest, NamesSizesInTheirUnits) {
    const std::pair<std::pair<uint64_t, uint64_t>, const char*> cases[] = {
        {{1288490189, uint64_t(300) << 20}, "1.2 GiB needed, 300 MiB free"},
        {{uint64_t(64) << 20, 512}, "64 MiB needed, 512 bytes free"},
        {{9728, 0}, "9.5 KiB needed, 0 bytes free"},
    };
    for (const auto& [sizes, text] : cases) {
        EXPECT_EQ(NoSpaceError(sizes.first, sizes.second).message(),
                  std::string("not enough free space on /data: ") + text);
    }
}

}  // namespace
}  // namespace kelposmgr::download::testing
