/*
 * Tracks whether the pet is on screen and keeps a single leave timer. Every public call works on
 * the shared State. callPet brings the pet in and then settles. settle cancels any pending leave
 * and, unless the pet is engaged or greeting, arms a new one for kLeaveDelayMs. goAway hides the
 * window. The timer holds only a weak pointer and a generation number, so it does nothing once the
 * Presence is gone or a later cancel has happened.
 */
#include "companion/presence.h"

#include <stdexcept>
#include <utility>

namespace tomlet::companion {

using voice::TalkState;

struct Presence::State {
  PresencePorts ports;
  bool onScreen = false;
  TalkState talkState = TalkState::idle;
  bool nudging = false;
  bool dialogOpen = false;
  bool greeting = false;
  base::Cancel cancelLeave = [] {};
  // Raised with every cancel, so a cancelled timer that fires anyway does nothing.
  std::uint64_t timerGeneration = 0;

  bool engaged() const { return talkState != TalkState::idle || nudging || dialogOpen; }

  void cancelLeaveTimer() {
    ++timerGeneration;
    // Swaps in a no-op before calling the old cancel, so a second cancel never repeats it.
    std::exchange(cancelLeave, [] {})();
  }
};

namespace {

using State = Presence::State;

base::Promise<void> goAway(const std::shared_ptr<State>& state) {
  state->cancelLeaveTimer();
  // Already off screen: resolves at once without calling leave again.
  if (!state->onScreen) return base::Promise<void>::resolved();
  state->onScreen = false;
  return state->ports.leave();
}

// Leaves nobody waits for: their failures belong to the leave itself.
void goAwayUnattended(const std::shared_ptr<State>& state) {
  goAway(state).onSettled([](const base::Promise<void>& left) {
    if (!left.ok()) (void)left.error();
  });
}

void settle(const std::shared_ptr<State>& state) {
  state->cancelLeaveTimer();
  // An engaged or greeting pet stays on with no leave timer until a later call settles it again.
  if (state->engaged() || state->greeting) return;
  const std::uint64_t generation = state->timerGeneration;
  std::weak_ptr<State> weak = state;
  state->cancelLeave = state->ports.after(kLeaveDelayMs, [weak, generation] {
    auto state = weak.lock();
    if (state && state->timerGeneration == generation) goAwayUnattended(state);
  });
}

void callPet(const std::shared_ptr<State>& state) {
  if (!state->onScreen) {
    state->onScreen = true;
    state->ports.enter();
  }
  settle(state);
}

}  // namespace

Presence::Presence(PresencePorts ports) : state_(std::make_shared<State>()) {
  if (!ports.enter || !ports.leave || !ports.after) {
    throw std::invalid_argument("Presence needs enter, leave and after");
  }
  state_->ports = std::move(ports);
}

Presence::~Presence() { state_->cancelLeaveTimer(); }

void Presence::call() { callPet(state_); }

void Presence::turn(const voice::TalkView& view) {
  state_->talkState = view.state;
  state_->greeting = view.greeting && !view.problem;
  // A problem calls the pet even while the session is idle, so the problem can be shown.
  if (state_->engaged() || view.problem) {
    callPet(state_);
  } else if (state_->onScreen) {
    settle(state_);
  }
}

void Presence::nudge(bool on) {
  state_->nudging = on;
  if (on) {
    callPet(state_);
  } else if (!state_->engaged()) {
    // A nudge ending with no turn or dialog under way sends the pet off at once, not after the
    // delay.
    goAwayUnattended(state_);
  }
}

void Presence::rest() {
  if (!state_->engaged()) goAwayUnattended(state_);
}

base::Promise<void> Presence::away() { return goAway(state_); }

bool Presence::isAway() const { return !state_->onScreen; }

void Presence::dialogOpened() {
  state_->dialogOpen = true;
  state_->cancelLeaveTimer();
}

void Presence::dialogClosed() {
  state_->dialogOpen = false;
  if (state_->onScreen) {
    settle(state_);
    return;
  }
  // Off screen already: hide the window once more so that whatever the
  // dialog left behind (a problem, a bubble) goes with it.
  state_->ports.leave().onSettled([](const base::Promise<void>& left) {
    if (!left.ok()) (void)left.error();
  });
}

}  // namespace tomlet::companion
