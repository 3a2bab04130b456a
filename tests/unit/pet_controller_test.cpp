// The pet controller composed of the real talk session, presence, gate, nudge
// scheduler, rest schedule, bubble text and event batcher, over fakes of the
// recorder, the player, the service and the shell.
#include "companion/pet_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_fetcher.h"
#include "support/memory_store.h"
#include "telemetry/event_batcher.h"

namespace tomlet::companion {
namespace {

using base::Promise;
using fakes::Answer;
using Lines = std::vector<std::string>;

// How long each fake enter or leave flight takes before its promise resolves; tests advance by it
// to see the publication after a flight, e.g. a leave at 320000 followed by "320500 idle neutral".
constexpr std::int64_t kFlightMs = 500;
constexpr std::int64_t kHourMs = 3'600'000;
// 2026-01-01 12:00 in the tests' time zone (UTC): outside quiet hours.
constexpr std::int64_t kNoonMs = base::VirtualLoop::kDefaultWallClockMs + 12 * kHourMs;

// Builds the learner record the fake service returns. firstContact picks the greeting path,
// secondsLeft is cut to whole seconds (0 brings the talked-enough bubble in later tests), and
// entitled is written as a JSON boolean.
std::string meJson(bool firstContact, double secondsLeft = 600, bool entitled = true) {
  return std::string(R"({"learnerId":"l","firstContact":)") + (firstContact ? "true" : "false") +
         R"(,"nudgeLines":["Shall we talk?"],"secondsLeftToday":)" +
         std::to_string(static_cast<int>(secondsLeft)) + R"(,"entitled":)" +
         (entitled ? "true" : "false") + R"(,"pair":"fr-en"})";
}
// Reply to opening a talk session; every turn below queues it just before the stream answer.
const std::string kSession = R"({"sessionId":"s-1"})";
// Stream pieces are newline-terminated JSON, one event per line; text pieces carry a sentence
// index, and the bubble joins sentences in order, e.g. "Salut ! Ça va ?".
const std::string kText1 = R"({"type":"text","sentence":0,"text":"Salut !"})"
                           "\n";
const std::string kText2 = R"({"type":"text","sentence":1,"text":"Ça va ?"})"
                           "\n";
// Each audio piece leads to one play on FakePlayer, which stays pending until finishAll, so the
// pet stays in talking.
const std::string kAudio = R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AAAA"})"
                           "\n";
// Ends the stream; the timing values do not matter to these tests.
const std::string kDone = R"({"type":"done","timings":{"transcriptionMs":1,"modelFirstTextMs":1,)"
                          R"("voiceFirstAudioMs":1,"totalMs":1}})"
                          "\n";

// Fixed levels, and a stop that resolves at once with a fixed blob, so releasing the key goes
// straight to thinking with no wait.
class FakeRecording : public voice::Recording {
 public:
  double level() override { return 0.5; }
  double levelNow() override { return 0.5; }
  Promise<voice::AudioBlob> stop() override {
    return Promise<voice::AudioBlob>::resolved({"webm-bytes", "audio/webm;codecs=opus"});
  }
};

// start resolves immediately with a new recording, so keyDown publishes listening in the same
// millisecond, e.g. "1000 listening curious".
class FakeRecorder : public voice::RecorderPort {
 public:
  Promise<voice::RecorderStart> start() override {
    return Promise<voice::RecorderStart>::resolved({std::make_shared<FakeRecording>(), {}});
  }
};

// Playback never ends on its own: each play parks a promise in pending, and the test decides when
// audio finishes.
class FakePlayer : public voice::PlayerPort {
 public:
  Promise<void> play(std::string, int) override {
    Promise<void> done;
    pending.push_back(done);
    return done;
  }
  // Stopping the player counts as all playback having ended.
  void stop() override { finishAll(); }
  double level() override { return 0.25; }
  // std::exchange empties pending before resolving, so a play started by a continuation goes into
  // the new vector and is not resolved in this pass.
  void finishAll() {
    for (auto& p : std::exchange(pending, {})) p.resolve();
  }
  std::vector<Promise<void>> pending;
};

class PetControllerTest : public ::testing::Test {
 protected:
  PetControllerTest() {
    // A rejection nobody handled fails the test, so a controller path that drops an error is
    // caught here.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
    // Seeds the store so the learner counts as already set up, which startReturning relies on.
    store_->values["set-up"] = "yes";
  }

