// The pacing of the pet window's `pointer` events: where the pointer is in
// the pet window, at most one event per 16 ms with the newest position sent
// on the trailing edge, one null when the pointer leaves and nothing while it
// stays outside. The shell feeds it pointer moves; it knows no platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/loop.h"

namespace tomlet::bridge {

// A position in points, in the same global coordinates as the frame: x grows
// to the right, y downward.
struct PointerPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerPoint&, const PointerPoint&) = default;
};

// The pet window's frame in points: top-left corner and size.
struct PointerFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The pointer inside the pet window (from its top-left corner), or none when
// it is outside.
using PointerPayload = std::optional<PointerPoint>;

// The payload as the event carries it: "[x,y]" or "null".
std::string pointerPayloadJson(const PointerPayload& payload);

class PointerPace {
 public:
  // Two sends closer than this are too close: a later move waits for the flush.
  static constexpr std::int64_t kMinGapNs = 16'000'000;

  struct Ports {
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    // Monotonic nanoseconds.
    std::function<std::int64_t()> nowNs;
    std::function<void(const PointerPayload&)> send;
  };

  explicit PointerPace(Ports ports);
  // Drops a pending position and cancels its flush.
  ~PointerPace();
  PointerPace(const PointerPace&) = delete;
  PointerPace& operator=(const PointerPace&) = delete;

  // Handles one pointer move. A forced move is sent (or made pending) even
  // when the pointer stays outside; it tells a new watch the current state.
  void move(PointerPoint pointer, PointerFrame frame, bool forced);

 private:
  void flush();

  Ports ports_;
  std::optional<PointerPayload> pending_;
  std::optional<std::int64_t> lastSentNs_;
  // Set while a flush is scheduled.
  base::Cancel cancelFlush_;
  bool wasInside_ = false;
};

}  // namespace tomlet::bridge
