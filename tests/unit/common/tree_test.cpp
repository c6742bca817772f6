#include "common/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace kelposmgr::tree {
namespace {

namespace fs = std::filesystem;

// Runs inside scripts/sandbox: /data is private to the test, mounts are the sandbox's own.
const std::string kBase = "/data/treetest";
const std::string kApp = kBase + "/apps/one";
const std::string kSibling = kBase + "/apps/two";
const std::string kOutside = kBase + "/outside";

bool Mounted(const std::string& path) {
    auto info = files::ReadFile("/proc/self/mountinfo");
    return info && info->find(" " + path + " ") != std::string::npos;
}

class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Clean();
        for (const auto& dir : {kApp + "/d1/d2/d3/d4", kSibling, kOutside}) {
            fs::create_directories(dir);
        }
        std::ofstream(kOutside + "/marker") << "keep";
        std::ofstream(kSibling + "/app.yaml") << "name: two";
    }
    void TearDown() override { Clean(); }
    static void Clean() {
        for (const std::string& point : {kOutside, kApp + "/tmp", kApp + "/d1/m"}) {
            while (Mounted(point)) ::umount2(point.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        fs::remove_all(kBase, ec);
    }
    static void Link(const std::string& rel, const std::string& target) {
        fs::create_directory_symlink(target, kApp + "/" + rel);
    }
    // Nothing outside the app was created, changed or removed.
    static void ExpectOutsideUntouched() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(kOutside)) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"marker"});
        struct stat st {};
        ASSERT_EQ(::lstat(kOutside.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(fs::exists(kSibling + "/app.yaml"));
    }
};

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path in the app, target
    std::string path;                                        // resolved from the app's top
    std::optional<std::string> leads_to;                     // nullopt: refused
};

