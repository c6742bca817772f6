#include "common/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/jitter.hpp"

namespace kelposmgr::files {
namespace {

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() /
                ("kelpos-spool-" + std::to_string(::getpid())))
                   .string();
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::vector<std::string> Data(Spool& spool) {
        std::vector<std::string> data;
        for (const auto& entry : spool.List()) data.push_back(entry.data);
        return data;
    }
    std::string dir_;
};

TEST_F(SpoolTest, KeepsOrderAcrossReopeningAndReplaceKeepsThePlace) {
    {
        Spool spool(dir_, 10, 1 << 20);
        ASSERT_TRUE(spool.Put("one"));
        ASSERT_TRUE(spool.Put("two"));
        EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    // a restart: new entries still come after the old ones, past the tenth too
    Spool spool(dir_, 20, 1 << 20);
    for (int i = 3; i <= 12; ++i) ASSERT_TRUE(spool.Put(std::to_string(i)));
    auto entries = spool.List();
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[0].data, "one");
    EXPECT_EQ(entries[1].data, "two");
    EXPECT_EQ(entries[11].data, "12");
    EXPECT_FALSE(spool.Replace(entries[0].name, "ONE"));
    ASSERT_FALSE(spool.Remove(entries[1].name));
    EXPECT_EQ(Data(spool).front(), "ONE");
    EXPECT_EQ(Data(spool)[1], "3");
    // a removed entry is not brought back by a late replace
    EXPECT_TRUE(spool.Replace(entries[1].name, "two again"));
    EXPECT_EQ(spool.List().size(), 11u);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/" + entries[0].name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SpoolTest, DropsTheOldestBeyondEitherBound) {
    Spool by_count(dir_, 3, 1 << 20);
    for (const char* data : {"a", "b", "c"}) ASSERT_TRUE(by_count.Put(data)->empty());
    auto dropped = by_count.Put("d");
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->size(), 1u);
    EXPECT_EQ((*dropped)[0].data, "a");
    EXPECT_EQ(Data(by_count), (std::vector<std::string>{"b", "c", "d"}));

    std::filesystem::remove_all(dir_);
    Spool by_size(dir_, 100, 10);
    ASSERT_TRUE(by_size.Put("12345"));
    ASSERT_TRUE(by_size.Put("123"));
    dropped = by_size.Put("1234");  // 12 bytes: the oldest goes, 7 are left
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->size(), 1u);
    EXPECT_EQ(Data(by_size), (std::vector<std::string>{"123", "1234"}));
}

TEST_F(SpoolTest, SkipsStrangersAndDropsWhatCannotBeRead) {
    Spool spool(dir_, 10, 1 << 20);
    ASSERT_TRUE(spool.Put("good"));
    std::ofstream(dir_ + "/notes.txt") << "not an entry";
    std::filesystem::create_symlink("/etc/passwd", dir_ + "/00000000000000000009.json");
    std::vector<std::string> dropped;
    EXPECT_EQ(spool.List(&dropped).size(), 1u);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("00000000000000000009.json"), std::string::npos);
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/00000000000000000009.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/notes.txt"));
    // the next entry still comes last
    ASSERT_TRUE(spool.Put("after"));
    EXPECT_EQ(Data(spool), (std::vector<std::string>{"good", "after"}));
}

TEST(Jitter, WaitsStayWithinTheirBoundsAndSpread) {
    using D = clock::Duration;
    struct Case {
        int attempt;
        D ceiling;
    } cases[] = {{0, D(5000)}, {1, D(10000)}, {3, D(40000)}, {6, D(300000)}, {60, D(300000)}};
    for (const auto& c : cases) {
        EXPECT_EQ(jitter::Ceiling(D(5000), D(300000), c.attempt), c.ceiling) << c.attempt;
    }
    for (double draw : {0.0, 0.5, 0.999999, 1.0}) {
        jitter::Replace([draw] { return draw; });
        const D wait = jitter::Full(D(10000));
        EXPECT_GE(wait, D(100)) << draw;
        EXPECT_LE(wait, D(10000)) << draw;
    }
    jitter::Replace([] { return 0.0; });
    const D low = jitter::Full(D(10000));
    jitter::Replace([] { return 1.0; });
    EXPECT_GT(jitter::Full(D(10000)) - low, D(9000));  // the spread is the whole range
    EXPECT_EQ(jitter::Full(D(50)), D(50));              // below the floor: the ceiling itself
    jitter::Replace(nullptr);
    std::set<int64_t> seen;
    for (int i = 0; i < 20; ++i) seen.insert(jitter::Full(D(60000)).count());
    EXPECT_GT(seen.size(), 10u);
}

}  // namespace
}  // namespace kelposmgr::files
