#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/spool.hpp"
#include "records/outbox.hpp"

// Job results that could not be delivered wait here, on disk, until the cloud has them: sent
// oldest first, each as it was built, and removed only once delivered. One sender at a time.
namespace kelposmgr::manageractions {

using tavrikdevice::OutboxResult;

inline constexpr size_t kOutboxMaxResults = 500;
inline constexpr size_t kOutboxMaxBytes = 2u << 20;
// The retries' back-off: from 5 s, doubled per failure, at most the cap (a setting).
inline constexpr clock::Duration kOutboxRetryBase{5000};

// What became of one attempt to deliver.
enum class Delivery {
    Delivered,
    Refused,      // the cloud answered and will not take it: sending it again cannot help
    Undelivered,  // no answer, or one that asks to come back later
};

class Outbox {
  public:
    struct Senders {
        std::function<Delivery(const OutboxResult&)> report;
        std::function<Delivery(const OutboxResult&)> publish;
    };

    explicit Outbox(std::string dir, size_t max_results = kOutboxMaxResults,
                    size_t max_bytes = kOutboxMaxBytes);

    // Stores a result that still owes its report or its publication (or both).
    void Keep(const OutboxResult& result);
    // Sends what waits, oldest first, until a delivery fails; true when nothing waits.
    bool Deliver(const Senders& senders);
    // The cloud answered: deliver now.
    void Nudge();
    // The sender: delivers what waits after each Nudge and, while results wait, on a back-off
    // with full jitter (from kOutboxRetryBase up to cap), the first one counted from the start.
    // Until Stop.
    void Run(const Senders& senders, clock::Duration cap);
    void Stop();

  private:
    files::Spool spool_;
    std::mutex deliver_mutex_;  // one delivery at a time: a result is never sent twice at once
    std::mutex mutex_;
    std::condition_variable wake_;
    bool nudged_ = false;
    bool kept_ = false;
    bool stopped_ = false;
};

}  // namespace kelposmgr::manageractions
