// Waiting in tests that run on the app's Qt event loop: the loop (and with it
// the microtask queue) runs until a promise settles or a condition holds, or
// until a deadline passes, so a broken wait fails the test instead of hanging it.
//
// These loop on processEvents instead of QEventLoop::exec + quit: any event
// sent at top level (even the ChildAdded of a new QObject with a parent)
// drains the microtask queue, so a promise can settle, and a quit() be spent,
// before exec() starts, which would then wait for the deadline.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>

#include "base/microtasks.h"
#include "base/promise.h"

namespace tomlet::support {

inline constexpr int kWaitMs = 5000;

// Runs the loop until `done` holds or `timeoutMs` pass; answers `done()`.
inline bool runUntil(const std::function<bool()>& done, int timeoutMs) {
  constexpr int kPollMs = 5;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  deadline.start(timeoutMs);
  // Wakes the loop now and then: a condition may turn true without an event.
  QTimer poll;
  poll.start(kPollMs);
  while (!done() && deadline.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents);
  base::Microtasks::drain();
  return done();
}

// Answers whether `promise` settled within `timeoutMs`. Waiting counts as
// handling a rejection.
template <class T>
bool waitFor(const base::Promise<T>& promise, int timeoutMs = kWaitMs) {
  promise.onSettled([](const base::Promise<T>&) {});
  return runUntil([&promise] { return promise.settled(); }, timeoutMs);
}

// Answers whether `condition` held within `timeoutMs`.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  return runUntil(condition, timeoutMs);
}

// Runs the loop for `ms` milliseconds: for checking that something does not happen.
inline void runFor(int ms) {
  runUntil([] { return false; }, ms);
}

}  // namespace tomlet::support
