/*
 * Wires the pet window's parts into one controller: the bubble, presence, rest schedule, nudges,
 * talk session, appearance gate and update schedule are built in that order over one shared core.
 * They reach each other only through callbacks that hold the core weakly. The core also keeps what
 * the window shows (the talk view, bubble text, nudge line and wave), and publish folds them into
 * one PetView each time one of them changes. The public methods mostly forward to the gate, the
 * nudges or the talk session. Subscription and account deletion run as flows of their own that
 * raise the busy count, which keeps a self-update from restarting the app under them.
 */
#include "companion/pet_controller.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "account/billing.h"
#include "account/setup_mark.h"
#include "bridge/update_schedule.h"
#include "companion/appearance_gate.h"
#include "companion/bubble_text.h"
#include "companion/nudge_scheduler.h"
#include "companion/pet_window_size.h"
#include "companion/presence.h"

namespace tomlet::companion {

using base::Promise;
using voice::TalkState;
using voice::TalkView;
using voice::UsageEvent;

struct PetController::Core {
  PetControllerPorts ports;
  bool closed = false;

  TalkView view = voice::initialTalkView;
  std::optional<std::string> bubbleText;
  std::optional<std::string> nudgeLine;
  bool waving = false;
  // Number of subscription and deletion flows under way; the restart gate wants it at zero.
  int busy = 0;
  bool microphoneProbeFailed = false;

  // Made once, in this order; each may call those made after it only once
  // everything is built.
  std::unique_ptr<BubbleText> bubble;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<RestSchedule> restSchedule;
  std::unique_ptr<NudgeScheduler> nudges;
  std::unique_ptr<voice::TalkSession> talk;
  std::unique_ptr<AppearanceGate> gate;
  std::unique_ptr<bridge::UpdateSchedule> updates;

  // putOff is offered only while the bubble shows the nudge line itself, so talk text over a
  // pending nudge hides it. poseFor hears whether a line is out or the wave of notNow lasts.
  void publish() {
    if (closed) return;
    const bool nudging = nudgeLine.has_value();
    ports.show(PetView{
        .view = view,
        .bubble = bubbleText,
        .pose = poseFor(view, nudging || waving),
        .putOff = nudging && bubbleText == nudgeLine,
    });
  }

  void tell(std::string name, std::optional<std::string> detail = std::nullopt) {
    ports.events.add(UsageEvent{std::move(name), std::move(detail)});
  }

