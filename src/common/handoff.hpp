#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelposmgr {

namespace detail {
// All hand-over queues share one lock, which keeps a select over several of them simple. Each
// waiting thread has a wake-up of its own, so a hand-over wakes only the threads it concerns.
std::mutex& HandoffMutex();

// A thread waiting in a select, registered while it waits.
struct Receiver {
    std::condition_variable wake;
    std::vector<const void*> queues;
};

// The lock is held by the callers of these.
void AddReceiver(Receiver* receiver);
void RemoveReceiver(Receiver* receiver);
void WakeReceivers(const void* queue);
void AddCancellable(std::condition_variable* wake);
void RemoveCancellable(std::condition_variable* wake);

// A sender that does not wait (SendAsync), looked at again by WakeSenders.
class Unwaited {
  public:
    // Withdraws the offer when its condition holds.
    virtual void CancelIfDue() = 0;

  protected:
    ~Unwaited() = default;
};
void AddUnwaited(Unwaited* offer);
void RemoveUnwaited(Unwaited* offer);

// The outcomes of unwaited sends are told after the lock is released, so that whoever is told
// may use the queues or take its time: Later keeps one for this thread, and a RunLater declared
// before the lock tells them when it goes.
void Later(std::function<void()> tell);
class RunLater {
  public:
    RunLater() = default;
    ~RunLater();
    RunLater(const RunLater&) = delete;
    RunLater& operator=(const RunLater&) = delete;
};

// Registers the calling thread for as long as it waits.
class Waiting {
  public:
    template <class Queues>
    Waiting(Receiver& receiver, const Queues& queues) : receiver_(receiver) {
        receiver_.queues.assign(std::begin(queues), std::end(queues));
        AddReceiver(&receiver_);
    }
    ~Waiting() { RemoveReceiver(&receiver_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    Receiver& receiver_;
};
}  // namespace detail

template <class T>
struct Case;

// A queue of capacity zero: a sender waits until a receiver has taken its value.
template <class T>
class Handoff {
  public:
    Handoff() = default;
    // Unwaited senders still there are told that nobody took their value.
    ~Handoff() {
        detail::RunLater after;
        std::lock_guard lock(detail::HandoffMutex());
        std::deque<Offer*> left;
        left.swap(offers_);
        for (Offer* offer : left) {
            if (offer->done) offer->Tell(false);
        }
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    void Send(T value) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer(std::move(value));
        Post(&offer);
        offer.wake.wait(lock, [&] { return offer.taken; });
    }

    // Like Send, but withdraws the value when no receiver took it within the time-out.
    bool SendFor(T value, std::chrono::milliseconds timeout) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer(std::move(value));
        Post(&offer);
        if (offer.wake.wait_for(lock, timeout, [&] { return offer.taken; })) return true;
        std::erase(offers_, &offer);
        return false;
    }

    // Like Send, but withdraws the value once cancelled() holds. Whoever makes it hold calls
    // WakeSenders() afterwards, so a sender whose receiver went away can still be stopped.
    template <class Cancelled>
    bool SendUnless(T value, Cancelled cancelled) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer(std::move(value));
        detail::AddCancellable(&offer.wake);
        Post(&offer);
        offer.wake.wait(lock, [&] { return offer.taken || cancelled(); });
        detail::RemoveCancellable(&offer.wake);
        if (offer.taken) return true;
        std::erase(offers_, &offer);
        return false;
    }

    // Like SendUnless, but nobody waits: done(true) is called once a receiver has taken the
    // value, done(false) once cancelled() holds (now, or at a WakeSenders()) or the queue goes
    // away. done runs in the thread that decided, after the queues' lock is released.
    template <class Cancelled>
    void SendAsync(T value, Cancelled cancelled, std::function<void(bool)> done) {
        detail::RunLater after;
        std::lock_guard lock(detail::HandoffMutex());
        if (cancelled()) {
            detail::Later([done = std::move(done)] { done(false); });
            return;
        }
        auto* offer = new Offer(std::move(value));
        offer->queue = this;
        offer->cancelled = std::move(cancelled);
        offer->done = std::move(done);
        detail::AddUnwaited(offer);
        Post(offer);
    }

    T Receive() { return Select({this}).second; }

    // Waits until one of the queues has a sender and takes its value. Queues earlier in the
    // list are served first when several are ready. Returns the index and the value.
    static std::pair<size_t, T> Select(std::initializer_list<Handoff*> queues) {
        detail::RunLater after;
        std::unique_lock lock(detail::HandoffMutex());
        if (auto got = TakeLocked(queues)) return std::move(*got);
        detail::Receiver me;
        detail::Waiting waiting(me, queues);
        for (;;) {
            me.wake.wait(lock);
            if (auto got = TakeLocked(queues)) return std::move(*got);
        }
    }

