#include "actions/outbox.hpp"

#include <chrono>

#include "common/jitter.hpp"
#include "common/output.hpp"

namespace kelposmgr::manageractions {

Outbox::Outbox(std::string dir, size_t max_results, size_t max_bytes)
    : spool_(std::move(dir), max_results, max_bytes) {}

void Outbox::Keep(const OutboxResult& result) {
    auto text = json::Marshal(result);
    if (!text) {
        Print("Error: Outbox: cannot keep the result of '{}': {}\n", result.Key,
              text.error().message());
        return;
    }
    auto dropped = spool_.Put(*text);
    if (!dropped) {
        Print("Error: Outbox: cannot keep the result of '{}': {}\n", result.Key,
              dropped.error().message());
        return;
    }
    Print("Info: Outbox: kept the result of '{}' until the cloud answers\n", result.Key);
    for (const auto& entry : *dropped) {
        OutboxResult old;
        const bool read = !json::Unmarshal(entry.data, old);
        Print("Error: Outbox: full, dropped the result of '{}'\n", read ? old.Key : entry.name);
    }
    {
        std::lock_guard lock(mutex_);
        kept_ = true;
    }
    wake_.notify_all();
}

bool Outbox::Deliver(const Senders& senders) {
    std::lock_guard one(deliver_mutex_);
    std::vector<std::string> unreadable;
    auto entries = spool_.List(&unreadable);
    for (const auto& reason : unreadable) Print("Error: Outbox: dropped {}\n", reason);
    for (const auto& entry : entries) {
        OutboxResult result;
        if (Error err = json::Unmarshal(entry.data, result);
            err || result.Version != tavrikdevice::kOutboxVersion) {
            Print("Error: Outbox: dropped {}: {}\n", entry.name,
                  err ? err.message() : "unknown version " + std::to_string(result.Version));
            BestEffort(spool_.Remove(entry.name), "a file left is dropped again at the next pass");
            continue;
        }
        if (result.Report) {
            const Delivery delivery = senders.report(result);
            if (delivery == Delivery::Undelivered) return false;
            result.Report = false;
            if (result.Publish) {
                // only the publication is owed from now on, even after a restart
                auto text = json::Marshal(result);
                if (text) {
                    BestEffort(spool_.Replace(entry.name, *text),
                               "the result stays kept whole: its report goes again, not lost");
                }
            }
        }
        if (result.Publish && senders.publish(result) == Delivery::Undelivered) return false;
        if (Error err = spool_.Remove(entry.name)) {
            Print("Error: Outbox: {}\n", err.message());
            return false;
        }
        Print("Info: Outbox: delivered the result of '{}'\n", result.Key);
    }
    return true;
}

void Outbox::Nudge() {
    {
        std::lock_guard lock(mutex_);
        nudged_ = true;
    }
    wake_.notify_all();
}

void Outbox::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void Outbox::Run(const Senders& senders, clock::Duration cap) {
    using Steady = std::chrono::steady_clock;
    // results kept before a restart go after the start-up report, whose answer nudges
    bool waiting = true;
    bool deliver = false;
    int attempt = 0;
    Steady::time_point deadline =
        Steady::now() + jitter::Full(jitter::Ceiling(kOutboxRetryBase, cap, attempt));
    for (;;) {
        if (waiting && deliver) {
            if (Deliver(senders)) {
                waiting = false;
                attempt = 0;
            } else {
                deadline = Steady::now() +
                           jitter::Full(jitter::Ceiling(kOutboxRetryBase, cap, attempt));
                if (attempt < 30) ++attempt;
            }
        }
        std::unique_lock lock(mutex_);
        auto ready = [this] { return nudged_ || kept_ || stopped_; };
        bool timed_out = false;
        if (waiting) {
            timed_out = !wake_.wait_until(lock, deadline, ready);
        } else {
            wake_.wait(lock, ready);
        }
        if (stopped_) return;
        deliver = timed_out || nudged_;
        if (nudged_) attempt = 0;
        if (kept_ && !waiting) {
            // a result just failed to go: wait a back-off before the next try
            waiting = true;
            deadline =
                Steady::now() + jitter::Full(jitter::Ceiling(kOutboxRetryBase, cap, attempt));
        }
        nudged_ = kept_ = false;
    }
}

}  // namespace kelposmgr::manageractions