  // What the shell, the batcher's send and the reporter received, in order.
  void note(std::string what) {
    // Stamps each line with virtual time in ms, so an expectation pins both order and timing.
    shell_.push_back(std::to_string(loop_.now()) + " " + std::move(what));
  }
  // Returns and clears the lines, so each expectation sees only what happened since the previous
  // call.
  Lines shell() { return std::exchange(shell_, {}); }

  // One line per publication: time, state, pose, bubble, put-off buttons.
  Lines shown() {
    Lines lines;
    // Draining views_ keeps every publication, including repeats of the same view, e.g. "302000
    // thinking floating" twice.
    for (const auto& [at, view] : std::exchange(views_, {})) {
      std::ostringstream line;
      line << at << " " << voice::nameOf(view.view.state) << " " << nameOf(view.pose);
      if (view.bubble) line << " [" << *view.bubble << "]";
      if (view.putOff) line << " putOff";
      lines.push_back(line.str());
    }
    return lines;
  }

  // Stands in for the window's fly-in and fly-out: it records the name at call time and resolves
  // kFlightMs later on the virtual loop.
  Promise<void> flight(std::string name) {
    note(name);
    Promise<void> done;
    // A failing leave rejects at once with no delay, which is why the failed-leave test sees "idle
    // neutral" at 300000 and not 300500.
    if (name == "leave" && failLeave_) {
      done.reject(base::namedError("LeaveFailed"));
      return done;
    }
    loop_.ports().after(kFlightMs, [done] { done.resolve(); });
    return done;
  }

