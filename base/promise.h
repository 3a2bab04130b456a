// Promise<T>: the result of asynchronous work, settled once with a T or an
// Error. Copies share one state and any number of callers may wait on it.
// Continuations always run from the microtask queue, never inside the call
// that settles the promise, also when the promise was settled already.
// A coroutine returning Promise<T> starts at once and may co_await promises;
// awaiting a rejected promise throws its Error, which rejects the coroutine's
// own promise unless caught.
#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/microtasks.h"

namespace tomlet::base {

template <class T>
class Promise;

namespace detail {

// One party waiting on a promise. Cancelled when the waiting coroutine frame
// is destroyed before the promise settles.
struct Waiter {
  std::function<void()> run;
  bool cancelled = false;
};

// Coroutine frames suspended on a promise that may never settle. Keeping them
// here lets a loop destroy them at shutdown instead of leaking them.
class SuspendedFrames {
 public:
  static void add(std::coroutine_handle<> frame);
  static void remove(std::coroutine_handle<> frame);
  static void destroyAll();
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct State : RejectionWatch, std::enable_shared_from_this<State<T>> {
  std::shared_ptr<Realm> realmAtCreation = currentRealm();
  std::optional<Stored<T>> value;
  std::optional<Error> error;
  bool handledFlag = false;
  std::vector<std::shared_ptr<Waiter>> waiters;

  bool settled() const { return value.has_value() || error.has_value(); }
  bool handled() const override { return handledFlag; }
  const Error& rejection() const override { return *error; }
  const std::shared_ptr<Realm>& realm() const override { return realmAtCreation; }

  void release() {
    for (auto& waiter : waiters) {
      Microtasks::queue([waiter, keep = this->shared_from_this()] {
        if (!waiter->cancelled) waiter->run();
      });
    }
    waiters.clear();
  }

  void fulfil(Stored<T> v) {
    if (settled()) return;
    value.emplace(std::move(v));
    release();
  }

  void fail(Error e) {
    if (settled()) return;
    error.emplace(std::move(e));
    if (waiters.empty() && !handledFlag) Microtasks::watch(this->shared_from_this());
    release();
  }

  // Runs `run` from the queue once settled, in the realm current now.
  std::shared_ptr<Waiter> addWaiter(std::function<void()> run) {
    handledFlag = true;
    auto waiter = std::make_shared<Waiter>(Waiter{inCurrentRealm(std::move(run))});
    waiters.push_back(waiter);
    if (settled()) release();
    return waiter;
  }
};

template <class T>
struct Awaiter;

template <class T, class Self>
struct Returner {
  void return_value(T value) { static_cast<Self*>(this)->result.resolve(std::move(value)); }
};
template <class Self>
struct Returner<void, Self> {
  void return_void() { static_cast<Self*>(this)->result.resolve(); }
};

template <class T>
struct CoroutinePromise : Returner<T, CoroutinePromise<T>> {
  Promise<T> result;
  Promise<T> get_return_object() { return result; }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { result.reject(Error::fromException(std::current_exception())); }
  template <class U>
  Awaiter<U> await_transform(Promise<U> awaited,
                             std::source_location where = std::source_location::current()) {
    return Awaiter<U>{std::move(awaited), where};
  }
};

}  // namespace detail

template <class T>
class Promise {
 public:
  using promise_type = detail::CoroutinePromise<T>;
  using Value = detail::Stored<T>;

  // A pending promise; settle it with resolve or reject.
  Promise() : state_(std::make_shared<detail::State<T>>()) {}

  // The parameter is not deduced, so resolved(std::nullopt) fills a
  // Promise<std::optional<X>> like any other value.
  template <class U = T>
  requires(!std::is_void_v<U>) static Promise resolved(std::type_identity_t<U> value) {
    Promise promise;
    promise.resolve(std::move(value));
    return promise;
  }
  template <class U = T>
  requires std::is_void_v<U>
  static Promise resolved() {
    Promise promise;
    promise.resolve();
    return promise;
  }
  static Promise rejected(Error error) {
    Promise promise;
    promise.reject(std::move(error));
    return promise;
  }

  // The first settling wins; later ones are ignored.
  template <class U = T>
  requires(!std::is_void_v<U>) void resolve(std::type_identity_t<U> value) const {
    state_->fulfil(std::move(value));
  }
  template <class U = T>
  requires std::is_void_v<U>
  void resolve() const { state_->fulfil(std::monostate{}); }
  void reject(Error error) const { state_->fail(std::move(error)); }

  bool settled() const { return state_->settled(); }
  bool ok() const { return state_->value.has_value(); }
  // The value of a fulfilled promise.
  const Value& value() const { return *state_->value; }
  // The error of a rejected promise; reading it counts as handling it.
  const Error& error() const {
    state_->handledFlag = true;
    return *state_->error;
  }

  // Calls `callback` with this promise, from the queue, once it has settled.
  void onSettled(std::function<void(const Promise&)> callback) const {
    // The waiter must not own the state it waits on, or a promise that never
    // settles would keep itself alive; the queued run holds it instead.
    std::weak_ptr<detail::State<T>> weak = state_;
    state_->addWaiter([callback = std::move(callback), weak] {
      if (auto state = weak.lock()) callback(Promise(std::move(state)));
    });
  }

 private:
  explicit Promise(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  template <class U>
  friend struct detail::Awaiter;
  std::shared_ptr<detail::State<T>> state_;
};

namespace detail {

template <class T>
struct Awaiter {
  Promise<T> awaited;
  std::source_location where;
  std::shared_ptr<Waiter> waiter{};

  Awaiter(Promise<T> p, std::source_location w) : awaited(std::move(p)), where(w) {}
  Awaiter(const Awaiter&) = delete;
  Awaiter& operator=(const Awaiter&) = delete;
  ~Awaiter() {
    if (waiter) waiter->cancelled = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> frame) {
    SuspendedFrames::add(frame);
    waiter = awaited.state_->addWaiter([frame] {
      SuspendedFrames::remove(frame);
      frame.resume();
    });
  }
  T await_resume() {
    waiter.reset();
    if (awaited.state_->error) {
      Error error = *awaited.state_->error;
      error.raisedAt(where);
      throw error;
    }
    if constexpr (!std::is_void_v<T>) return *awaited.state_->value;
  }
};

}  // namespace detail

// Waits for every promise of the list, fulfilled or rejected, and answers the
// settled promises in list order.
template <class T>
Promise<std::vector<Promise<T>>> allSettled(std::vector<Promise<T>> promises) {
  // Each waiter holds the gathering, which holds no input until it settled,
  // so inputs that never settle are not kept alive by each other.
  struct Gathering {
    Promise<std::vector<Promise<T>>> all;
    std::vector<std::optional<Promise<T>>> settled;
    std::size_t left = 0;
  };
  auto gathering = std::make_shared<Gathering>();
  gathering->settled.resize(promises.size());
  gathering->left = promises.size();
  Promise<std::vector<Promise<T>>> all = gathering->all;
  if (promises.empty()) all.resolve({});
  for (std::size_t i = 0; i < promises.size(); ++i) {
    promises[i].onSettled([gathering, i](const Promise<T>& settled) {
      if (!settled.ok()) (void)settled.error();
      gathering->settled[i] = settled;
      if (--gathering->left > 0) return;
      std::vector<Promise<T>> inOrder;
      for (auto& one : gathering->settled) inOrder.push_back(*one);
      gathering->all.resolve(std::move(inOrder));
    });
  }
  return all;
}

}  // namespace tomlet::base