  // The talk view as it is, with another text in the bubble.
  void showInBubble(std::optional<std::string> problem, std::vector<std::string> reply) {
    // Only the copy sent to the bubble has the new text; the core's view, and so the published
    // view, keeps the talk's own.
    TalkView shown = view;
    shown.problem = std::move(problem);
    shown.reply = std::move(reply);
    bubble->update(shown);
  }
};

namespace {

using Core = PetController::Core;
using CorePtr = std::shared_ptr<Core>;
using WeakCore = std::weak_ptr<Core>;

// Attaches a handler that reads and drops a rejection, for calls nobody awaits.
void ignoreFailure(const Promise<void>& promise) {
  promise.onSettled([](const Promise<void>& settled) {
    if (!settled.ok()) (void)settled.error();
  });
}

// Presence's leave: the problem and the bubble go with the pet; the wave of
// a put-off nudge lasts until the pet is gone, however the leave ended.
Promise<void> leaveScreen(CorePtr core) {
  core->talk->dismiss();
  core->bubble->clear();
  std::optional<base::Error> failure;
  try {
    auto leaving = core->ports.leave();
    co_await leaving;
  } catch (const base::Error& error) {
    failure = error;
  }
  // Published before any failure is rethrown, so the window loses the wave even when the leave
  // fails.
  core->waving = false;
  core->publish();
  if (failure) throw *failure;
}

// One system check: the three probes one after the other. The microphone
// probe's failure is reported once per run and counts as not in use.
Promise<Sensed> sense(CorePtr core) {
  // Only the microphone probe is caught here. A failing idle or screen probe rejects the whole
  // check, which the scheduler reports through failed.
  auto idle = core->ports.secondsSinceInput();
  const double idleSeconds = co_await idle;
  auto awake = core->ports.screenKeptAwake();
  const bool screenKeptAwake = co_await awake;
  bool microphoneInUse = false;
  std::optional<base::Error> failure;
  try {
    auto microphone = core->ports.microphoneInUse();
    microphoneInUse = co_await microphone;
  } catch (const base::Error& error) {
    failure = error;
  }
  if (failure && !core->microphoneProbeFailed) {
    core->microphoneProbeFailed = true;
    core->ports.report(*failure, telemetry::kShellFailed);
  }
  co_return Sensed{idleSeconds, screenKeptAwake, microphoneInUse};
}

Promise<bool> budgetLeft(CorePtr core) {
  auto asking = core->ports.api->me();
  const voice::ApiResult<voice::Me> me = co_await asking;
  co_return me.ok&& me.value.secondsLeftToday > 0;
}

Promise<bool> talkedEnough(CorePtr core) {
  auto asking = core->ports.api->me();
  const voice::ApiResult<voice::Me> me = co_await asking;
  // A failed me query answers no here as in budgetLeft, so an unreachable service neither nudges
  // nor says the day's time is used up.
  co_return me.ok&& me.value.secondsLeftToday <= 0;
}

// The busy count keeps a self-update from restarting the app meanwhile.
struct Busy {
  // The count falls in the destructor, so it drops however the flow ends, by return or by
  // exception.
  explicit Busy(CorePtr c) : core(std::move(c)) { ++core->busy; }
  ~Busy() { --core->busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  CorePtr core;
};

// Presence holds the pet while a dialog is up, however the dialog ends.
template <class T>
Promise<T> underDialog(CorePtr core, std::function<Promise<T>()> dialog) {
  core->presence->dialogOpened();
  std::optional<base::Error> failure;
  std::optional<typename Promise<T>::Value> answer;
  try {
    auto running = dialog();
    if constexpr (std::is_void_v<T>) {
      co_await running;
      answer.emplace();
    } else {
      answer = co_await running;
    }
  } catch (const base::Error& error) {
    failure = error;
  }
  // Closed before any failure is rethrown, so a failing dialog does not leave presence holding the
  // pet.
  core->presence->dialogClosed();
  if (failure) throw *failure;
  if constexpr (!std::is_void_v<T>) co_return std::move(*answer);
}

Promise<void> subscriptionFlow(CorePtr core) {
  std::optional<voice::Failure> failure;
  {
    // Scoped to the billing call alone: the restart is held back only while billing runs, not
    // while the failure is shown.
    Busy busy(core);
    auto opening = account::openBilling(core->ports.api, core->ports.openInBrowser);
    failure = co_await opening;
  }
  if (!failure || core->closed) co_return;
  // On failure the pet is called and the message takes the place of any problem, with the reply so
  // far kept.
  core->presence->call();
  core->showInBubble(failure->message, core->view.reply);
}

// After the account is gone: nothing more goes out for it, the pet leaves,
// the local sign-in goes and the main window starts over.
Promise<void> afterDeletion(CorePtr core) {
  core->ports.events.drop();
  // Goes through the gate, which also raises its sign-out count, so a start-up check still running
  // cannot greet the deleted learner.
  auto leaving = core->gate->signInNeeded();
  co_await leaving;
  try {
    auto signingOut = core->ports.auth.signOut();
    co_await signingOut;
  } catch (const base::Error&) {
    // Signed out locally all the same.
  }
  // Not caught: a failed announcement rejects the promise afterDeletion returns.
  auto announcing = core->ports.announce(std::string(bridge::kSignedOut));
  co_await announcing;
}

Promise<void> deleteAccountFlow(CorePtr core) {
  // Held for the whole flow, both dialogs included, so no restart cuts the deletion short.
  Busy busy(core);
  WeakCore weak = core;
  // The callbacks hold the core weakly; once the controller is gone, the confirmation answers no
  // and the after step does nothing.
  auto confirm = [weak]() -> Promise<bool> {
    auto core = weak.lock();
    if (!core) return Promise<bool>::resolved(false);
    const std::string warning = core->ports.strings->deletionWarning;
    return underDialog<bool>(core,
                             [core, warning] { return core->ports.confirmDeletion(warning); });
  };
  auto after = [weak]() -> Promise<void> {
    auto core = weak.lock();
    if (!core) return Promise<void>::resolved();
    return afterDeletion(core);
  };
  auto deleting = account::confirmAndDeleteAccount(core->ports.api, confirm, after);
  const std::optional<voice::Failure> failure = co_await deleting;
  // Nothing is said once closed. Otherwise the failure is shown in a dialog while presence holds
  // the pet.
  if (!failure || core->closed) co_return;
  const std::string message = failure->message;
  auto saying =
      underDialog<void>(core, [core, message] { return core->ports.sayNotDeleted(message); });
  co_await saying;
}

void build(const CorePtr& core) {
  WeakCore weak = core;
  auto& ports = core->ports;

  // 1. The bubble; without one the window shrinks back to the figure alone.
  core->bubble = std::make_unique<BubbleText>(BubbleText::Ports{
      .after = ports.after,
      .show =
          [weak](const std::optional<std::string>& text) {
            auto core = weak.lock();
            if (!core) return;
            core->bubbleText = text;
            core->publish();
            // The figure-only size is set when the bubble empties; a new text waits for
            // bubbleHeight to size the window.
            if (!text && !core->closed) core->ports.resize(petWindowSize(std::nullopt));
          },
  });

  // 2. Presence.
  core->presence = std::make_unique<Presence>(PresencePorts{
      .enter =
          [weak] {
            if (auto core = weak.lock()) core->ports.enter();
          },
      .leave =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<void>::resolved();
            return leaveScreen(core);
          },
      .after = ports.after,
  });

