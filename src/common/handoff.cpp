/*
 * Keeps the process-wide lists through which the queues wake waiting threads: selects in progress,
 * and senders whose wait can be cancelled. The lists borrow pointers to objects on the waiting
 * threads' stacks, so each entry must be removed before its owner returns.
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

}  // namespace detail

void WakeSenders() {
    // With the lock held, no sender can be between testing its condition and starting to wait, so
    // the notification is not missed.
    std::lock_guard lock(detail::HandoffMutex());
    for (std::condition_variable* wake : detail::Cancellables()) wake->notify_one();
}

}  // namespace kelposmgr
