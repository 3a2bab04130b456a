/*
 * Throttles pointer events. `move` turns the global pointer position into one relative to the
 * frame. It sends at once when nothing is pending and the last send is at least kMinGapNs old.
 * Otherwise it keeps the newest payload and schedules one flush through the `after` port. `move`
 * and `flush` share the pending payload, the last send time and the cancel handle. The destructor
 * cancels a scheduled flush, whose task captures `this`.
 */
#include "bridge/pointer_pace.h"

#include <nlohmann/json.hpp>

namespace tomlet::bridge {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

std::string pointerPayloadJson(const PointerPayload& payload) {
  if (!payload) return "null";
  return nlohmann::json::array({payload->x, payload->y}).dump();
}

PointerPace::PointerPace(Ports ports) : ports_(std::move(ports)) {}

PointerPace::~PointerPace() {
  if (cancelFlush_) cancelFlush_();
}

void PointerPace::move(PointerPoint pointer, PointerFrame frame, bool forced) {
  const double x = pointer.x - frame.x;
  const double y = pointer.y - frame.y;
  const bool inside = x >= 0 && x < frame.width && y >= 0 && y < frame.height;
  const bool previous = wasInside_;
  wasInside_ = inside;
  // Once the null for leaving went out, moves outside cost nothing more.
  if (!forced && !inside && !previous) return;

  const PointerPayload payload = inside ? PointerPayload(PointerPoint{x, y}) : std::nullopt;
  const std::int64_t now = ports_.nowNs();
  if (!pending_ && (!lastSentNs_ || now - *lastSentNs_ >= kMinGapNs)) {
    lastSentNs_ = now;
    ports_.send(payload);
    return;
  }
  // The payload sits inside a second optional, so a pending leave (a null payload) still counts as
  // pending.
  pending_ = payload;
  // A flush is already scheduled and will send this newer payload instead of the older one.
  if (cancelFlush_) return;
  std::int64_t delayNs = kMinGapNs;
  // Example: last send at 100 ms and now 109.5 ms gives 6.5 ms left, which rounds up to a 7 ms
  // timer.
  if (lastSentNs_) delayNs = std::max<std::int64_t>(0, kMinGapNs - (now - *lastSentNs_));
  // Timers count whole milliseconds: rounding up never sends too soon.
  const std::int64_t delayMs = (delayNs + kNsPerMs - 1) / kNsPerMs;
  cancelFlush_ = ports_.after(delayMs, [this] { flush(); });
}

void PointerPace::flush() {
  // The timer has fired, so the handle is cleared first and a later move can schedule a new flush.
  cancelFlush_ = nullptr;
  if (!pending_) return;
  const PointerPayload payload = *pending_;
  pending_.reset();
  lastSentNs_ = ports_.nowNs();
  ports_.send(payload);
}

}  // namespace tomlet::bridge