  // 3. Rest: its beginning takes a nudge down and sends an idle pet away.
  core->restSchedule = std::make_unique<RestSchedule>(RestSchedule::Ports{
      .storage = ports.storage,
      .now = ports.today,
      .after = ports.after,
      .began =
          [weak] {
            auto core = weak.lock();
            if (!core) return;
            // Taken down without a usage event before presence hears of the rest.
            core->nudges->dismiss();
            core->presence->rest();
          },
      .ended =
          [weak] {
            if (auto core = weak.lock()) core->ports.snoozeEnded();
          },
      .changed =
          [weak](std::string_view detail) {
            if (auto core = weak.lock()) core->tell("setting_changed", std::string(detail));
          },
      .localHour = ports.localHour,
  });

  // 4. Nudges.
  core->nudges = std::make_unique<NudgeScheduler>(NudgeScheduler::Ports{
      .after = ports.after,
      .now = ports.now,
      .today = ports.today,
      .storage = ports.storage,
      .random = ports.random,
      .sense =
          [weak] {
            auto core = weak.lock();
            // A rejection counts as a failed check and is reported at most once per start.
            if (!core) return Promise<Sensed>::rejected(base::namedError("PetControllerGone"));
            return sense(core);
          },
      .failed =
          [weak](const base::Error& error) {
            if (auto core = weak.lock()) core->ports.report(error, telemetry::kShellFailed);
          },
      .resting =
          [weak] {
            auto core = weak.lock();
            return core && core->restSchedule->resting();
          },
      .budgetLeft =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<bool>::resolved(false);
            return budgetLeft(core);
          },
      .show =
          [weak](const std::optional<std::string>& line) {
            auto core = weak.lock();
            if (!core) return;
            // Stored and published before the bubble hears of it, so the publish from the bubble's
            // show sees both equal and offers putOff.
            core->nudgeLine = line;
            core->publish();
            core->bubble->nudge(line);
            core->presence->nudge(line.has_value());
          },
      .tell =
          [weak](const UsageEvent& event) {
            if (auto core = weak.lock()) core->ports.events.add(event);
          },
  });

