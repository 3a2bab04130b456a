/*
 * Checks the promise and coroutine layer on a virtual loop. Continuations and callbacks run from
 * the microtask queue, never inside resolve or reject; settle drains that queue, and advance also
 * fires due timers. Each test runs in realm_, whose unhandled hook logs error names, so tests can
 * assert which rejections were reported. Other realms show where escaped errors go and what
 * closing a realm stops.
 */
#include "base/promise.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/abort.h"
#include "base/virtual_loop.h"

namespace tomlet::base {
namespace {

class PromiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    realm_->onUnhandled = [this](const Error& error) { unhandled_.push_back(error.name()); };
  }
  std::shared_ptr<Realm> realm_ = std::make_shared<Realm>();
  RealmScope scope_{realm_};
  VirtualLoop loop_;
  std::vector<std::string> unhandled_;
  std::vector<std::string> log_;
};

// Logs on both sides of the await to show when the body runs relative to resolve and settle.
Promise<int> addOne(Promise<int> input, std::vector<std::string>* log) {
  log->push_back("before await");
  int value = co_await input;
  log->push_back("after await");
  co_return value + 1;
}

// The body runs up to its first await during the call. resolve(41) only queues the resumption, and
// settle then gives 41 + 1 = 42.
TEST_F(PromiseTest, ContinuationsNeverRunInsideTheSettlingCall) {
  Promise<int> input;
  Promise<int> result = addOne(input, &log_);
  EXPECT_EQ(log_, std::vector<std::string>{"before await"});  // eager start
  input.resolve(41);
  EXPECT_EQ(log_.size(), 1u) << "resumed inside resolve()";
  loop_.settle();
  EXPECT_EQ(log_.back(), "after await");
  ASSERT_TRUE(result.settled());
  EXPECT_EQ(result.value(), 42);
}

// Even an input that is already resolved resumes only from the queue.
TEST_F(PromiseTest, AwaitingASettledPromiseResumesFromTheQueue) {
  Promise<int> result = addOne(Promise<int>::resolved(1), &log_);
  EXPECT_FALSE(result.settled());
  EXPECT_EQ(log_.size(), 1u);
  loop_.settle();
  EXPECT_EQ(result.value(), 2);
}

// The second resolve is ignored, and a callback attached after settling still runs, after a and b.
TEST_F(PromiseTest, CallbacksRunInTheOrderTheyWereAttached) {
  Promise<void> p;
  p.onSettled([&](auto&) { log_.push_back("a"); });
  p.onSettled([&](auto&) { log_.push_back("b"); });
  p.resolve();
  p.resolve();  // a second settling is ignored
  p.onSettled([&](auto&) { log_.push_back("c"); });
  loop_.settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
}

Promise<int> failing(Promise<void> gate) {
  co_await gate;
  throw namedError("Boom");
}

Promise<std::string> catching(Promise<int> inner) {
  try {
    co_await inner;
    co_return "no error";
  } catch (const Error& error) {
    // Two frames are expected below: one for the throw in failing and one for the await in
    // catching.
    co_return error.name() + " with " + std::to_string(error.frames().size()) + " frames";
  }
}

TEST_F(PromiseTest, RejectionsPropagateThroughAwaitsWithARaiseFramePerSite) {
  Promise<void> gate;
  auto result = catching(failing(gate));
  gate.resolve();
  loop_.settle();
  EXPECT_EQ(result.value(), "Boom with 2 frames");
  EXPECT_TRUE(unhandled_.empty());
}

// The lost rejection is reported once, even as more time passes. A handler attached in the same
// task as a rejection keeps that rejection from being reported.
TEST_F(PromiseTest, ARejectionNobodyAwaitsReachesTheHookExactlyOnce) {
  Promise<int> lost = failing(Promise<void>::resolved());
  loop_.settle();
  loop_.advance(1000);
  EXPECT_EQ(unhandled_, std::vector<std::string>{"Boom"});

  Promise<int> awaited;
  awaited.reject(namedError("Caught"));
  awaited.onSettled([](const Promise<int>&) {});  // handled in the same task
  loop_.settle();
  EXPECT_EQ(unhandled_.size(), 1u);
}

// The timer was armed while other was current, so its escaped exception goes to other, not to
// realm_.
TEST_F(PromiseTest, AnExceptionEscapingATaskReachesTheRealmOfItsTimer) {
  auto other = std::make_shared<Realm>();
  std::vector<std::string> otherLog;
  other->onUnhandled = [&](const Error& error) { otherLog.push_back(error.message()); };
  {
    RealmScope inOther(other);
    loop_.ports().after(10, [] { throw std::runtime_error("from a timer"); });
  }
  loop_.advance(10);
  EXPECT_EQ(otherLog, std::vector<std::string>{"from a timer"});
  EXPECT_TRUE(unhandled_.empty());
}

