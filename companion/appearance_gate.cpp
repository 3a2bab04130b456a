#include "companion/appearance_gate.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "account/step_for.h"

namespace tomlet::companion {

using base::Promise;

struct AppearanceGate::State {
  AppearanceGatePorts ports;
  bool here = false;
  // Raised by every sign-out and sign-in-needed, here or not: a start-up
  // check still running then answers for a learner who is gone.
  std::uint64_t sentAway = 0;
};

namespace {

using State = AppearanceGate::State;
using StatePtr = std::shared_ptr<State>;

void greet(const StatePtr& state) {
  if (state->here) return;
  // Here before the greeting, so that whatever the greeting sets off sees it.
  state->here = true;
  state->ports.turn.greet();
}

// Answers whether the pet was here.
Promise<bool> leave(StatePtr state) {
  if (!state->here) co_return false;
  state->here = false;
  state->ports.turn.leave();
  try {
    auto hiding = state->ports.hide();
    co_await hiding;
  } catch (const std::exception&) {
    // Gone from here all the same.
  }
  co_return true;
}

Promise<void> startGate(StatePtr state) {
  const std::uint64_t sentAway = state->sentAway;
  auto checking = state->ports.mayAppear();
  const bool ready = co_await checking;
  if (ready && state->sentAway == sentAway) greet(state);
}

Promise<void> signInNeededFlow(StatePtr state) {
  ++state->sentAway;
  auto leaving = leave(state);
  co_await leaving;
}

Promise<void> signOutFlow(StatePtr state) {
  ++state->sentAway;
  auto leaving = leave(state);
  const bool left = co_await leaving;
  if (!left) co_return;
  try {
    auto signingOut = state->ports.signOut();
    co_await signingOut;
  } catch (const std::exception&) {
    // Signed out locally whatever the service said; the other windows must hear of it.
  }
  auto announcing = state->ports.announceSignedOut();
  co_await announcing;
}

Promise<void> callFlow(StatePtr state) {
  if (!state->here) co_return;
  state->ports.call();
  auto asking = state->ports.talkedEnough();
  const bool enough = co_await asking;
  if (enough && state->here) state->ports.sayTalkedEnough();
}

}  // namespace

AppearanceGate::AppearanceGate(AppearanceGatePorts ports) : state_(std::make_shared<State>()) {
  const auto& turn = ports.turn;
  if (!ports.mayAppear || !ports.signOut || !ports.call || !ports.hide || !ports.talkedEnough ||
      !ports.sayTalkedEnough || !ports.announceSignedOut || !turn.greet || !turn.leave ||
      !turn.keyDown || !turn.keyUp || !turn.click) {
    throw std::invalid_argument(
        "AppearanceGate needs mayAppear, signOut, call, hide, talkedEnough, sayTalkedEnough, "
        "announceSignedOut and the five turn operations");
  }
  state_->ports = std::move(ports);
}

Promise<void> AppearanceGate::start() { return startGate(state_); }

void AppearanceGate::signedIn() { greet(state_); }

bool AppearanceGate::isHere() const { return state_->here; }

Promise<void> AppearanceGate::signInNeeded() { return signInNeededFlow(state_); }

Promise<void> AppearanceGate::signOut() { return signOutFlow(state_); }

Promise<void> AppearanceGate::call() { return callFlow(state_); }

void AppearanceGate::keyDown() {
  if (state_->here) state_->ports.turn.keyDown();
}

void AppearanceGate::keyUp() {
  if (state_->here) state_->ports.turn.keyUp();
}

void AppearanceGate::click() {
  if (state_->here) state_->ports.turn.click();
}

Promise<bool> appearanceCheck(AppearanceCheckPorts ports) {
  std::optional<base::Error> failure;
  bool signedIn = false;
  try {
    auto asking = ports.isSignedIn();
    signedIn = co_await asking;
  } catch (const base::Error& error) {
    failure = error;
  }
  if (failure) {
    if (ports.isOffline(*failure)) co_return false;
    throw *failure;
  }
  if (!signedIn) co_return false;

  auto fetching = ports.me();
  const voice::ApiResult<voice::Me> me = co_await fetching;
  // The main window's router decides, so that both windows agree on when the
  // learner is ready: a pair chosen, an entitled account, set up here.
  co_return me.ok&& account::stepFor(me.value, ports.isSetUp()) == account::Step::signedIn;
}

}  // namespace tomlet::companion
