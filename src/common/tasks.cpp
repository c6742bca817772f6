#include "common/tasks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelposmgr::tasks {
namespace {

std::mutex mutex;
std::condition_variable done;
int running = 0;
int failing_starts = 0;

// Counts a task that is to run; an error when the test says starts fail.
Error Started() {
    std::lock_guard lock(mutex);
    if (failing_starts > 0) {
        --failing_starts;
        return Error("failed to start a task: Resource temporarily unavailable");
    }
    ++running;
    return {};
}

void Ended() {
    std::lock_guard lock(mutex);
    if (--running == 0) done.notify_all();
}

// The one place where a thread starts.
Error StartThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error(std::string("failed to start a task: ") + e.what());
    }
    return {};
}

}  // namespace

Error Go(std::function<void()> task) {
    if (Error err = Started()) return err;
    Error err = StartThread([task = std::move(task)]() mutable {
        task();
        task = nullptr;  // what it holds goes before the task counts as ended
        Ended();
    });
    if (err) Ended();
    return err;
}

void WaitAll() {
    std::unique_lock lock(mutex);
    done.wait(lock, [] { return running == 0; });
}

void FailStartsForTesting(int n) {
    std::lock_guard lock(mutex);
    failing_starts = n;
}

struct Pool::State {
    State(size_t l, std::chrono::milliseconds i) : limit(l == 0 ? 1 : l), idle(i) {}

    const size_t limit;
    const std::chrono::milliseconds idle;

    mutable std::mutex mutex;
    std::condition_variable work;     // a task was queued, or the pool closed
    std::condition_variable settled;  // nothing queued and nothing running
    std::deque<std::function<void()>> queue;
    size_t threads = 0;
    size_t waiting = 0;  // threads waiting for work
    size_t busy = 0;     // threads running a task
    bool closed = false;

    // One thread of the pool: takes tasks until none comes for `idle` (or the pool is gone
    // and its queue empty).
    static void Run(const std::shared_ptr<State>& self) {
        State& s = *self;
        std::unique_lock lock(s.mutex);
        for (;;) {
            ++s.waiting;
            const bool got =
                s.work.wait_for(lock, s.idle, [&] { return !s.queue.empty() || s.closed; });
            --s.waiting;
            if (!got || s.queue.empty()) {
                --s.threads;
                return;
            }
            std::function<void()> task = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.busy;
            lock.unlock();
            task();
            task = nullptr;
            Ended();
            lock.lock();
            if (--s.busy == 0 && s.queue.empty()) s.settled.notify_all();
        }
    }
};

Pool::Pool(size_t threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(threads, idle)) {}

Pool::~Pool() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->work.notify_all();
}

Error Pool::Post(std::function<void()> task) {
    if (Error err = Started()) return err;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(task));
    if (s.waiting >= s.queue.size() || s.threads >= s.limit) {
        s.work.notify_one();
        return {};
    }
    ++s.threads;
    Error err = StartThread([self = state_] { State::Run(self); });
    if (!err) return {};
    --s.threads;
    if (s.threads > 0) return {};  // the pool's threads get to it
    s.queue.pop_back();
    Ended();
    return err;
}

void Pool::Wait() {
    std::unique_lock lock(state_->mutex);
    state_->settled.wait(lock, [this] { return state_->queue.empty() && state_->busy == 0; });
}

size_t Pool::Threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

size_t Pool::Queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace kelposmgr::tasks
