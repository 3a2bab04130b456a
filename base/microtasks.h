// The microtask queue and the realm of each window.
// Promise continuations never run inside the call that settles a promise: they
// are queued here, and the event loop drains the queue after every task, before
// it runs the next one. A realm is the window whose code is running; work
// queued or scheduled by a window runs in that window's realm, so its error
// hooks receive what escapes it.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace tomlet::base {

class Realm {
 public:
  // Receives rejections nobody awaited and exceptions that escaped a task.
  std::function<void(const Error&)> onUnhandled;

  // Routes an escaped error to the hook, or to standard error without one.
  void unhandled(const Error& error) const;

  // The window's page is gone (reloaded or destroyed): from now on nothing
  // queued, scheduled or wrapped in this realm runs, and nothing is reported,
  // so no callback reaches the objects of a page that no longer exists.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
};

// The realm of the code running now (null outside any window).
std::shared_ptr<Realm> currentRealm();

// Makes `realm` current for the lifetime of the scope.
class RealmScope {
 public:
  explicit RealmScope(std::shared_ptr<Realm> realm);
  ~RealmScope();
  RealmScope(const RealmScope&) = delete;
  RealmScope& operator=(const RealmScope&) = delete;

 private:
  std::shared_ptr<Realm> previous_;
};

// Wraps a task so that it runs in the realm current now, with any exception
// it throws sent to that realm's hook instead of up the stack.
std::function<void()> inCurrentRealm(std::function<void()> task);

// A rejected promise that may turn out unhandled; see Microtasks::watch.
class RejectionWatch {
 public:
  virtual ~RejectionWatch() = default;
  virtual bool handled() const = 0;
  virtual const Error& rejection() const = 0;
  virtual const std::shared_ptr<Realm>& realm() const = 0;
};

// The queue of this thread. Only the main thread runs logic.
class Microtasks {
 public:
  // Queues `task` to run in the current realm.
  static void queue(std::function<void()> task);
  // Runs queued tasks until none is left, then hands every watched rejection
  // that still has no handler to its realm's hook, once.
  static void drain();
  static bool idle();
  // Called when work arrives while the queue is idle: the loop schedules a drain.
  static void setWakeup(std::function<void()> wakeup);
  // A promise was rejected while nothing waited on it.
  static void watch(std::shared_ptr<RejectionWatch> rejection);
};

}  // namespace tomlet::base