  // Builds the controller lazily on first use, so a test can set signedIn_, update_, idleSeconds_
  // and similar fields first; later calls return the same instance.
  PetController& pet() {
    if (pet_) return *pet_;
    auto loop = loop_.ports();
    // Writes one line per report, e.g. "report PulseGone shell_failed", into the same ordered log
    // as the shell calls.
    auto report = [this](const base::Error& error, std::string_view code) {
      note("report " + error.name() + " " + std::string(code));
    };
    // The token provider always resolves to "t", and every request goes through fetcher_, which
    // serves the queued answers in order; fetcher_.count() tallies them.
    api_ = std::make_shared<const voice::ServiceApi>(
        "https://api.example.com",
        [] { return Promise<std::optional<std::string>>::resolved(std::string("t")); },
        fetcher_.port(), report, i18n::english());
    // A batch goes out as one "send" line, which in these tests comes 60 s after the batch's first
    // event, e.g. talk_started at 1000 and send at 61000.
    batcher_ = std::make_unique<telemetry::EventBatcher>(telemetry::EventBatcher::Ports{
        .after = loop.after,
        .send =
            [this](std::vector<voice::UsageEvent> events) {
              std::string batch = "send";
              for (const auto& event : events) {
                batch += " " + event.name + (event.detail ? "/" + *event.detail : "");
              }
              note(batch);
              // Every send succeeds at once, so no batch is ever sent twice.
              return Promise<voice::ApiResult<voice::NoValue>>::resolved(
                  voice::ApiResult<voice::NoValue>::success({}));
            },
        .refused = [this](std::string_view code) { note("refused " + std::string(code)); },
    });
    pet_ = std::make_unique<PetController>(PetControllerPorts{
        .api = api_,
        .auth = {.isSignedIn = [this] { return Promise<bool>::resolved(signedIn_); },
                 .signOut =
                     [this] {
                       // Sign-out always fails with NetworkError, yet the sign-out tests still log
                       // "announce signed-out" afterwards, so that failure does not stop the
                       // announcement.
                       note("auth signOut");
                       return Promise<void>::rejected(base::namedError("NetworkError"));
                     },
                 .isOffline = [](const base::Error&) { return false; }},
        .recorder = std::make_shared<FakeRecorder>(),
        .player = player_,
        .strings = &i18n::english(),
        .after = loop.after,
        .now = loop.now,
        .today = loop.today,
        .secondsSinceInput =
            [this] {
              // When idleFails_ is set, the idle probe rejects; the check that calls it then fails
              // and is reported once at 5000.
              if (idleFails_) return Promise<double>::rejected(base::namedError("IdleGone"));
              return Promise<double>::resolved(idleSeconds_);
            },
        .screenKeptAwake = [this] { return Promise<bool>::resolved(screenKeptAwake_); },
        .microphoneInUse =
            [this] {
              // A failing microphone probe is reported but the nudge still shows, as the
              // microphone test expects.
              if (microphoneFails_) return Promise<bool>::rejected(base::namedError("PulseGone"));
              return Promise<bool>::resolved(false);
            },
        .enter = [this] { return flight("enter"); },
        .leave = [this] { return flight("leave"); },
        .resize =
            [this](bridge::Size size) {
              note("resize " + std::to_string(static_cast<int>(size.width)) + "x" +
                   std::to_string(static_cast<int>(size.height)));
            },
        .storage = store_,
        .events = {.add = [this](voice::UsageEvent event) { batcher_->add(std::move(event)); },
                   .drop = [this] { batcher_->drop(); }},
        .report = report,
        .announce =
            [this](std::string name) {
              note("announce " + name);
              return Promise<void>::resolved();
            },
        .openInBrowser =
            [this](std::string url) {
              note("open " + url);
              // Returns browser_ when set, so a test can keep the opening pending and the billing
              // step stays under way.
              return browser_ ? *browser_ : Promise<void>::resolved();
            },
        .confirmDeletion =
            [this](std::string text) {
              // Logs whether the dialog got exactly the English deletion warning; confirm_ then
              // decides the answer.
              note(text == i18n::english().deletionWarning ? "confirm warning" : "confirm ?");
              return confirm_;
            },
        .sayNotDeleted =
            [this](std::string text) {
              note("notDeleted " + text);
              return Promise<void>::resolved();
            },
        .snoozeEnded = [this] { note("snoozeEnded"); },
        .show = [this](const PetView& view) { views_.emplace_back(loop_.now(), view); },
        .checkForUpdate = [this] { return update_; },
        .restart =
            [this] {
              note("restart");
              return Promise<void>::resolved();
            },
        .localHour =
            [](std::int64_t wallClockMs) { return static_cast<int>((wallClockMs / kHourMs) % 24); },
        .random = [] { return 0.0; },
    });
    return *pet_;
  }

  // Starts a signed-in, set-up learner.
  void startReturning() {
    // Two records: the start-up check's and the greeting's, as the returning-learner test counts.
    fetcher_.answer({.pieces = {meJson(false)}}).answer({.pieces = {meJson(false)}});
    auto started = pet().start();
    // Runs ready work without moving the clock, which is why lines that follow are still stamped
    // at 0.
    loop_.settle();
    ASSERT_TRUE(started.ok());
  }