    // Select with a time-out; nothing when no sender came in time.
    static std::optional<std::pair<size_t, T>> SelectFor(std::initializer_list<Handoff*> queues,
                                                         std::chrono::milliseconds timeout) {
        detail::RunLater after;
        std::unique_lock lock(detail::HandoffMutex());
        std::optional<std::pair<size_t, T>> got = TakeLocked(queues);
        if (got) return got;
        detail::Receiver me;
        detail::Waiting waiting(me, queues);
        me.wake.wait_for(lock, timeout, [&] { return (got = TakeLocked(queues)).has_value(); });
        return got;
    }

  private:
    struct Offer final : detail::Unwaited {
        explicit Offer(T v) : value(std::move(v)) {}
        T value;
        bool taken = false;
        std::condition_variable wake;  // the sender's
        // An unwaited sender's (SendAsync): the offer is then owned by its queue.
        Handoff* queue = nullptr;
        std::function<bool()> cancelled;
        std::function<void(bool)> done;

        void CancelIfDue() override {
            if (!cancelled()) return;
            std::erase(queue->offers_, this);
            Tell(false);
        }
        // Tells an unwaited sender the outcome and frees its offer, which is off the list.
        void Tell(bool was_taken) {
            detail::RemoveUnwaited(this);
            detail::Later([done = std::move(done), was_taken] { done(was_taken); });
            delete this;
        }
    };

    void Post(Offer* offer) {
        offers_.push_back(offer);
        detail::WakeReceivers(this);
    }

    // Takes the first offer; the lock is held, so the sender cannot leave before it is woken.
    T TakeFirst() {
        Offer* offer = offers_.front();
        offers_.pop_front();
        offer->taken = true;
        if (!offer->done) {
            offer->wake.notify_one();
            return std::move(offer->value);
        }
        T value = std::move(offer->value);
        offer->Tell(true);
        return value;
    }

    static std::optional<std::pair<size_t, T>> TakeLocked(std::initializer_list<Handoff*> queues) {
        size_t index = 0;
        for (Handoff* q : queues) {
            if (!q->offers_.empty()) return std::pair<size_t, T>(index, q->TakeFirst());
            ++index;
        }
        return std::nullopt;
    }

    std::deque<Offer*> offers_;

    template <class U>
    friend struct Case;
};

// Makes every sender waiting in SendUnless, and every unwaited one, look at its condition again.
void WakeSenders();

// One arm of a select over queues of different types: where to take from, where to put it.
template <class T>
struct Case {
    Handoff<T>* queue;
    T* out;

    bool TakeLocked() {
        if (queue->offers_.empty()) return false;
        *out = queue->TakeFirst();
        return true;
    }
};

template <class T>
Case(Handoff<T>*, T*) -> Case<T>;

namespace detail {
template <class... Ts>
bool TakeAny(size_t& index, Case<Ts>&... cases) {
    index = 0;
    return ((cases.TakeLocked() || (++index, false)) || ...);
}
}  // namespace detail

// Waits until one of the queues has a sender, moves its value into that arm's out and returns
// the arm's index; earlier arms are served first when several are ready.
template <class... Ts>
size_t Select(Case<Ts>... cases) {
    detail::RunLater after;
    std::unique_lock lock(detail::HandoffMutex());
    size_t index = 0;
    if (detail::TakeAny(index, cases...)) return index;
    detail::Receiver me;
    const std::array<const void*, sizeof...(Ts)> queues{cases.queue...};
    detail::Waiting waiting(me, queues);
    me.wake.wait(lock, [&] { return detail::TakeAny(index, cases...); });
    return index;
}

template <class... Ts>
std::optional<size_t> SelectFor(std::chrono::milliseconds timeout, Case<Ts>... cases) {
    detail::RunLater after;
    std::unique_lock lock(detail::HandoffMutex());
    size_t index = 0;
    if (detail::TakeAny(index, cases...)) return index;
    detail::Receiver me;
    const std::array<const void*, sizeof...(Ts)> queues{cases.queue...};
    detail::Waiting waiting(me, queues);
    if (!me.wake.wait_for(lock, timeout, [&] { return detail::TakeAny(index, cases...); })) {
        return std::nullopt;
    }
    return index;
}

}  // namespace kelposmgr
