#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/handoff.hpp"

namespace kelposmgr {
namespace {

TEST(Handoff, SenderWaitsUntilTheValueIsTaken) {
    Handoff<int> q;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        q.Send(7);
        sent = true;
    });
    // nobody receives yet, so the sender is still waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is set after Send returns, so false means Send has not finished. A slow start of
    // the thread leaves it false too, so timing cannot fail this check.
    EXPECT_FALSE(sent);
    EXPECT_EQ(q.Receive(), 7);
    sender.join();
    EXPECT_TRUE(sent);
}

TEST(Handoff, SendForWithdrawsWhenNobodyTakes) {
    Handoff<int> q;
    EXPECT_FALSE(q.SendFor(1, std::chrono::milliseconds(10)));
    // A value still on offer would be picked up here; an empty result shows the 1 was withdrawn.
    EXPECT_FALSE(Handoff<int>::SelectFor({&q}, std::chrono::milliseconds(10)).has_value());
}

TEST(Handoff, SendUnlessDeliversOrGivesUpWhenCancelled) {
    Handoff<int> q;
    std::atomic<bool> cancel{false};
    std::thread taker([&] { EXPECT_EQ(q.Receive(), 3); });
    EXPECT_TRUE(q.SendUnless(3, [&] { return cancel.load(); }));
    taker.join();

    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel = true;
        // The flag is set before the wake-up, so a sender that checks its condition again finds it
        // true.
        WakeSenders();
    });
    EXPECT_FALSE(q.SendUnless(4, [&] { return cancel.load(); }));
    canceller.join();
    EXPECT_FALSE(Handoff<int>::SelectFor({&q}, std::chrono::milliseconds(5)).has_value());
}

TEST(Handoff, SelectTakesFromWhicheverQueueHasASender) {
    Handoff<int> a, b, exit;
    std::thread t1([&] { b.Send(2); });
    auto [index, value] = Handoff<int>::Select({&exit, &a, &b});
    // The index is the position in the list passed in: exit is 0, a is 1, b is 2.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(value, 2);
    t1.join();

    std::thread t2([&] { exit.Send(0); });
    EXPECT_EQ(Handoff<int>::Select({&exit, &a, &b}).first, 0u);
    t2.join();
}

TEST(Handoff, SelectOverQueuesOfDifferentTypes) {
    Handoff<std::string> text;
    Handoff<int> number;
    std::string got_text;
    int got_number = 0;
    std::thread t([&] { text.Send("hello"); });
    EXPECT_EQ(Select(Case{&number, &got_number}, Case{&text, &got_text}), 1u);
    EXPECT_EQ(got_text, "hello");
    t.join();
    EXPECT_EQ(SelectFor(std::chrono::milliseconds(5), Case{&number, &got_number}), std::nullopt);
}

TEST(Handoff, EveryValueIsTakenExactlyOnceUnderContention) {
    Handoff<int> q;
    constexpr int kSenders = 8, kEach = 200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            // Sender s covers s * 200 to s * 200 + 199, so sender 2 sends 400 to 599 and no two
            // senders share a value.
            for (int i = 0; i < kEach; ++i) q.Send(s * kEach + i);
        });
    }
    std::vector<int> seen(kSenders * kEach, 0);
    // The loop receives all 1600 values before the joins; with fewer, a sender would stay blocked
    // and its join would hang.
    for (int i = 0; i < kSenders * kEach; ++i) ++seen[static_cast<size_t>(q.Receive())];
    for (auto& t : senders) t.join();
    for (int n : seen) EXPECT_EQ(n, 1);
}

// The outcome of one unwaited send, with the thread that was told.
struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> outcomes;
    std::thread::id by;

    std::function<void(bool)> Done() {
        return [this](bool taken) {
            std::lock_guard lock(mutex);
            outcomes.push_back(taken);
            by = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    std::vector<bool> Wait(size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return outcomes.size() >= n; });
        return outcomes;
    }
};

TEST(Handoff, SendAsyncIsToldWhenTakenWithoutWaiting) {
    Handoff<int> q;
    Told told;
    q.SendAsync(
        5, [] { return false; }, told.Done());
    EXPECT_TRUE(told.outcomes.empty());  // nobody took it yet, and the sender went on
    std::thread receiver([&] { EXPECT_EQ(q.Receive(), 5); });
    EXPECT_EQ(told.Wait(1), std::vector<bool>{true});
    receiver.join();

    // told in the receiver's thread once the lock is free, so it may use the queues itself
    Handoff<int> next;
    q.SendAsync(
        6, [] { return false; },
        [&](bool) {
            next.SendAsync(
                7, [] { return false; }, told.Done());
        });
    const auto receiver_id = std::this_thread::get_id();
    EXPECT_EQ(q.Receive(), 6);
    EXPECT_EQ(next.Receive(), 7);
    EXPECT_EQ(told.Wait(2), (std::vector<bool>{true, true}));
    EXPECT_EQ(told.by, receiver_id);
}

TEST(Handoff, SendAsyncGivesUpWhenCancelledOrTheQueueGoes) {
    std::atomic<bool> cancel{true};
    Told told;
    {
        Handoff<int> q;
        q.SendAsync(
            1, [&] { return cancel.load(); }, told.Done());  // cancelled already
        EXPECT_EQ(told.Wait(1), std::vector<bool>{false});
        cancel = false;
        q.SendAsync(
            2, [&] { return cancel.load(); }, told.Done());
        q.SendAsync(
            3, [&] { return cancel.load(); }, told.Done());
        WakeSenders();  // not cancelled: they stay
        EXPECT_EQ(told.Wait(1).size(), 1u);
        cancel = true;
        WakeSenders();
        EXPECT_EQ(told.Wait(3), (std::vector<bool>{false, false, false}));
        EXPECT_FALSE(Handoff<int>::SelectFor({&q}, std::chrono::milliseconds(5)).has_value());
        cancel = false;
        q.SendAsync(
            4, [&] { return cancel.load(); }, told.Done());
    }
    EXPECT_EQ(told.Wait(4).back(), false);  // the queue went away with it
}

}  // namespace
}  // namespace kelposmgr