  // Precondition: at least one view has been published, since back() on an empty vector is
  // undefined.
  const PetView& last() const { return views_.back().second; }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_{kNoonMs};
  fakes::FakeFetcher fetcher_{loop_.ports()};
  std::shared_ptr<fakes::MemoryStore> store_ = std::make_shared<fakes::MemoryStore>();
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::shared_ptr<const voice::ServiceApi> api_;
  std::unique_ptr<telemetry::EventBatcher> batcher_;
  std::unique_ptr<PetController> pet_;
  bool signedIn_ = true;
  double idleSeconds_ = 600;  // away from the computer: no nudges unless a test wants them
  bool screenKeptAwake_ = false;
  bool idleFails_ = false;
  bool microphoneFails_ = false;
  bool failLeave_ = false;
  // Defaults to confirming a deletion; the cancelled-deletion test sets it to false.
  Promise<bool> confirm_ = Promise<bool>::resolved(true);
  // Left empty, opening the browser resolves at once.
  std::optional<Promise<void>> browser_;
  Promise<std::optional<bridge::UpdateOffer>> update_ =
      Promise<std::optional<bridge::UpdateOffer>>::resolved(std::nullopt);
  // Time of each publication paired with the view, in order.
  std::vector<std::pair<std::int64_t, PetView>> views_;
  Lines shell_;
};

// --- the six main flows

TEST_F(PetControllerTest, FirstContactGreetsFliesInAndStaysUntilTheLearnerTalks) {
  // Queued in order: the start-up record, the greeting record, the session, then a stream with one
  // piece every 1000 ms.
  fetcher_.answer({.pieces = {meJson(true)}})
      .answer({.pieces = {meJson(true)}})
      .answer({.pieces = {kSession}})
      .answer({.pieces = {kText1, kAudio, kText2, kAudio, kDone}, .pieceDelayMs = 1000});
  auto started = pet().start();
  loop_.settle();
  EXPECT_TRUE(started.ok());
  EXPECT_EQ(shown(), (Lines{"0 thinking waving"}));
  EXPECT_EQ(shell(), (Lines{"0 enter"}));

  // Pieces land at 1000 (text), 2000 (audio, so talking), 3000 (text), 4000 (audio) and 5000
  // (done); waving stays through the greeting turn.
  loop_.advance(5000);
  EXPECT_EQ(shown(), (Lines{"1000 thinking waving", "1000 thinking waving [Salut !]",
                            "2000 talking waving [Salut !]", "3000 talking waving [Salut !]",
                            "3000 talking waving [Salut ! Ça va ?]",
                            "4000 talking waving [Salut ! Ça va ?]"}));
  // Ending playback turns talking into idle neutral while the bubble is kept.
  player_->finishAll();
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"5000 idle neutral [Salut ! Ça va ?]"}));
  // The bubble clears 4000 ms after going idle (5000 to 9000), and the window shrinks to its
  // bubble-less 220x170.
  loop_.advance(4000);
  EXPECT_EQ(shown(), (Lines{"9000 idle neutral"}));
  EXPECT_EQ(shell(), (Lines{"9000 resize 220x170"}));
  // The greeting holds the pet: no leave, however long.
  loop_.advance(10 * kHourMs);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(shell(), (Lines{}));
  // Two records, the session and the stream: nothing else was fetched in ten hours.
  EXPECT_EQ(fetcher_.count(), 4u);
}

TEST_F(PetControllerTest, AReturningLearnerGetsNoGreetingAndNothingShows) {
  startReturning();
  loop_.advance(kHourMs);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(shell(), (Lines{}));
  EXPECT_EQ(fetcher_.count(), 2u);  // the start-up check's and the greeting's record
}

TEST_F(PetControllerTest, TheTalkKeyBringsThePetForATurnThatFadesAndLeaves) {
  startReturning();
  // Stream pieces 500 ms apart: text at 2500, audio at 3000, done at 3500.
  fetcher_.answer({.pieces = {kSession}})
      .answer({.pieces = {kText1, kAudio, kDone}, .pieceDelayMs = 500});
  loop_.advance(1000);
  // At 1000 the key brings the pet in (enter) and starts listening at once.
  pet().keyDown();
  loop_.advance(1000);
  pet().keyUp();
  loop_.advance(2000);
  player_->finishAll();
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"1000 listening curious", "2000 thinking floating",
                            "2500 thinking floating", "2500 thinking floating [Salut !]",
                            "3000 talking talking [Salut !]", "4000 idle neutral [Salut !]"}));
  loop_.advance(kHourMs);
  // Bubble dropped at 8000, 4 s after idle at 4000; the leave at 64000 is 60 s after the turn
  // ended, and its flight ends at 64500.
  EXPECT_EQ(shown(), (Lines{"8000 idle neutral", "64500 idle neutral"}));
  EXPECT_EQ(shell(), (Lines{"1000 enter", "8000 resize 220x170", "61000 send talk_started/key",
                            "64000 leave"}));
}

// A learner at the computer, five minutes after the start: the first check
// that may nudge shows the line.
class PetControllerNudgeTest : public PetControllerTest {
 protected:
  void nudgeAt300s() {
    // Three seconds since input means the learner is at the computer, so the check at 300 s may
    // nudge; it asks for a third record, the budget.
    idleSeconds_ = 3;
    startReturning();
    fetcher_.answer({.pieces = {meJson(false)}});
    loop_.advance(300000);
    EXPECT_EQ(shown(), (Lines{"300000 idle waving", "300000 idle waving [Shall we talk?] putOff"}));
    EXPECT_EQ(shell(), (Lines{"300000 enter"}));
    EXPECT_EQ(fetcher_.count(), 3u);
  }
};

