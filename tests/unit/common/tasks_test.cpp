#include "common/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelposmgr::tasks {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until the test lets them go.
class Gate {
  public:
    void Pass() {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool WaitInside(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return inside_ >= n; });
    }
    int Inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

TEST(Tasks, WaitAllJoinsFireAndForgetTasks) {
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(Go([&] { ++done; }));
    WaitAll();
    EXPECT_EQ(done, 10);
}

TEST(TasksPool, AtMostItsThreadsRunAndTheRestWaitAsClosures) {
    Pool pool(3);
    Gate gate;
    std::mutex order_mutex;
    std::vector<int> order;
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(pool.Post([&, i] {
            gate.Pass();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
    }
    ASSERT_TRUE(gate.WaitInside(3));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.Inside(), 3);
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Queued(), 17u);
    gate.Open();
    pool.Wait();
    EXPECT_EQ(order.size(), 20u);
    EXPECT_EQ(pool.Queued(), 0u);
    WaitAll();  // counts the pool's tasks too
}

TEST(TasksPool, OneThreadRunsTasksInArrivalOrder) {
    Pool pool(1);
    std::vector<int> order;  // one thread: no lock needed
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(pool.Post([&, i] { order.push_back(i); }));
    pool.Wait();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(TasksPool, IdleThreadsEndAndComeBackWithWork) {
    Pool pool(2, 30ms);
    std::atomic<int> done{0};
    ASSERT_FALSE(pool.Post([&] { ++done; }));
    pool.Wait();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (pool.Threads() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool.Threads(), 0u);
    ASSERT_FALSE(pool.Post([&] { ++done; }));
    pool.Wait();
    EXPECT_EQ(done, 2);
}

TEST(TasksPool, QueuedTasksRunAfterThePoolIsGone) {
    Gate gate;
    std::atomic<int> done{0};
    {
        Pool pool(1);
        ASSERT_FALSE(pool.Post([&] { gate.Pass(); }));
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(pool.Post([&] { ++done; }));
        ASSERT_TRUE(gate.WaitInside(1));
    }
    gate.Open();
    WaitAll();
    EXPECT_EQ(done, 5);
}

TEST(TasksPool, APostFailsOnlyWhenNoTaskCanStart) {
    Pool pool(2);
    FailStartsForTesting(1);
    std::atomic<int> done{0};
    const Error failed = pool.Post([&] { ++done; });
    EXPECT_EQ(failed.message(), "failed to start a task: Resource temporarily unavailable");
    ASSERT_FALSE(pool.Post([&] { ++done; }));
    pool.Wait();
    EXPECT_EQ(done, 1);  // the refused task never runs
    WaitAll();
}

}  // namespace
}  // namespace kelposmgr::tasks
