/*
 * Runs test time by hand: one shared Timers record holds the virtual clock, the wall-clock offset
 * and the ordered timer map. The ports handed out keep only weak references to it, so once the
 * loop is gone, new timers never run, cancels do nothing and both clocks read 0. advance pops due
 * timers in key order and sets now to each one's due time before running it.
 */
#include "base/virtual_loop.h"

#include <algorithm>

namespace tomlet::base {

// now is virtual milliseconds from 0; today is now plus wallOffset; nextId breaks ties between
// timers due at the same time.
struct VirtualLoop::Timers {
  std::int64_t now = 0;
  std::int64_t wallOffset = 0;
  std::uint64_t nextId = 0;
  // Keyed by (due time, order of setting).
  std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> due;
};

VirtualLoop::VirtualLoop(std::int64_t wallClockMs) : timers_(std::make_shared<Timers>()) {
  timers_->wallOffset = wallClockMs;
}

VirtualLoop::~VirtualLoop() {
  settle();
  timers_->due.clear();
  detail::SuspendedFrames::destroyAll();
  Microtasks::drain();
}

LoopPorts VirtualLoop::ports() const {
  std::weak_ptr<Timers> weak = timers_;
  LoopPorts ports;
  ports.after = [weak](std::int64_t ms, std::function<void()> task) -> Cancel {
    auto timers = weak.lock();
    if (!timers) return [] {};
    // A negative delay counts as 0, so such a task runs on the next advance, even advance(0).
    const auto key = std::make_pair(timers->now + std::max<std::int64_t>(ms, 0), timers->nextId++);
    timers->due.emplace(key, inCurrentRealm(std::move(task)));
    // The cancel erases by exact key, so calling it after the task ran or the loop died is
    // harmless.
    return [weak, key] {
      if (auto alive = weak.lock()) alive->due.erase(key);
    };
  };
  ports.now = [weak] {
    auto timers = weak.lock();
    return timers ? timers->now : 0;
  };
  ports.today = [weak] {
    auto timers = weak.lock();
    return timers ? timers->now + timers->wallOffset : 0;
  };
  return ports;
}

void VirtualLoop::advance(std::int64_t ms) {
  const std::int64_t until = timers_->now + ms;
  settle();
  while (!timers_->due.empty() && timers_->due.begin()->first.first <= until) {
    auto next = timers_->due.begin();
    timers_->now = next->first.first;
    // The task is moved out and erased before it runs, so it may set or cancel timers without
    // invalidating the iterator.
    auto task = std::move(next->second);
    timers_->due.erase(next);
    task();
    settle();
  }
  timers_->now = until;
}

void VirtualLoop::settle() { Microtasks::drain(); }

void VirtualLoop::setToday(std::int64_t wallClockMs) {
  // now stays put; for example, now 500 and wall clock 1000 give offset 500.
  timers_->wallOffset = wallClockMs - timers_->now;
}

std::int64_t VirtualLoop::now() const { return timers_->now; }
std::int64_t VirtualLoop::today() const { return timers_->now + timers_->wallOffset; }
std::size_t VirtualLoop::pendingTimers() const { return timers_->due.size(); }

}  // namespace tomlet::base