TEST_F(PetControllerNudgeTest, ANudgeWavesForTwentySecondsThenThePetLeavesAtOnce) {
  nudgeAt300s();
  // The wave lasts 20000 ms: one millisecond short, nothing changes.
  loop_.advance(19999);
  EXPECT_TRUE(shown().empty());
  loop_.advance(1);
  // At 320000 the nudge times out: buttons and then bubble go, and the leave starts at once.
  EXPECT_EQ(shown(), (Lines{"320000 idle neutral [Shall we talk?]", "320000 idle neutral"}));
  loop_.advance(kFlightMs);
  EXPECT_EQ(shown(), (Lines{"320500 idle neutral"}));
  loop_.advance(60000);
  EXPECT_EQ(shell(), (Lines{"320000 resize 220x170", "320000 leave",
                            "360000 send nudge_shown nudge_timed_out"}));
}

TEST_F(PetControllerNudgeTest, NotNowWavesUntilThePetHasLeftLaterDoesNot) {
  nudgeAt300s();
  loop_.advance(5000);
  // At 305000 the buttons go first, then the bubble, while waving goes on until the leave flight
  // lands at 305500.
  pet().notNow();
  EXPECT_EQ(shown(), (Lines{"305000 idle waving [Shall we talk?] putOff",
                            "305000 idle waving [Shall we talk?]", "305000 idle waving"}));
  loop_.advance(kFlightMs);
  EXPECT_EQ(shown(), (Lines{"305500 idle neutral"}));
  loop_.advance(60000);
  EXPECT_EQ(shell(), (Lines{"305000 resize 220x170", "305000 leave",
                            "360000 send nudge_shown nudge_put_off/not_now"}));
}

TEST_F(PetControllerNudgeTest, TalkingWhileThePetLeavesAfterNotNowEndsTheWave) {
  nudgeAt300s();
  pet().notNow();
  shown();
  // Pressing the key during the leave flight shows listening at once and queues an enter in the
  // same millisecond, as the shell log shows.
  pet().keyDown();
  EXPECT_EQ(shown(), (Lines{"300000 listening curious"}));
  loop_.advance(kFlightMs);
  EXPECT_EQ(shown(), (Lines{"300500 listening curious"}));
  EXPECT_EQ(shell(), (Lines{"300000 resize 220x170", "300000 leave", "300000 enter"}));
}

TEST_F(PetControllerNudgeTest, AFailedLeaveStillEndsTheWave) {
  nudgeAt300s();
  // The leave now rejects at once, yet the wave still turns to neutral.
  failLeave_ = true;
  pet().notNow();
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"300000 idle waving [Shall we talk?] putOff",
                            "300000 idle waving [Shall we talk?]", "300000 idle waving",
                            "300000 idle neutral"}));
}

TEST_F(PetControllerNudgeTest, LaterStopsWavingAtOnceAndTheNudgeMayComeBackTenMinutesOn) {
  nudgeAt300s();
  loop_.advance(5000);
  // Later stops waving at once; the next nudge comes at 905000, 600000 ms after the put-off.
  pet().later();
  EXPECT_EQ(shown(), (Lines{"305000 idle neutral [Shall we talk?]", "305000 idle neutral"}));
  fetcher_.answer({.pieces = {meJson(false)}});
  loop_.advance(600000);
  EXPECT_EQ(shown(), (Lines{"305500 idle neutral", "905000 idle waving",
                            "905000 idle waving [Shall we talk?] putOff"}));
}