  // 5. The talk session; its views reach the bubble, presence and the
  // nudges, in this order.
  core->talk = std::make_unique<voice::TalkSession>(voice::TalkPorts{
      .recorder = ports.recorder,
      .player = ports.player,
      .api = ports.api,
      .strings = ports.strings,
      .now = ports.now,
      .after = ports.after,
      .show =
          [weak](const TalkView& view) {
            auto core = weak.lock();
            if (!core) return;
            core->view = view;
            // Any turn under way ends the wave of a put-off nudge.
            if (view.state != TalkState::idle) core->waving = false;
            core->publish();
            core->bubble->update(view);
            core->presence->turn(view);
            core->nudges->update(view);
          },
      .signedOut =
          [weak] {
            auto core = weak.lock();
            // Goes through the gate, so the pet leaves and the other windows hear of it; the gate
            // does nothing when the pet is not here.
            if (core) ignoreFailure(core->gate->signOut());
          },
      .report = ports.report,
      .subscriptionNeeded =
          [weak] {
            auto core = weak.lock();
            if (core) ignoreFailure(core->ports.announce(std::string(bridge::kSubscriptionNeeded)));
          },
      .started =
          [weak](std::string_view how) {
            if (auto core = weak.lock()) core->tell("talk_started", std::string(how));
          },
      .met =
          [weak](const voice::Me& me) {
            // Each me record the session reports starts the nudges, or only refreshes their lines
            // when they run.
            if (auto core = weak.lock()) core->nudges->start(me.nudgeLines);
          },
  });

  // 6. The appearance gate.
  auto onTalk = [weak](void (voice::TalkSession::*operation)()) {
    // Turns a TalkSession member into a port that reaches the session only while the core lives.
    return [weak, operation] {
      if (auto core = weak.lock()) (core->talk.get()->*operation)();
    };
  };
  core->gate = std::make_unique<AppearanceGate>(AppearanceGatePorts{
      .mayAppear =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<bool>::resolved(false);
            // A fresh SetupMark over the storage is made for each check.
            return appearanceCheck({
                .isSignedIn = core->ports.auth.isSignedIn,
                .isOffline = core->ports.auth.isOffline,
                .me = [api = core->ports.api] { return api->me(); },
                .isSetUp = [mark =
                                account::SetupMark(core->ports.storage)] { return mark.isSetUp(); },
            });
          },
      .signOut =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<void>::resolved();
            return core->ports.auth.signOut();
          },
      .call =
          [weak] {
            auto core = weak.lock();
            if (!core) return;
            core->tell("pet_called");
            core->presence->call();
          },
      .hide =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<void>::resolved();
            // The pet's leave starts before the nudges stop and the queued events drop. Its
            // promise is returned so the gate waits for the pet to be gone.
            auto away = core->presence->away();
            core->nudges->stop();
            core->ports.events.drop();
            return away;
          },
      .talkedEnough =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<bool>::resolved(false);
            return talkedEnough(core);
          },
      .sayTalkedEnough =
          [weak] {
            auto core = weak.lock();
            // Said only at idle, so a turn under way keeps its own text in the bubble.
            if (!core || core->view.state != TalkState::idle) return;
            core->showInBubble(std::nullopt, {core->ports.strings->talkedEnough});
          },
      .announceSignedOut =
          [weak] {
            auto core = weak.lock();
            if (!core) return Promise<void>::resolved();
            return core->ports.announce(std::string(bridge::kSignedOut));
          },
      .turn = {.greet = onTalk(&voice::TalkSession::greet),
               .leave = onTalk(&voice::TalkSession::leave),
               .keyDown = onTalk(&voice::TalkSession::keyDown),
               .keyUp = onTalk(&voice::TalkSession::keyUp),
               .click = onTalk(&voice::TalkSession::click)},
  });

  // 7. Updates restart the app only while the learner cannot be interrupted.
  core->updates = std::make_unique<bridge::UpdateSchedule>(bridge::UpdateSchedule::Ports{
      .check = ports.checkForUpdate,
      .restart = ports.restart,
      .mayRestart =
          [weak] {
            auto core = weak.lock();
            // Example: signed in and here, the pet away, no billing or deletion flow open, so the
            // restart goes. Any open flow defers it to the next try a minute later.
            return core && core->gate->isHere() && core->presence->isAway() && core->busy == 0;
          },
      .after = ports.after,
      .report = ports.report,
  });
}

}  // namespace