// Once page closes, work registered under it does nothing and reports nothing, even when pending
// resolves and the callback is called directly.
TEST_F(PromiseTest, NothingOfAClosedRealmRunsOrIsReported) {
  auto page = std::make_shared<Realm>();
  std::vector<std::string> reported;
  page->onUnhandled = [&](const Error& error) { reported.push_back(error.name()); };
  Promise<int> pending;
  std::function<void()> callback;
  Promise<int> lost;
  {
    RealmScope inPage(page);
    pending.onSettled([this](const Promise<int>&) { log_.push_back("continuation"); });
    loop_.ports().after(10, [this] { log_.push_back("timer"); });
    callback = inCurrentRealm([this] { log_.push_back("callback"); });
    lost = failing(Promise<void>::resolved());
    Microtasks::queue([this] { log_.push_back("queued"); });
  }
  page->close();
  pending.resolve(1);
  callback();
  loop_.advance(10);
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_TRUE(reported.empty());

  // Other realms go on as before.
  loop_.ports().after(1, [this] { log_.push_back("other timer"); });
  loop_.advance(1);
  EXPECT_EQ(log_, std::vector<std::string>{"other timer"});
}

// Timers with equal due times fire in arming order. The microtask queued by t10 drains before t10b
// runs, and the cancelled timer never fires.
TEST_F(PromiseTest, TimersFireInTimeOrderWithMicrotasksDrainedBetween) {
  auto ports = loop_.ports();
  Promise<void> first;
  ports.after(20, [&] { log_.push_back("t20"); });
  ports.after(10, [&] {
    log_.push_back("t10");
    first.resolve();
  });
  ports.after(10, [&] { log_.push_back("t10b"); });
  first.onSettled([&](auto&) { log_.push_back("micro after t10"); });
  auto cancel = ports.after(15, [&] { log_.push_back("cancelled"); });
  cancel();
  loop_.advance(19);
  EXPECT_EQ(loop_.now(), 19);
  loop_.advance(1);
  EXPECT_EQ(log_, (std::vector<std::string>{"t10", "micro after t10", "t10b", "t20"}));
}

// allSettled waits for the 50 ms sleep and keeps each outcome; the rejected input counts as
// handled through it.
TEST_F(PromiseTest, SleepAndAllSettled) {
  auto ports = loop_.ports();
  auto slow = sleep(ports, 50);
  Promise<void> failed = Promise<void>::rejected(namedError("Nope"));
  auto all = allSettled(std::vector<Promise<void>>{slow, failed});
  loop_.advance(49);
  EXPECT_FALSE(all.settled());
  loop_.advance(1);
  ASSERT_TRUE(all.settled());
  EXPECT_TRUE(all.value()[0].ok());
  EXPECT_EQ(all.value()[1].error().name(), "Nope");
  EXPECT_TRUE(unhandled_.empty());
}

// Destroying the loop frees the suspended coroutine along with its copy of tracker, and the code
// after the await never runs.
TEST_F(PromiseTest, ACoroutineWaitingForeverIsDestroyedWithTheLoop) {
  auto tracker = std::make_shared<int>(0);
  auto waiting = [](Promise<void> never, std::shared_ptr<int> held) -> Promise<void> {
    co_await never;
    ++*held;
  };
  {
    VirtualLoop inner;
    Promise<void> never;
    waiting(never, tracker);
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
  EXPECT_EQ(*tracker, 0);
}

TEST_F(PromiseTest, AnOptionalPromiseResolvesWithNothing) {
  base::Promise<std::optional<int>> empty;
  empty.resolve(std::nullopt);
  EXPECT_TRUE(empty.settled());
  EXPECT_FALSE(empty.value().has_value());
  EXPECT_TRUE(base::Promise<std::optional<int>>::resolved(std::nullopt).settled());
}

// Dropping the last handles to never frees its callbacks and tracker's copy, even though never
// never settles.
TEST_F(PromiseTest, APromiseThatNeverSettlesFreesItsWaiters) {
  auto tracker = std::make_shared<int>(0);
  {
    Promise<void> never;
    never.onSettled([tracker](const Promise<void>&) {});
    auto all = allSettled(std::vector<Promise<void>>{never, Promise<void>::resolved()});
    loop_.settle();
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

// Only the first abort counts, with the default reason AbortError. A listener removed through the
// returned function never runs.
TEST(AbortTest, AbortRunsListenersOnceWithTheReason) {
  AbortController controller;
  AbortSignal signal = controller.signal();
  int calls = 0;
  signal.onAbort([&] { ++calls; });
  auto removed = signal.onAbort([&] { calls += 100; });
  removed();
  EXPECT_FALSE(signal.aborted());
  controller.abort();
  controller.abort(namedError("Later"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(signal.reason().name(), "AbortError");
  EXPECT_FALSE(AbortSignal().aborted());
}

}  // namespace
}  // namespace tomlet::base