TEST_F(PetControllerNudgeTest, TalkingTakesTheNudgeDownAndTheTurnGoesOn) {
  nudgeAt300s();
  // No piece delay, so the whole turn plays out within the settle after keyUp.
  fetcher_.answer({.pieces = {kSession}}).answer({.pieces = {kText1, kDone}});
  loop_.advance(1000);
  pet().keyDown();
  // The key turns state to listening while the nudge is up, then curious replaces waving and the
  // line goes.
  EXPECT_EQ(shown(),
            (Lines{"301000 listening waving [Shall we talk?] putOff",
                   "301000 listening curious [Shall we talk?]", "301000 listening curious"}));
  loop_.advance(1000);
  pet().keyUp();
  loop_.settle();
  EXPECT_EQ(shown(),
            (Lines{"302000 thinking floating", "302000 thinking floating",
                   "302000 thinking floating [Salut !]", "302000 idle neutral [Salut !]"}));
  loop_.advance(70000);
  // Resize at 306000 is 4 s after idle at 302000; the leave at 362000 is 60 s after it.
  EXPECT_EQ(shell(),
            (Lines{"301000 resize 220x170", "306000 resize 220x170",
                   "360000 send nudge_shown talk_started/key nudge_engaged", "362000 leave"}));
}

TEST_F(PetControllerNudgeTest, SnoozeFromTheTrayTakesTheNudgeDownAndSendsThePetAway) {
  nudgeAt300s();
  loop_.advance(5000);
  // true means snooze is now on.
  EXPECT_TRUE(pet().rest().toggleSnooze());
  EXPECT_EQ(shown(), (Lines{"305000 idle neutral [Shall we talk?]", "305000 idle neutral"}));
  loop_.advance(60000);
  EXPECT_EQ(shell(), (Lines{"305000 resize 220x170", "305000 leave",
                            "360000 send nudge_shown setting_changed/snooze_on"}));
  // Resting: no nudge for two hours; then the snooze ends by itself and the
  // next check may nudge again.
  fetcher_.answer({.pieces = {meJson(false)}});
  // Time is 365000 here, so this lands at 7504999, one millisecond before the two-hour snooze from
  // 305000 ends.
  loop_.advance(2 * kHourMs - 60000 - 1);
  EXPECT_TRUE(shell().empty());
  EXPECT_EQ(fetcher_.count(), 3u);
  loop_.advance(1);
  // Unordered because snoozeEnded and enter happen in the same millisecond.
  EXPECT_THAT(shell(), ::testing::UnorderedElementsAre("7505000 snoozeEnded", "7505000 enter"));
  EXPECT_EQ(shown(), (Lines{"305500 idle neutral", "7505000 idle waving",
                            "7505000 idle waving [Shall we talk?] putOff"}));
}

TEST_F(PetControllerNudgeTest, SignOutFromTheTrayLeavesStopsDropsSignsOutAndAnnounces) {
  nudgeAt300s();
  loop_.advance(5000);
  auto out = pet().signOut();
  // The pet waves neutral while leaving; sign-out waits for the leave flight to land at 305500.
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"305000 idle waving [Shall we talk?] putOff",
                            "305000 idle neutral [Shall we talk?]", "305000 idle neutral"}));
  loop_.advance(kFlightMs);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(shown(), (Lines{"305500 idle neutral"}));
  // The queued nudge_shown is dropped; the nudges have stopped.
  pet().keyDown();
  loop_.advance(kHourMs);
  EXPECT_EQ(shell(), (Lines{"305000 leave", "305000 resize 220x170", "305500 auth signOut",
                            "305500 announce signed-out"}));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(fetcher_.count(), 3u);
}

// --- the rest of the controller

TEST_F(PetControllerNudgeTest, TalkedEnoughReplacesTheNudgeLineAndItsButtons) {
  nudgeAt300s();
  // Zero seconds left today: the call shows talked-enough in place of the nudge line and its
  // buttons.
  fetcher_.answer({.pieces = {meJson(false, 0)}});
  auto called = pet().call();
  loop_.settle();
  EXPECT_TRUE(called.ok());
  EXPECT_EQ(shown(), (Lines{"300000 idle waving [" + i18n::english().talkedEnough + "]"}));
}

