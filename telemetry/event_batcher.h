// Usage events of the pet window, sent to the service in batches: each event
// waits at most 60 s, at most the newest 50 are kept, a batch the service
// could not be reached for goes out again in front of the next one, and
// `drop` forgets everything queued for a learner who is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/loop.h"
#include "base/promise.h"
#include "voice/wire_records.h"

namespace tomlet::telemetry {

// Whether the event has a known name and a detail exactly when its name takes
// one, from that name's list of words.
bool isUsageEvent(const voice::UsageEvent& event);

class EventBatcher {
 public:
  static constexpr std::int64_t kFlushDelayMs = 60'000;
  static constexpr std::size_t kQueueLimit = 50;

  struct Ports {
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    // Sends one batch, oldest event first.
    std::function<base::Promise<voice::ApiResult<voice::NoValue>>(
        std::vector<voice::UsageEvent> events)>
        send;
    // The service refused a batch for a reason other than `unreachable` and
    // `unauthorized`.
    std::function<void(std::string_view code)> refused;
  };

  // Throws std::invalid_argument when a port is missing.
  explicit EventBatcher(Ports ports);
  // Cancels the flush; what is queued is lost, as at the end of the program.
  ~EventBatcher();
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  // Throws std::invalid_argument for an event that isUsageEvent refuses.
  void add(voice::UsageEvent event);
  // Forgets the queued events and any batch in flight that would come back
  // for a retry.
  void drop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::telemetry
