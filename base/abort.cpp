/*
 * Implements one-shot cancellation. The controller and every copy of its signal share one State,
 * which holds the flag, the reason, and listeners keyed by ids that increase with each
 * registration. abort runs the listeners that are present at that moment, exactly once.
 */
#include "base/abort.h"

#include <cstdint>
#include <map>
#include <optional>

namespace tomlet::base {

struct AbortSignal::State {
  bool aborted = false;
  std::optional<Error> reason;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::function<void()>> listeners;
};

Error abortError() { return Error("AbortError", "The operation was aborted."); }

bool AbortSignal::aborted() const { return state_ && state_->aborted; }

const Error& AbortSignal::reason() const {
  static const Error kNotAborted = namedError("NotAborted");
  // A stateless signal, or one not yet aborted, answers a fixed NotAborted error.
  return state_ && state_->reason ? *state_->reason : kNotAborted;
}

std::function<void()> AbortSignal::onAbort(std::function<void()> listener) const {
  // A stateless or already aborted signal registers nothing, and its remover does nothing.
  if (!state_ || state_->aborted) return [] {};
  const auto id = state_->nextId++;
  state_->listeners.emplace(id, std::move(listener));
  // The remover holds the state only weakly. Calling it after the abort, or after every signal is
  // gone, has no effect.
  return [weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock()) state->listeners.erase(id);
  };
}

AbortController::AbortController() : signal_(std::make_shared<AbortSignal::State>()) {}

void AbortController::abort(Error reason) {
  auto& state = *signal_.state_;
  if (state.aborted) return;
  state.aborted = true;
  state.reason = std::move(reason);
  // A listener may remove others; take them all first.
  auto listeners = std::move(state.listeners);
  state.listeners.clear();
  for (auto& [id, listener] : listeners) listener();
}

}  // namespace tomlet::base
