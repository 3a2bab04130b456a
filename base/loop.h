// The loop ports every module receives instead of reaching for clocks and
// timers: one-shot timers, the monotonic clock and the wall clock, all in
// milliseconds. The Qt loop provides them in the app, VirtualLoop in tests.
#pragma once

#include <cstdint>
#include <functional>

#include "base/promise.h"

namespace tomlet::base {

using Cancel = std::function<void()>;

struct LoopPorts {
  // Runs `task` once after `ms` milliseconds; the answer cancels it.
  std::function<Cancel(std::int64_t ms, std::function<void()> task)> after;
  // Monotonic milliseconds.
  std::function<std::int64_t()> now;
  // Wall-clock milliseconds since the Unix epoch.
  std::function<std::int64_t()> today;
};

// A promise fulfilled after `ms` milliseconds.
Promise<void> sleep(const LoopPorts& loop, std::int64_t ms);

}  // namespace tomlet::base
