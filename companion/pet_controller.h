// The pet window's logic: it composes the talk session, the appearance gate
// and presence, the nudge scheduler, the rest schedule, the bubble text and
// the update schedule, offers the pet window, the tray and the shell events
// one set of operations, and publishes one whole PetView per visible change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/loop.h"
#include "base/promise.h"
#include "base/store.h"
#include "bridge/shell_bridge.h"
#include "companion/pose.h"
#include "companion/rest_schedule.h"
#include "i18n/strings.h"
#include "telemetry/report_codes.h"
#include "voice/player_port.h"
#include "voice/recorder_port.h"
#include "voice/service_api.h"
#include "voice/talk_session.h"

namespace tomlet::companion {

// What the pet window shows; replaced whole on each publication.
struct PetView {
  voice::TalkView view;
  std::optional<std::string> bubble;  // none hides the bubble
  PetPose pose = PetPose::neutral;
  bool putOff = false;  // the bubble shows the two put-off buttons

  friend bool operator==(const PetView&, const PetView&) = default;
};

// What the controller uses of the auth adapter.
struct PetAuth {
  // Rejects when the auth service is unreachable.
  std::function<base::Promise<bool>()> isSignedIn;
  std::function<base::Promise<void>()> signOut;
  // Whether an error of isSignedIn maps to the sign-in problem `offline`.
  std::function<bool(const base::Error&)> isOffline;
};

// The usage-event batcher.
struct PetEvents {
  std::function<void(voice::UsageEvent event)> add;
  std::function<void()> drop;
};

struct PetControllerPorts {
  std::shared_ptr<const voice::ServiceApi> api;
  PetAuth auth;
  std::shared_ptr<voice::RecorderPort> recorder;
  std::shared_ptr<voice::PlayerPort> player;
  const i18n::Strings* strings = nullptr;
  std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
  std::function<std::int64_t()> now;    // monotonic
  std::function<std::int64_t()> today;  // wall clock
  std::function<base::Promise<double>()> secondsSinceInput;
  std::function<base::Promise<bool>()> screenKeptAwake;
  std::function<base::Promise<bool>()> microphoneInUse;
  // Bring the pet window onto the screen, or take it away.
  std::function<base::Promise<void>()> enter;
  std::function<base::Promise<void>()> leave;
  // In points.
  std::function<void(bridge::Size size)> resize;
  std::shared_ptr<base::Store> storage;
  PetEvents events;
  telemetry::Report report;
  // A payload-less event to every window.
  std::function<base::Promise<void>(std::string name)> announce;
  std::function<base::Promise<void>(std::string url)> openInBrowser;
  // The deletion warning; true when the learner confirms.
  std::function<base::Promise<bool>(std::string text)> confirmDeletion;
  std::function<base::Promise<void>(std::string text)> sayNotDeleted;
  // A snooze has run out by itself.
  std::function<void()> snoozeEnded;
  std::function<void(const PetView&)> show;
  std::function<base::Promise<std::optional<bridge::UpdateOffer>>()> checkForUpdate;
  std::function<base::Promise<void>()> restart;
  // Optional: the local hour of a wall-clock time (the system's time zone when absent).
  std::function<int(std::int64_t wallClockMs)> localHour;
  // Optional: a uniform draw in [0, 1) that picks the nudge line.
  std::function<double()> random;
};

class PetController {
 public:
  // Throws std::invalid_argument when a port is missing.
  explicit PetController(PetControllerPorts ports);
  // Nothing is published afterwards.
  ~PetController();
  PetController(const PetController&) = delete;
  PetController& operator=(const PetController&) = delete;

  // Starts the update schedule, then the appearance gate; completes (or
  // fails) with the gate's start-up check.
  base::Promise<void> start();
  // Events of the main window.
  void signedIn();
  void signedInWith(std::string_view method);  // code, google or apple
  void signingInAgain();
  base::Promise<void> signInNeeded();
  // The tray.
  base::Promise<void> signOut();
  base::Promise<void> call();
  base::Promise<void> subscription();
  base::Promise<void> deleteAccount();
  RestSchedule& rest();
  // The talk key and the talk button.
  void click();
  void keyDown();
  void keyUp();
  double level() const;
  // The bubble's measured height in points.
  void bubbleHeight(double height);
  // The bubble's put-off buttons.
  void notNow();
  void later();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::companion