PetController::PetController(PetControllerPorts ports) : core_(std::make_shared<Core>()) {
  const auto& auth = ports.auth;
  // Only localHour and random may be empty; the rest is checked before build, so no part is wired
  // over a missing port.
  if (!ports.api || !auth.isSignedIn || !auth.signOut || !auth.isOffline || !ports.recorder ||
      !ports.player || !ports.strings || !ports.after || !ports.now || !ports.today ||
      !ports.secondsSinceInput || !ports.screenKeptAwake || !ports.microphoneInUse ||
      !ports.enter || !ports.leave || !ports.resize || !ports.storage || !ports.events.add ||
      !ports.events.drop || !ports.report || !ports.announce || !ports.openInBrowser ||
      !ports.confirmDeletion || !ports.sayNotDeleted || !ports.snoozeEnded || !ports.show ||
      !ports.checkForUpdate || !ports.restart) {
    throw std::invalid_argument("PetController needs every port but localHour and random");
  }
  core_->ports = std::move(ports);
  build(core_);
}

// Only marks the core closed. The parts live with the core, which a flow still under way keeps
// alive, and publish and the bubble's resize then do nothing.
PetController::~PetController() { core_->closed = true; }

Promise<void> PetController::start() {
  // Updates start first and on their own, so checks run even when the gate's start-up check
  // rejects.
  core_->updates->start();
  return core_->gate->start();
}

void PetController::signedIn() { core_->gate->signedIn(); }

void PetController::signedInWith(std::string_view method) {
  core_->tell("signed_in", std::string(method));
}

void PetController::signingInAgain() { core_->ports.events.drop(); }

Promise<void> PetController::signInNeeded() { return core_->gate->signInNeeded(); }

Promise<void> PetController::signOut() { return core_->gate->signOut(); }

Promise<void> PetController::call() { return core_->gate->call(); }

Promise<void> PetController::subscription() { return subscriptionFlow(core_); }

Promise<void> PetController::deleteAccount() { return deleteAccountFlow(core_); }

RestSchedule& PetController::rest() { return *core_->restSchedule; }

void PetController::click() { core_->gate->click(); }

void PetController::keyDown() { core_->gate->keyDown(); }

void PetController::keyUp() { core_->gate->keyUp(); }

double PetController::level() const { return core_->talk->level(); }

void PetController::bubbleHeight(double height) {
  // Ignored while the bubble is empty, when the figure-only size from the bubble's show stands.
  if (core_->bubbleText) core_->ports.resize(petWindowSize(height));
}

void PetController::notNow() {
  // The wave is published before putOff takes the nudge down, so the pet keeps waving after the
  // line goes until the pet leaves or a turn starts.
  core_->waving = true;
  core_->publish();
  core_->nudges->putOff("not_now");
}

// Unlike notNow, no wave; the nudge may return after ten minutes instead of the usual gap.
void PetController::later() { core_->nudges->putOff("later"); }

}  // namespace tomlet::companion
