/*
 * Keeps the process-wide state behind the hand-over queues: one mutex, the waiting receivers, and
 * the senders that can be cancelled, waiting or not. The queue templates register and look up here
 * under that mutex, and a posted offer wakes the receivers listing its queue. Outcomes of unwaited
 * sends collect per thread and run when a RunLater is destroyed, so it must be declared before the
 * lock. WakeSenders has the cancellable senders look at their conditions again.
 */
#include "common/handoff.hpp"

#include <algorithm>

namespace kelposmgr {
namespace detail {
namespace {

// Both lists are guarded by HandoffMutex.
std::vector<Receiver*>& Receivers() {
    static std::vector<Receiver*> receivers;
    return receivers;
}

std::vector<std::condition_variable*>& Cancellables() {
    static std::vector<std::condition_variable*> senders;
    return senders;
}

std::vector<Unwaited*>& Unwaiteds() {
    static std::vector<Unwaited*> senders;
    return senders;
}

// Thread-local, so it needs no lock: a thread tells only the outcomes it queued itself.
std::vector<std::function<void()>>& Outcomes() {
    thread_local std::vector<std::function<void()>> outcomes;
    return outcomes;
}

}  // namespace

std::mutex& HandoffMutex() {
    static std::mutex mutex;
    return mutex;
}

void AddReceiver(Receiver* receiver) {
    Receivers().push_back(receiver);
}

void RemoveReceiver(Receiver* receiver) {
    std::erase(Receivers(), receiver);
}

void WakeReceivers(const void* queue) {
    for (Receiver* receiver : Receivers()) {
        if (std::ranges::find(receiver->queues, queue) != receiver->queues.end()) {
            receiver->wake.notify_one();
        }
    }
}

void AddCancellable(std::condition_variable* wake) {
    Cancellables().push_back(wake);
}

void RemoveCancellable(std::condition_variable* wake) {
    std::erase(Cancellables(), wake);
}

void AddUnwaited(Unwaited* offer) {
    Unwaiteds().push_back(offer);
}

void RemoveUnwaited(Unwaited* offer) {
    std::erase(Unwaiteds(), offer);
}

void Later(std::function<void()> tell) {
    Outcomes().push_back(std::move(tell));
}

RunLater::~RunLater() {
    // A callback may queue further outcomes, hence the loop; swapping the list out first keeps the
    // iteration valid while they are added.
    while (!Outcomes().empty()) {
        std::vector<std::function<void()>> now;
        now.swap(Outcomes());
        for (auto& tell : now) tell();
    }
}

}  // namespace detail

void WakeSenders() {
    detail::RunLater after;
    std::lock_guard lock(detail::HandoffMutex());
    for (std::condition_variable* wake : detail::Cancellables()) wake->notify_one();
    // a copy: a withdrawn offer leaves the list
    const std::vector<detail::Unwaited*> unwaited = detail::Unwaiteds();
    for (detail::Unwaited* offer : unwaited) offer->CancelIfDue();
}

}  // namespace kelposmgr