TEST_F(TreeTest, ResolvesLinksAsTheKernelDoesAndRefusesWhatLeaves) {
    const std::vector<Case> cases = {
        {"absolute link", {{"tmp", kOutside}}, "tmp", std::nullopt},
        {"chained links climbing out",
         {{"d1/d2/d3/d4/s", "../../../.."}, {"tmp", "d1/d2/d3/d4/s/../../../../../outside"}},
         "tmp",
         std::nullopt},
        {"chained links staying in",
         {{"d1/d2/d3/d4/s", "../../../.."}, {"tmp", "d1/d2/d3/d4/s/d1/d2"}},
         "tmp",
         "d1/d2"},
        {"dot-dot after a link goes up from the target",
         {{"deep", "d1/d2/d3"}},
         "deep/../x",
         "d1/d2/x"},
        {"dot-dot after a link leaving", {{"top", "d1"}, {"up", "top/../.."}}, "up", std::nullopt},
        {"link to a sibling app", {{"two", "../two"}}, "two", std::nullopt},
        {"link that stays inside", {{"data", "d1/d2/../d2/d3"}}, "data/d4", "d1/d2/d3/d4"},
        {"loop of links", {{"a", "b"}, {"b", "a"}}, "a", std::nullopt},
        {"self link", {{"self", "self"}}, "self/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& [path, target] : c.links) Link(path, target);
        auto tree = Tree::Open(kApp);
        ASSERT_TRUE(tree);
        auto where = ResolveInside(*tree, c.path);
        ASSERT_EQ(where.has_value(), c.leads_to.has_value())
            << (where ? *where : where.error().message());
        if (where) {
            EXPECT_EQ(*where, *c.leads_to);
            // the kernel agrees, where the path exists
            std::error_code ec;
            const fs::path real = fs::weakly_canonical(kApp + "/" + c.path, ec);
            EXPECT_EQ(real.string(), kApp + "/" + *c.leads_to);
        }
        // the whole tree's check agrees with the single resolutions
        EXPECT_EQ(bool(tree->CheckLinks()), !c.leads_to.has_value());

        // root's primitives never go through any of the links
        for (const auto& [path, target] : c.links) {
            EXPECT_TRUE(tree->MakeDirs(path + "/shm", 0775));
            EXPECT_FALSE(tree->OpenAt(path + "/marker", O_RDONLY));
            EXPECT_TRUE(tree->Chmod(path, 0777));
            EXPECT_FALSE(tree->Chown(path, 1234, 1234));  // the link itself
            struct stat st {};
            ASSERT_EQ(::lstat((kApp + "/" + path).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(st.st_uid, 1234u);
        }
        EXPECT_FALSE(tree->ChownTree("", 4321, 4321));
        EXPECT_FALSE(tree->RemoveTree("d1"));
        for (const auto& [path, target] : c.links) BestEffort(tree->RemoveTree(path), "clean-up");
        ExpectOutsideUntouched();
        EXPECT_TRUE(fs::is_empty(kApp));
    }
}

TEST_F(TreeTest, PrimitivesWorkBeneathTheTree) {
    auto tree = Tree::Open(kApp);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->MakeDirs("dev/shm", 0775));
    EXPECT_TRUE(fs::is_directory(kApp + "/dev/shm"));
    EXPECT_FALSE(tree->MakeDirs("dev/shm", 0775));  // again: already there
    auto file = tree->OpenAt("dev/f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(file);
    EXPECT_FALSE(tree->Chmod("dev/f", 0640));
    EXPECT_EQ(fs::status(kApp + "/dev/f").permissions(), fs::perms(0640));
    EXPECT_FALSE(tree->Rename("dev", *tree, "d1/dev"));
    EXPECT_TRUE(fs::exists(kApp + "/d1/dev/f"));
    EXPECT_FALSE(tree->Unlink("d1/dev/f"));
    EXPECT_FALSE(fs::exists(kApp + "/d1/dev/f"));
    EXPECT_FALSE(tree->OpenAt("../two/app.yaml", O_RDONLY));
    EXPECT_FALSE(tree->OpenAt(kSibling + "/app.yaml", O_RDONLY));
    EXPECT_FALSE(tree->RemoveTree("missing"));
    EXPECT_FALSE(tree->RemoveTree("d1"));
    EXPECT_TRUE(fs::is_empty(kApp));
}

TEST_F(TreeTest, UmountTakesWhatIsMountedInsideAndNothingALinkLeadsTo) {
    auto tree = Tree::Open(kApp);
    ASSERT_TRUE(tree);
    ASSERT_EQ(::mount("none", kOutside.c_str(), "tmpfs", 0, nullptr), 0);
    std::ofstream(kOutside + "/marker") << "keep";
    Link("run", kOutside);
    EXPECT_FALSE(tree->Umount("run"));  // the link is nothing mounted in the app
    EXPECT_TRUE(Mounted(kOutside));

    // a real mount point with one below it: both go, the deeper first
    fs::create_directories(kApp + "/tmp");
    ASSERT_EQ(::mount("none", (kApp + "/tmp").c_str(), "tmpfs", 0, nullptr), 0);
    fs::create_directories(kApp + "/tmp/inner");
    ASSERT_EQ(::mount("none", (kApp + "/tmp/inner").c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_FALSE(tree->Umount("tmp"));
    EXPECT_FALSE(Mounted(kApp + "/tmp"));
    EXPECT_FALSE(Mounted(kApp + "/tmp/inner"));
    EXPECT_TRUE(Mounted(kOutside));

    // a mount left in the tree keeps what it shows from removal
    fs::create_directories(kApp + "/d1/m");
    ASSERT_EQ(::mount(kOutside.c_str(), (kApp + "/d1/m").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(tree->RemoveTree("d1"));
    EXPECT_TRUE(fs::exists(kOutside + "/marker"));
    EXPECT_FALSE(tree->Umount("d1"));
    EXPECT_FALSE(Mounted(kApp + "/d1/m"));
    EXPECT_TRUE(Mounted(kOutside));
}

TEST_F(TreeTest, ADirectorySwappedForALinkAfterTheCheckIsNotFollowed) {
    auto tree = Tree::Open(kApp);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(ResolveInside(*tree, "d1/d2"));
    ASSERT_FALSE(tree->CheckLinks());
    // the owner of the tree swaps a checked directory for a link to the outside
    fs::rename(kApp + "/d1", kApp + "/d1.old");
    Link("d1", kOutside);
    EXPECT_TRUE(tree->MakeDirs("d1/d2/shm", 0775));
    EXPECT_FALSE(tree->ChownTree("d1", 1234, 1234));  // the link itself, not the outside
    EXPECT_FALSE(tree->OpenAt("d1/marker", O_RDONLY));
    EXPECT_TRUE(tree->Unlink("d1/marker"));
    EXPECT_FALSE(tree->RemoveTree("d1"));  // the link goes, not what it points to
    ExpectOutsideUntouched();
    EXPECT_FALSE(tree->CheckLinks());
}

TEST(TreeResolve, InMemoryTrees) {
    const std::map<std::string, Node> nodes = {
        {"a", {Node::Directory, ""}},  {"a/b", {Node::Directory, ""}},
        {"l", {Node::Link, "a/b"}},    {"up", {Node::Link, "a/b/../../.."}},
        {"f", {Node::Other, ""}},      {"e", {Node::Link, ""}},
    };
    const Lookup lookup = [&](const std::string& p) {
        auto it = nodes.find(p);
        return it == nodes.end() ? Node{} : it->second;
    };
    EXPECT_EQ(Resolve("l/../x", lookup).value_or("?"), "a/x");
    EXPECT_EQ(Resolve("./a//b/", lookup).value_or("?"), "a/b");
    EXPECT_EQ(Resolve("missing/../a", lookup).value_or("?"), "a");
    EXPECT_EQ(Resolve("", lookup).value_or("?"), "");
    EXPECT_FALSE(Resolve("up", lookup));
    EXPECT_FALSE(Resolve("..", lookup));
    EXPECT_FALSE(Resolve("/a", lookup));
    EXPECT_FALSE(Resolve("e", lookup));
}

}  // namespace
}  // namespace kelposmgr::tree
