/*
 * Keeps one microtask queue per thread, with the realm that is current. Each task records the
 * realm current when it was queued. drain runs the tasks in order under their realms, then reports
 * the watched rejections that are still unhandled. It repeats while that reporting queued more
 * work. Exceptions escaping any task go to that realm's hook, or to standard error when there is
 * no realm.
 */
#include "base/microtasks.h"

#include <cstdio>
#include <deque>
#include <vector>

namespace tomlet::base {

namespace {

struct Queued {
  std::function<void()> task;
  std::shared_ptr<Realm> realm;
};

struct QueueState {
  std::deque<Queued> tasks;
  std::vector<std::shared_ptr<RejectionWatch>> rejections;
  std::function<void()> wakeup;
  std::shared_ptr<Realm> current;
  // Set while drain runs. It makes a nested drain return at once and stops wakeups, because the
  // running drain will reach the new work anyway.
  bool draining = false;
};

QueueState& state() {
  // One queue per thread; logic runs only on the main thread, so a single queue is in use.
  thread_local QueueState queue;
  return queue;
}

void wake() {
  auto& queue = state();
  if (!queue.draining && queue.wakeup) queue.wakeup();
}

void runInRealm(const std::shared_ptr<Realm>& realm, const std::function<void()>& task) {
  // A task of a closed realm is dropped without running or reporting.
  if (realm && realm->closed()) return;
  RealmScope scope(realm);
  try {
    task();
  } catch (...) {
    const Error error = Error::fromException(std::current_exception());
    if (realm) {
      realm->unhandled(error);
    } else {
      // Without a realm, a temporary Realm that has no hook prints the error to standard error.
      Realm().unhandled(error);
    }
  }
}

}  // namespace

void Realm::unhandled(const Error& error) const {
  if (onUnhandled) {
    try {
      onUnhandled(error);
      return;
    } catch (...) {
      // A failing hook must not take the loop down; fall through to the console.
    }
  }
  // The name goes through errorType, so the printed type is either a short plain name or
  // "Unknown".
  std::fprintf(stderr, "unhandled %s: %s\n", errorType(error).c_str(), error.message().c_str());
}

std::shared_ptr<Realm> currentRealm() { return state().current; }

// The previous realm is moved aside and restored by the destructor, so nested scopes unwind in
// order.
RealmScope::RealmScope(std::shared_ptr<Realm> realm) : previous_(std::move(state().current)) {
  state().current = std::move(realm);
}

RealmScope::~RealmScope() { state().current = std::move(previous_); }

std::function<void()> inCurrentRealm(std::function<void()> task) {
  return [realm = currentRealm(), task = std::move(task)] { runInRealm(realm, task); };
}

void Microtasks::queue(std::function<void()> task) {
  auto& queue = state();
  // Only the task list decides the wakeup here. Once tasks are waiting, a wakeup is already
  // pending, so a burst of queueing asks for a single drain.
  const bool wasIdle = queue.tasks.empty();
  queue.tasks.push_back({std::move(task), queue.current});
  if (wasIdle) wake();
}

void Microtasks::drain() {
  auto& queue = state();
  if (queue.draining) return;
  queue.draining = true;
  for (;;) {
    while (!queue.tasks.empty()) {
      Queued next = std::move(queue.tasks.front());
      queue.tasks.pop_front();
      runInRealm(next.realm, next.task);
    }
    if (queue.rejections.empty()) break;
    // The list is taken out first, so rejections watched while reporting land in a fresh list for
    // the next round of the outer loop.
    auto rejections = std::move(queue.rejections);
    queue.rejections.clear();
    for (const auto& rejection : rejections) {
      // A handler attached after the rejection, but before this point, makes it handled, so it is
      // not reported.
      if (rejection->handled()) continue;
      if (rejection->realm() && rejection->realm()->closed()) continue;
      // The hook may queue more work; the outer loop drains it.
      const auto& realm = rejection->realm();
      runInRealm(realm, [&] {
        if (realm) {
          realm->unhandled(rejection->rejection());
        } else {
          Realm().unhandled(rejection->rejection());
        }
      });
    }
  }
  queue.draining = false;
}

bool Microtasks::idle() {
  const auto& queue = state();
  return queue.tasks.empty() && queue.rejections.empty();
}

void Microtasks::setWakeup(std::function<void()> wakeup) { state().wakeup = std::move(wakeup); }

void Microtasks::watch(std::shared_ptr<RejectionWatch> rejection) {
  auto& queue = state();
  // Pending tasks or rejections already imply a requested wakeup, so a new one is asked for only
  // when both are empty.
  const bool wasIdle = queue.tasks.empty() && queue.rejections.empty();
  queue.rejections.push_back(std::move(rejection));
  if (wasIdle) wake();
}

}  // namespace tomlet::base