TEST_F(PetControllerTest, TalkedEnoughOnlyWhileIdleDuringATurnTheCallOnlyBrings) {
  startReturning();
  // Called while idle with nothing left today, the pet comes with the talked-enough line.
  fetcher_.answer({.pieces = {meJson(false, 0)}});
  auto called = pet().call();
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"0 idle neutral [" + i18n::english().talkedEnough + "]"}));
  EXPECT_EQ(shell(), (Lines{"0 enter"}));

  fetcher_.answer({.pieces = {meJson(false, 0)}});
  pet().keyDown();
  // A call during a turn only publishes the line while listening; the next publication drops it.
  called = pet().call();
  loop_.settle();
  pet().keyUp();
  loop_.settle();
  EXPECT_EQ(shown(), (Lines{"0 listening curious [" + i18n::english().talkedEnough + "]",
                            "0 listening curious", "0 thinking floating", "0 idle neutral"}));
  loop_.advance(60000 + kFlightMs);
  // The call, the turn and the second call go out in one batch at 60000, followed by the leave.
  EXPECT_EQ(shell(), (Lines{"0 resize 220x170", "60000 send pet_called talk_started/key pet_called",
                            "60000 leave"}));
  EXPECT_EQ(shown(), (Lines{"60500 idle neutral"}));
}

TEST_F(PetControllerTest, BubbleHeightResizesOnlyWhileABubbleShows) {
  startReturning();
  // No bubble is showing yet, so this height causes no resize.
  pet().bubbleHeight(80);
  fetcher_.answer({.pieces = {meJson(false, 0)}});
  pet().call();
  loop_.settle();
  // Heights 0, 80 and 400 give 180, 260 and 330: 180 plus the height, capped at 330.
  pet().bubbleHeight(0);
  pet().bubbleHeight(80);
  pet().bubbleHeight(400);
  EXPECT_EQ(shell(),
            (Lines{"0 enter", "0 resize 220x180", "0 resize 220x260", "0 resize 220x330"}));
}

TEST_F(PetControllerTest, TheMicrophoneProbeFailsOnceReportedAndCountsAsFree) {
  // The first check runs at 5000; the failure is reported there once, and the nudge at 300000
  // still happens.
  microphoneFails_ = true;
  idleSeconds_ = 3;
  startReturning();
  fetcher_.answer({.pieces = {meJson(false)}});
  loop_.advance(300000);
  EXPECT_EQ(shell(), (Lines{"5000 report PulseGone shell_failed", "300000 enter"}));
}

TEST_F(PetControllerTest, AFailingIdleProbeFailsTheWholeCheckReportedOnce) {
  idleFails_ = true;
  idleSeconds_ = 3;
  startReturning();
  loop_.advance(kHourMs);
  EXPECT_EQ(shell(), (Lines{"5000 report IdleGone shell_failed"}));
  // The failed check stops before the budget fetch, so only the two start-up records were fetched.
  EXPECT_EQ(fetcher_.count(), 2u);  // never asked for the budget
}

