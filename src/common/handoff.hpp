#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

namespace kelposmgr {

namespace detail {
// All hand-over queues share one lock and one wake-up, which makes a select over several of
// them trivial; the queues carry a handful of wake-ups per job, so contention is no concern.
std::mutex& HandoffMutex();
std::condition_variable& HandoffWake();
}  // namespace detail

template <class T>
struct Case;

// A queue of capacity zero: a sender waits until a receiver has taken its value.
template <class T>
class Handoff {
  public:
    Handoff() = default;
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    void Send(T value) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer{std::move(value)};
        offers_.push_back(&offer);
        detail::HandoffWake().notify_all();
        detail::HandoffWake().wait(lock, [&] { return offer.taken; });
    }

    // Like Send, but withdraws the value when no receiver took it within the time-out.
    bool SendFor(T value, std::chrono::milliseconds timeout) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer{std::move(value)};
        offers_.push_back(&offer);
        detail::HandoffWake().notify_all();
        if (detail::HandoffWake().wait_for(lock, timeout, [&] { return offer.taken; })) return true;
        std::erase(offers_, &offer);
        return false;
    }

    // Like Send, but withdraws the value once cancelled() holds. Whoever makes it hold calls
    // WakeSenders() afterwards, so a sender whose receiver went away can still be stopped.
    template <class Cancelled>
    bool SendUnless(T value, Cancelled cancelled) {
        std::unique_lock lock(detail::HandoffMutex());
        Offer offer{std::move(value)};
        offers_.push_back(&offer);
        detail::HandoffWake().notify_all();
        detail::HandoffWake().wait(lock, [&] { return offer.taken || cancelled(); });
        if (offer.taken) return true;
        std::erase(offers_, &offer);
        return false;
    }

    T Receive() { return Select({this}).second; }

    // Waits until one of the queues has a sender and takes its value. Queues earlier in the
    // list are served first when several are ready. Returns the index and the value.
    static std::pair<size_t, T> Select(std::initializer_list<Handoff*> queues) {
        std::unique_lock lock(detail::HandoffMutex());
        for (;;) {
            if (auto got = TakeLocked(queues)) return std::move(*got);
            detail::HandoffWake().wait(lock);
        }
    }

    // Select with a time-out; nothing when no sender came in time.
    static std::optional<std::pair<size_t, T>> SelectFor(std::initializer_list<Handoff*> queues,
                                                         std::chrono::milliseconds timeout) {
        std::unique_lock lock(detail::HandoffMutex());
        std::optional<std::pair<size_t, T>> got;
        detail::HandoffWake().wait_for(lock, timeout,
                                       [&] { return (got = TakeLocked(queues)).has_value(); });
        return got;
    }

  private:
    struct Offer {
        T value;
        bool taken = false;
    };

    static std::optional<std::pair<size_t, T>> TakeLocked(std::initializer_list<Handoff*> queues) {
        size_t index = 0;
        for (Handoff* q : queues) {
            if (!q->offers_.empty()) {
                Offer* offer = q->offers_.front();
                q->offers_.pop_front();
                offer->taken = true;
                detail::HandoffWake().notify_all();
                return std::pair<size_t, T>(index, std::move(offer->value));
            }
            ++index;
        }
        return std::nullopt;
    }

    std::deque<Offer*> offers_;

    template <class U>
    friend struct Case;
    template <class... Us>
    friend size_t Select(Case<Us>... cases);
    template <class... Us>
    friend std::optional<size_t> SelectFor(std::chrono::milliseconds timeout, Case<Us>... cases);
};

// Makes every sender waiting in SendUnless look at its condition again.
inline void WakeSenders() {
    std::lock_guard lock(detail::HandoffMutex());
    detail::HandoffWake().notify_all();
}

// One arm of a select over queues of different types: where to take from, where to put it.
template <class T>
struct Case {
    Handoff<T>* queue;
    T* out;

    bool TakeLocked() {
        if (queue->offers_.empty()) return false;
        auto* offer = queue->offers_.front();
        queue->offers_.pop_front();
        offer->taken = true;
        *out = std::move(offer->value);
        detail::HandoffWake().notify_all();
        return true;
    }
};

template <class T>
Case(Handoff<T>*, T*) -> Case<T>;

// Waits until one of the queues has a sender, moves its value into that arm's out and returns
// the arm's index; earlier arms are served first when several are ready.
template <class... Ts>
size_t Select(Case<Ts>... cases) {
    std::unique_lock lock(detail::HandoffMutex());
    size_t index = 0;
    detail::HandoffWake().wait(lock, [&] {
        index = 0;
        return ((cases.TakeLocked() || (++index, false)) || ...);
    });
    return index;
}

template <class... Ts>
std::optional<size_t> SelectFor(std::chrono::milliseconds timeout, Case<Ts>... cases) {
    std::unique_lock lock(detail::HandoffMutex());
    size_t index = 0;
    bool got = detail::HandoffWake().wait_for(lock, timeout, [&] {
        index = 0;
        return ((cases.TakeLocked() || (++index, false)) || ...);
    });
    if (!got) return std::nullopt;
    return index;
}

}  // namespace kelposmgr
