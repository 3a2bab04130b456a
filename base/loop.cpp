/*
 * Wraps a loop timer in a promise, dropping the timer's cancel handle.
 */
#include "base/loop.h"

namespace tomlet::base {

Promise<void> sleep(const LoopPorts& loop, std::int64_t ms) {
  Promise<void> done;
  loop.after(ms, [done] { done.resolve(); });
  return done;
}

}  // namespace tomlet::base