TEST_F(PetControllerTest, ARefusedSubscriptionBringsThePetWithTheMessage) {
  startReturning();
  // A failed answer whose message becomes the bubble text.
  fetcher_.answer(
      {.status = 500, .pieces = {voice::writeFailure({"internal_error", "Billing is down"})}});
  auto opening = pet().subscription();
  loop_.settle();
  EXPECT_TRUE(opening.ok());
  EXPECT_EQ(shown(), (Lines{"0 idle neutral [Billing is down]"}));
  EXPECT_EQ(shell(), (Lines{"0 enter"}));
  // The pet stays 60 s with the message, then clears the bubble and leaves.
  loop_.advance(60000);
  EXPECT_EQ(shell(), (Lines{"60000 resize 220x170", "60000 leave"}));
  EXPECT_EQ(shown(), (Lines{"60000 idle neutral"}));
  loop_.advance(kFlightMs);
  EXPECT_EQ(shown(), (Lines{"60500 idle neutral"}));

  // A successful reply opens the URL and shows nothing.
  fetcher_.answer({.pieces = {R"({"url":"https://billing.example.com/s"})"}});
  opening = pet().subscription();
  loop_.settle();
  EXPECT_EQ(shell(), (Lines{"60500 open https://billing.example.com/s"}));
  EXPECT_TRUE(shown().empty());
}

TEST_F(PetControllerTest, ACancelledDeletionAsksNothingOfTheService) {
  startReturning();
  // The learner cancels the deletion dialog.
  confirm_ = Promise<bool>::resolved(false);
  auto deleting = pet().deleteAccount();
  loop_.settle();
  EXPECT_TRUE(deleting.ok());
  // Closing the dialog while away hides the window once more.
  EXPECT_EQ(shell(), (Lines{"0 confirm warning", "0 leave"}));
  EXPECT_EQ(fetcher_.count(), 2u);
  loop_.advance(kFlightMs);
  EXPECT_EQ(shown(), (Lines{"500 idle neutral"}));
}

TEST_F(PetControllerTest, ARefusedDeletionSaysSoOnceAndKeepsTheLearner) {
  startReturning();
  fetcher_.answer(
      {.status = 500, .pieces = {voice::writeFailure({"internal_error", "Try later"})}});
  // The service refuses; the learner hears the message once and the window flies away.
  auto deleting = pet().deleteAccount();
  loop_.advance(kFlightMs);
  EXPECT_TRUE(deleting.ok());
  EXPECT_EQ(shell(), (Lines{"0 confirm warning", "0 leave", "0 notDeleted Try later", "0 leave"}));
  // Still here: the talk key works.
  pet().keyDown();
  EXPECT_EQ(shown(), (Lines{"500 idle neutral", "500 idle neutral", "500 listening curious"}));
}

TEST_F(PetControllerTest, ADeletionDropsEventsSendsThePetAwaySignsOutAndAnnounces) {
  startReturning();
  // Brings the pet on screen first, so the deletion has to send it away.
  fetcher_.answer({.pieces = {meJson(false)}});
  pet().call();
  loop_.settle();
  // 204 means the deletion went through.
  fetcher_.answer({.status = 204});
  auto deleting = pet().deleteAccount();
  loop_.advance(kFlightMs);
  EXPECT_TRUE(deleting.ok());
  loop_.advance(kHourMs);
  EXPECT_EQ(shell(), (Lines{"0 enter", "0 confirm warning", "0 leave", "500 auth signOut",
                            "500 announce signed-out"}));
  // Gone from here: the talk key starts nothing.
  const auto published = views_.size();
  pet().keyDown();
  // No publication after keyDown: the talk key does nothing once signed out.
  EXPECT_EQ(views_.size(), published);
}

TEST_F(PetControllerTest, TheRestartWaitsForHereAwayAndNoBillingUnderWay) {
  // An update offer is ready from the start; tries come every 60 s, each waiting until the pet is
  // away and no billing step is under way.
  update_ = Promise<std::optional<bridge::UpdateOffer>>::resolved(
      bridge::UpdateOffer{"9.9.9", [] { return Promise<void>::resolved(); }});
  // Starts signed out; signedIn() later fetches the two records queued below.
  signedIn_ = false;
  auto started = pet().start();
  loop_.advance(10000);
  EXPECT_TRUE(started.ok());
  fetcher_.answer({.pieces = {meJson(false)}}).answer({.pieces = {meJson(false)}});
  pet().signedIn();
  pet().call();          // on screen until 70 s
  loop_.advance(60000);  // the try at 60 s finds the pet on screen
  EXPECT_EQ(shell(), (Lines{"10000 enter", "70000 send pet_called", "70000 leave"}));

  browser_ = Promise<void>();
  fetcher_.answer({.pieces = {R"({"url":"https://billing.example.com/s"})"}});
  loop_.advance(30000);
  auto opening = pet().subscription();  // busy until the browser has opened
  loop_.advance(50000);                 // the try at 120 s finds the billing page under way
  EXPECT_EQ(shell(), (Lines{"100000 open https://billing.example.com/s"}));
  browser_->resolve();
  // Time reaches 179999; the try at 180000 is the first to find the pet away with nothing under
  // way.
  loop_.advance(29999);
  EXPECT_TRUE(opening.ok());
  EXPECT_TRUE(shell().empty());
  loop_.advance(1);
  EXPECT_EQ(shell(), (Lines{"180000 restart"}));
  // The restart happens once; no further tries follow.
  loop_.advance(kHourMs);
  EXPECT_TRUE(shell().empty());
}

}  // namespace
}  // namespace tomlet::companion
