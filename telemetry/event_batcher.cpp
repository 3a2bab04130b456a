/*
 * Queues checked usage events and sends them in timed batches through the send port. add checks an
 * event against a fixed table of names and details, appends it and arms a single timer through the
 * after port; when the timer fires, flush takes the whole queue as one batch. A batch the service
 * could not reach is put back in front of newer events, trimmed to the newest kQueueLimit, and the
 * timer is armed again; other refusals go to the refused port, except unauthorized, which is
 * dropped quietly. Core is shared by the batcher, the timer callback through a weak pointer and
 * any flush in flight; its closed flag and drop generation tell a late flush that its batch is no
 * longer wanted.
 */
#include "telemetry/event_batcher.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace tomlet::telemetry {

using base::Promise;
using voice::UsageEvent;

namespace {

struct EventKind {
  std::string_view name;
  std::vector<std::string_view> details;  // empty: the name takes no detail
};

// A function-local static, built once on first use.
const std::array<EventKind, 9>& eventKinds() {
  static const std::array<EventKind, 9> kinds{{
      {"app_started", {}},
      {"nudge_shown", {}},
      {"nudge_engaged", {}},
      {"nudge_timed_out", {}},
      {"pet_called", {}},
      {"talk_started", {"key", "button"}},
      {"nudge_put_off", {"not_now", "later"}},
      {"signed_in", {"code", "google", "apple"}},
      {"setting_changed",
       {"snooze_on", "snooze_off", "quiet_on", "quiet_off", "login_on", "login_off"}},
  }};
  return kinds;
}

}  // namespace

bool isUsageEvent(const UsageEvent& event) {
  for (const auto& kind : eventKinds()) {
    if (kind.name != event.name) continue;
    // e.g. app_started passes only without a detail, talk_started only with key or button, and an
    // unknown name falls through to false.
    if (kind.details.empty()) return !event.detail;
    return event.detail &&
           std::find(kind.details.begin(), kind.details.end(), *event.detail) != kind.details.end();
  }
  return false;
}

struct EventBatcher::Core {
  Ports ports;
  std::vector<UsageEvent> queue;
  bool armed = false;
  base::Cancel cancelFlush;
  std::uint64_t dropGeneration = 0;
  bool closed = false;
};

namespace {

using Core = EventBatcher::Core;
using CorePtr = std::shared_ptr<Core>;

Promise<void> flush(CorePtr core);

void queueAndArm(const CorePtr& core, std::vector<UsageEvent> inFront) {
  if (!inFront.empty()) {
    // Retried events go first so the service still gets them oldest first, ahead of events added
    // during the failed send.
    inFront.insert(inFront.end(), std::make_move_iterator(core->queue.begin()),
                   std::make_move_iterator(core->queue.end()));
    core->queue = std::move(inFront);
  }
  // Trimming drops from the front, so the oldest go: 30 retried plus 25 new make 55, and the first
  // 5 retried events are lost.
  if (core->queue.size() > EventBatcher::kQueueLimit) {
    core->queue.erase(core->queue.begin(),
                      core->queue.end() - static_cast<std::ptrdiff_t>(EventBatcher::kQueueLimit));
  }
  // At most one timer is pending; later adds join the batch it will flush.
  if (core->armed || core->queue.empty()) return;
  core->armed = true;
  // The timer holds only a weak pointer, so a pending timer does not keep Core alive after the
  // batcher is destroyed.
  std::weak_ptr<Core> weak = core;
  core->cancelFlush = core->ports.after(EventBatcher::kFlushDelayMs, [weak] {
    auto core = weak.lock();
    if (!core || core->closed) return;
    auto flushing = flush(core);
    (void)flushing;
  });
}

Promise<void> flush(CorePtr core) {
  // Disarming first lets an add made during the send arm a fresh timer for the events queued after
  // this batch.
  core->armed = false;
  core->cancelFlush = nullptr;
  std::vector<UsageEvent> batch = std::exchange(core->queue, {});
  if (batch.empty()) co_return;
  // A drop during the send raises dropGeneration, so the comparisons below keep a forgotten batch
  // from coming back.
  const std::uint64_t generation = core->dropGeneration;
  voice::ApiResult<voice::NoValue> result;
  try {
    auto sending = core->ports.send(batch);
    result = co_await sending;
  } catch (...) {
    // `send` answers, it does not throw: keep the events as if the service
    // was out of reach, and let the error reach the window's hooks.
    if (!core->closed && generation == core->dropGeneration) queueAndArm(core, std::move(batch));
    throw;
  }
  // Once the batcher is gone a failed batch is simply discarded.
  if (core->closed || result.ok) co_return;
  const std::string& code = result.failure.code;
  if (code == voice::kUnreachableCode) {
    if (generation == core->dropGeneration) queueAndArm(core, std::move(batch));
  } else if (code != voice::kUnauthorized) {
    core->ports.refused(code);
  }
}

}  // namespace

EventBatcher::EventBatcher(Ports ports) : core_(std::make_shared<Core>()) {
  // Ports are checked once here because flush and queueAndArm call them without checking.
  if (!ports.after || !ports.send || !ports.refused) {
    throw std::invalid_argument("EventBatcher needs after, send and refused");
  }
  core_->ports = std::move(ports);
}

EventBatcher::~EventBatcher() {
  core_->closed = true;
  // The cancel function is taken out before it is called, so it runs at most once.
  if (core_->cancelFlush) std::exchange(core_->cancelFlush, nullptr)();
}

void EventBatcher::add(UsageEvent event) {
  // A refused event throws and is never queued; the message names the event and its detail.
  if (!isUsageEvent(event)) {
    throw std::invalid_argument("not a usage event: " + event.name +
                                (event.detail ? " " + *event.detail : std::string()));
  }
  core_->queue.push_back(std::move(event));
  queueAndArm(core_, {});
}

void EventBatcher::drop() {
  // A pending timer is not cancelled; it fires with an empty queue and flush returns at once.
  ++core_->dropGeneration;
  core_->queue.clear();
}

}  // namespace tomlet::telemetry
