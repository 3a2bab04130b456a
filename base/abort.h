// Cancellation of streams and requests: an AbortController aborts its
// AbortSignal once, with a reason; whoever holds the signal stops its work.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace tomlet::base {

// The reason of an abort without one of its own.
Error abortError();

class AbortSignal {
 public:
  // A signal that is never aborted.
  AbortSignal() = default;

  bool aborted() const;
  // The abort's reason; only meaningful once aborted.
  const Error& reason() const;
  // Calls `listener` synchronously when the signal is aborted (never when it
  // already is: check aborted() first). The answer removes the listener.
  std::function<void()> onAbort(std::function<void()> listener) const;

 private:
  friend class AbortController;
  struct State;
  explicit AbortSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class AbortController {
 public:
  AbortController();
  AbortSignal signal() const { return signal_; }
  // The first abort wins; listeners run once.
  void abort(Error reason = abortError());

 private:
  AbortSignal signal_;
};

}  // namespace tomlet::base
