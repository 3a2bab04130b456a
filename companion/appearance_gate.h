// Whether the pet may be around at all: it is "here" once the learner is
// signed in and fully set up, greets at that moment, lets the talk key and
// the talk button through only while here, and takes the pet away (signing
// out when asked) on leaving. Also the start-up check of that readiness.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/promise.h"
#include "voice/wire_records.h"

namespace tomlet::companion {

// What the gate drives of the talk session.
struct GateTurn {
  std::function<void()> greet;
  std::function<void()> leave;
  std::function<void()> keyDown;
  std::function<void()> keyUp;
  std::function<void()> click;
};

struct AppearanceGatePorts {
  // The start-up check (appearanceCheck below, in the app).
  std::function<base::Promise<bool>()> mayAppear;
  // Signs out of the auth service.
  std::function<base::Promise<void>()> signOut;
  // The learner called the pet.
  std::function<void()> call;
  // Takes the pet away, stops nudges and drops queued usage events.
  std::function<base::Promise<void>()> hide;
  // The day's talking time is used up.
  std::function<base::Promise<bool>()> talkedEnough;
  std::function<void()> sayTalkedEnough;
  // Tells every window the learner signed out.
  std::function<base::Promise<void>()> announceSignedOut;
  GateTurn turn;
};

class AppearanceGate {
 public:
  // Throws std::invalid_argument when a port is missing.
  explicit AppearanceGate(AppearanceGatePorts ports);
  AppearanceGate(const AppearanceGate&) = delete;
  AppearanceGate& operator=(const AppearanceGate&) = delete;

  // Greets when the start-up check passes; rejects when the check fails.
  base::Promise<void> start();
  // Greets unless here already.
  void signedIn();
  bool isHere() const;
  // Takes the pet away; completes once it is gone.
  base::Promise<void> signInNeeded();
  // Takes the pet away, signs out and announces it; nothing when not here.
  base::Promise<void> signOut();
  // Only while here: calls the pet, and says so when the day's time is used up.
  base::Promise<void> call();
  void keyDown();
  void keyUp();
  void click();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct AppearanceCheckPorts {
  // Whether a sign-in is at hand; rejects when the auth service is unreachable.
  std::function<base::Promise<bool>()> isSignedIn;
  // Whether a failure of isSignedIn means the auth service is offline.
  std::function<bool(const base::Error&)> isOffline;
  std::function<base::Promise<voice::ApiResult<voice::Me>>()> me;
  // The set-up step has been done on this computer.
  std::function<bool()> isSetUp;
};

// True only for a signed-in learner with a language pair, an entitled account
// and the set-up mark. An offline auth service counts as signed out; any other
// failure of the sign-in query rejects.
base::Promise<bool> appearanceCheck(AppearanceCheckPorts ports);

}  // namespace tomlet::companion
