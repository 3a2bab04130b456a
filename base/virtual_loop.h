// A loop for tests whose time moves only when told: advance(ms) fires the due
// timers in time order (ties in the order they were set) and drains the
// microtask queue before the first and after every timer, so timing rules are
// tested exactly and instantly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/loop.h"

namespace tomlet::base {

class VirtualLoop {
 public:
  static constexpr std::int64_t kDefaultWallClockMs = 1'767'225'600'000;  // 2026-01-01T00:00Z

  explicit VirtualLoop(std::int64_t wallClockMs = kDefaultWallClockMs);
  // Destroys the coroutines still waiting on promises that will never settle.
  ~VirtualLoop();
  VirtualLoop(const VirtualLoop&) = delete;
  VirtualLoop& operator=(const VirtualLoop&) = delete;

  LoopPorts ports() const;

  void advance(std::int64_t ms);
  // Drains the microtask queue without moving time.
  void settle();
  // Moves the wall clock alone, as when the system clock is set.
  void setToday(std::int64_t wallClockMs);

  std::int64_t now() const;
  std::int64_t today() const;
  std::size_t pendingTimers() const;

 private:
  struct Timers;
  std::shared_ptr<Timers> timers_;
};

}  // namespace tomlet::base
