/*
 * Drives TalkSession through a fake recorder, player and fetcher on a virtual clock. It checks the
 * views the session publishes, the requests it sends and the callbacks it makes. A turn starts
 * with keyDown or click and records until release, silence or a time limit. The audio then goes to
 * a turns URL under a session id taken from /v1/sessions. Newline-separated JSON events stream
 * back into the view until playback ends. Tests move time with loop_.advance and run pending
 * continuations with loop_.settle before checking.
 */
#include "voice/talk_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_fetcher.h"

namespace tomlet::voice {
namespace {

// Answer to session creation; its id reappears in the turns URL, as urls() shows.
const std::string kSession = R"({"sessionId":"s-1"})";
const std::string kSession2 = R"({"sessionId":"s-2"})";
// kMeFirst and kMeAgain differ only in firstContact, which decides whether greet() goes on to a
// greeting turn.
const std::string kMeFirst =
    R"({"learnerId":"l","firstContact":true,"nudgeLines":["Hi"],"secondsLeftToday":60,)"
    R"("entitled":true,"pair":"fr-en"})";
const std::string kMeAgain =
    R"({"learnerId":"l","firstContact":false,"nudgeLines":["Hi"],"secondsLeftToday":60,)"
    R"("entitled":true,"pair":"fr-en"})";
// The stream carries one JSON object per line, hence the newline after each event.
const std::string kTranscript = R"({"type":"transcript","text":"Bonjour"})"
                                "\n";
const std::string kText1 = R"({"type":"text","sentence":0,"text":"Salut !"})"
                           "\n";
const std::string kText2 = R"({"type":"text","sentence":1,"text":"Ça va ?"})"
                           "\n";
// The player receives the data and sample rate unchanged, which FakePlayer records as
// "AAAA@24000".
const std::string kAudio = R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AAAA"})"
                           "\n";
const std::string kDone = R"({"type":"done","timings":{"transcriptionMs":1,"modelFirstTextMs":1,)"
                          R"("voiceFirstAudioMs":1,"totalMs":1}})"
                          "\n";

// Writes the error through the same serialiser as the stream, so the line matches what the session
// parses.
std::string errorLine(std::string_view code, std::string_view message) {
  return writeStreamEvent(ErrorEvent{{std::string(code), std::string(message)}}) + "\n";
}

// A recording whose levels a test sets directly; stop() counts its calls and can reject with
// EncoderGone.
class FakeRecording : public Recording {
 public:
  double level() override { return longLevel; }
  double levelNow() override { return shortLevel; }
  base::Promise<AudioBlob> stop() override {
    ++stops;
    if (failStop) return base::Promise<AudioBlob>::rejected(base::namedError("EncoderGone"));
    return base::Promise<AudioBlob>::resolved({"webm-bytes", "audio/webm;codecs=opus"});
  }
  double longLevel = 0;
  double shortLevel = 0;
  int stops = 0;
  bool failStop = false;
};

class FakeRecorder : public RecorderPort {
 public:
  // Every start is kept in starts so a test can resolve or reject it later. With answerAtOnce, it
  // resolves at once with the shared recording and no problem code.
  base::Promise<RecorderStart> start() override {
    base::Promise<RecorderStart> started;
    starts.push_back(started);
    if (answerAtOnce) started.resolve(RecorderStart{recording, {}});
    return started;
  }
  std::shared_ptr<FakeRecording> recording = std::make_shared<FakeRecording>();
  std::vector<base::Promise<RecorderStart>> starts;
  bool answerAtOnce = true;
};

class FakePlayer : public PlayerPort {
 public:
  // Each play stays pending until stop() or finishAll(), so the session stays in talking until the
  // test lets playback end.
  base::Promise<void> play(std::string data, int sampleRate) override {
    played.push_back(data + "@" + std::to_string(sampleRate));
    base::Promise<void> done;
    pending.push_back(done);
    return done;
  }
  // Counting stops shows when the session cut playback; pending plays resolve as if they had
  // finished.
  void stop() override {
    ++stops;
    for (auto& p : pending) p.resolve();
    pending.clear();
  }
  // A fixed level, so session().level() can be checked as 0.25 while talking.
  double level() override { return 0.25; }
  void finishAll() {
    for (auto& p : pending) p.resolve();
    pending.clear();
  }
  std::vector<std::string> played;
  std::vector<base::Promise<void>> pending;
  int stops = 0;
};

class TalkSessionTest : public ::testing::Test {
 protected:
  TalkSessionTest() {
    // Any rejected promise left unhandled fails the test.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // Built on first use, so a test can configure the fakes first. The API gets a token source that
  // always yields "t" and shares the fetcher and the report callback.
  TalkSession& session() {
    if (!session_) {
      auto loop = loop_.ports();
      // Reports are kept as "name/code", for example "DecodeFailed/playback_failed".
      auto report = [this](const base::Error& e, std::string_view code) {
        reports_.push_back(e.name() + "/" + std::string(code));
      };
      session_ = std::make_unique<TalkSession>(TalkPorts{
          .recorder = recorder_,
          .player = player_,
          .api = std::make_shared<const ServiceApi>(
              "https://api.example.com",
              [] { return base::Promise<std::optional<std::string>>::resolved(std::string("t")); },
              fetcher_.port(), report, i18n::english()),
          .strings = &i18n::english(),
          .now = loop.now,
          .after = loop.after,
          .show = [this](const TalkView& view) { views_.push_back(view); },
          .signedOut = [this] { calls_.push_back("signedOut"); },
          .report = report,
          .subscriptionNeeded = [this] { calls_.push_back("subscriptionNeeded"); },
          .started =
              [this](std::string_view how) { calls_.push_back("started " + std::string(how)); },
          .met = [this](const Me& me) { calls_.push_back("met " + me.learnerId); },
      });
    }
    return *session_;
  }

  // States of the views published since the last call.
  std::vector<std::string> states() {
    std::vector<std::string> names;
    // seen_ moves forward, so each call returns only the views published since the previous one.
    for (; seen_ < views_.size(); ++seen_) names.emplace_back(nameOf(views_[seen_].state));
    return names;
  }
  const TalkView& last() const { return views_.back(); }

  // A key-mode turn of `heldMs` once the microphone is ready.
  void talkFor(std::int64_t heldMs) {
    session().keyDown();
    loop_.advance(heldMs);
    session().keyUp();
    // Lets the recorder stop, upload and stream continuations run before the caller checks.
    loop_.settle();
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < fetcher_.count(); ++i) {
      // Strips the API base, so URLs compare as paths.
      list.push_back(fetcher_.request(i).url.substr(std::string("https://api.example.com").size()));
    }
    return list;
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  fakes::FakeFetcher fetcher_{loop_.ports()};
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::unique_ptr<TalkSession> session_;
  std::vector<TalkView> views_;
  std::size_t seen_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> reports_;
  const i18n::Strings& strings_ = i18n::english();
};

using States = std::vector<std::string>;

// A 200 ms hold still goes listening, thinking, idle and stops the recording once, but sends
// nothing and ends on the initial view.
TEST_F(TalkSessionTest, AShortPressSendsNothing) {
  talkFor(200);
  EXPECT_EQ(states(), (States{"listening", "thinking", "idle"}));
  EXPECT_EQ(last(), initialTalkView);
  EXPECT_EQ(fetcher_.count(), 0u);
  EXPECT_EQ(recorder_->recording->stops, 1);
}

// The key goes up before the recorder answers, so the session waits in thinking. When the start
// resolves, the session stops the recording at once and returns to idle without uploading.
TEST_F(TalkSessionTest, AKeyReleasedBeforeTheMicrophoneIsReady) {
  recorder_->answerAtOnce = false;
  session().keyDown();
  loop_.advance(1000);
  session().keyUp();
  loop_.settle();
  EXPECT_EQ(states(), (States{"listening", "thinking"}));
  loop_.advance(500);
  recorder_->starts[0].resolve({recorder_->recording, {}});
  loop_.settle();
  EXPECT_EQ(states(), (States{"idle"}));
  EXPECT_EQ(recorder_->recording->stops, 1);
  EXPECT_EQ(fetcher_.count(), 0u);
}

// Auto-repeated keyDown calls start one recorder only. The turn uploads the recording's bytes with
// its MIME type as the last header.
TEST_F(TalkSessionTest, KeyAutoRepeatStartsOneTurn) {
  fetcher_.answer({.pieces = {kSession}}).answer({.pieces = {kDone}});
  for (int i = 0; i < 5; ++i) session().keyDown();
  loop_.advance(400);
  session().keyUp();
  loop_.settle();
  EXPECT_EQ(recorder_->starts.size(), 1u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"started key"}));
  EXPECT_EQ(urls(), (std::vector<std::string>{"/v1/sessions", "/v1/sessions/s-1/turns"}));
  EXPECT_EQ(fetcher_.request(1).body, "webm-bytes");
  EXPECT_EQ(fetcher_.request(1).headers.back(),
            (base::Header{"Content-Type", "audio/webm;codecs=opus"}));
}

// A start that resolves with no recording and a problem code shows the matching recorderProblems
// text; dismiss() then clears it.
TEST_F(TalkSessionTest, RecorderProblemsAfterStarted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"microphone_denied", strings_.recorderProblems.microphone_denied},
      {"no_microphone", strings_.recorderProblems.no_microphone},
      {"unsupported", strings_.recorderProblems.unsupported},
  };
  recorder_->answerAtOnce = false;
  for (const auto& [code, text] : cases) {
    calls_.clear();
    session().click();
    EXPECT_EQ(calls_, (std::vector<std::string>{"started button"}));
    recorder_->starts.back().resolve({nullptr, code});
    loop_.settle();
    EXPECT_EQ(last().state, TalkState::idle);
    EXPECT_EQ(last().problem, text);
  }
  session().dismiss();
  EXPECT_EQ(last().problem, std::nullopt);
}

// States are listening and thinking at release, thinking for the transcript and first text, then
// talking from the first audio on. done publishes nothing while playback is pending, and the
// session becomes idle only after finishAll. The level follows the player only while talking.
TEST_F(TalkSessionTest, AWholeTurnStreamsIntoTheViewAndEndsWhenPlaybackHas) {
  fetcher_.answer({.pieces = {kSession}})
      .answer(
          {.pieces = {kTranscript, kText1, kAudio, kText2, kAudio, kDone}, .pieceDelayMs = 100});
  talkFor(1000);
  loop_.advance(2000);
  EXPECT_EQ(states(), (States{"listening", "thinking", "thinking", "thinking", "talking", "talking",
                              "talking"}));
  EXPECT_EQ(last().transcript, "Bonjour");
  EXPECT_EQ(last().reply, (std::vector<std::string>{"Salut !", "Ça va ?"}));
  EXPECT_EQ(player_->played, (std::vector<std::string>{"AAAA@24000", "AAAA@24000"}));
  EXPECT_EQ(session().level(), 0.25);
  player_->finishAll();
  loop_.settle();
  EXPECT_EQ(states(), (States{"idle"}));
  EXPECT_EQ(last().problem, std::nullopt);
  EXPECT_EQ(last().reply.size(), 2u);
  EXPECT_EQ(session().level(), 0);
  EXPECT_TRUE(reports_.empty());
}

// Without audio, the done event ends the turn directly in idle.
TEST_F(TalkSessionTest, ATextOnlyReplyEndsAtDone) {
  fetcher_.answer({.pieces = {kSession}}).answer({.pieces = {kText1, kDone}});
  talkFor(1000);
  EXPECT_EQ(states(), (States{"listening", "thinking", "thinking", "idle"}));
}

// A click while the key is held, or a key press during a click-mode turn, is ignored. A turn ends
// only by the means that started it.
TEST_F(TalkSessionTest, ModesDoNotMix) {
  fetcher_.otherwise(fakes::Hang{});
  session().keyDown();
  loop_.advance(1000);
  session().click();
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::listening);
  session().keyUp();
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::thinking);

  session().click();
  loop_.advance(1000);
  session().keyDown();
  session().keyUp();
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::listening);
  session().click();
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::thinking);
}

// The recorder answers 700 ms after the click. In silence, listening lasts at least 30 s from that
// answer and ends within the next 250 ms. With steady sound, listening ends exactly 60 s after the
// click.
TEST_F(TalkSessionTest, ClickModeSilenceAndTheListeningLimit) {
  fetcher_.otherwise(fakes::Hang{});
  recorder_->answerAtOnce = false;
  session().click();
  loop_.advance(700);
  recorder_->starts[0].resolve({recorder_->recording, {}});
  loop_.advance(30000 - 1);
  EXPECT_EQ(last().state, TalkState::listening);
  loop_.advance(250);
  EXPECT_EQ(last().state, TalkState::thinking);

  // Continuous sound: the 60 s limit from the click ends it.
  recorder_->answerAtOnce = true;
  recorder_->recording->longLevel = 0.01;
  session().click();
  const auto clickedAt = loop_.now();
  loop_.advance(60000 - 1);
  EXPECT_EQ(last().state, TalkState::listening);
  loop_.advance(1);
  EXPECT_EQ(last().state, TalkState::thinking);
  EXPECT_EQ(loop_.now() - clickedAt, 60000);
}

// A not_found answer to a turn creates a new session and resends the same recorded bytes once.
TEST_F(TalkSessionTest, NotFoundMakesOneNewSession) {
  fetcher_.answer({.pieces = {kSession}})
      .answer({.pieces = {errorLine("not_found", "Gone.")}})
      .answer({.pieces = {kSession2}})
      .answer({.pieces = {kText1, kDone}});
  talkFor(1000);
  EXPECT_EQ(urls(), (std::vector<std::string>{"/v1/sessions", "/v1/sessions/s-1/turns",
                                              "/v1/sessions", "/v1/sessions/s-2/turns"}));
  EXPECT_EQ(fetcher_.request(3).body, fetcher_.request(1).body);
  EXPECT_EQ(last().reply, (std::vector<std::string>{"Salut !"}));
  EXPECT_EQ(last().state, TalkState::idle);

  // The session id is kept; a second not_found in a row gives up and forgets it.
  fetcher_.answer({.pieces = {errorLine("not_found", "Gone.")}})
      .answer({.pieces = {kSession}})
      .answer({.pieces = {errorLine("not_found", "Still gone.")}})
      .answer({.pieces = {kSession2}})
      .answer({.pieces = {kDone}});
  talkFor(1000);
  EXPECT_EQ(last().problem, "Still gone.");
  talkFor(1000);
  // Requests so far: sessions, s-1 turn, sessions, s-2 turn, s-2 turn (not_found), sessions, s-1
  // turn (not_found again), so index 7 is a fresh session because the id was dropped.
  EXPECT_EQ(urls().at(7), "/v1/sessions");
}

// subscription_required and over_budget show table texts, and the first also calls
// subscriptionNeeded. Other refusals show the server's message. A 401 signs out and shows no
// problem.
TEST_F(TalkSessionTest, FailuresAndWhatTheyShow) {
  struct Case {
    std::vector<fakes::Answer> answers;
    std::optional<std::string> problem;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{{.pieces = {kSession}}, {.pieces = {errorLine("subscription_required", "Pay.")}}},
       strings_.refusals.subscription_required,
       {"subscriptionNeeded"}},
      {{{.pieces = {kSession}}, {.pieces = {errorLine("over_budget", "Enough.")}}},
       strings_.refusals.over_budget,
       {}},
      {{{.pieces = {kSession}}, {.pieces = {errorLine("nothing_heard", "Say again?")}}},
       "Say again?",
       {}},
      {{{.status = 401, .pieces = {R"({"code":"unauthorized","message":"Sign in."})"}}},
       std::nullopt,
       {"signedOut"}},
      {{{.status = 403, .pieces = {R"({"code":"update_required","message":"Update."})"}}},
       "Update.",
       {}},
  };
  for (const auto& c : cases) {
    // leave() resets between cases, so a problem from the previous case does not carry into the
    // next check.
    session().leave();
    for (const auto& answer : c.answers) fetcher_.answer(answer);
    calls_.clear();
    const int stopsBefore = player_->stops;
    talkFor(1000);
    EXPECT_EQ(last().state, TalkState::idle);
    EXPECT_EQ(last().problem, c.problem);
    // Drops "started key", which every case begins with.
    calls_.erase(calls_.begin());  // started
    EXPECT_EQ(calls_, c.calls);
    // Each turn stops the player once when it begins and once when it fails.
    EXPECT_EQ(player_->stops, stopsBefore + 2);  // at the start and at the failure
  }
}

// A click while talking stops the player at once, clears the reply and starts listening. The old
// exchange is ended, and its remaining events publish nothing.
TEST_F(TalkSessionTest, ANewTurnInterruptsTheReply) {
  fetcher_.answer({.pieces = {kSession}})
      .answer({.pieces = {kText1, kAudio, kText2, kDone}, .pieceDelayMs = 100})
      .otherwise(fakes::Hang{});
  talkFor(1000);
  loop_.advance(200);
  EXPECT_EQ(last().state, TalkState::talking);
  const int stopsBefore = player_->stops;
  session().click();
  EXPECT_EQ(player_->stops, stopsBefore + 1);
  EXPECT_EQ(last().state, TalkState::listening);
  const auto published = views_.size();
  loop_.advance(5000);
  EXPECT_EQ(views_.size(), published);
  EXPECT_EQ(last().reply, std::vector<std::string>{});
  EXPECT_TRUE(fetcher_.exchange(1).ended);
  EXPECT_TRUE(reports_.empty());
}

// The failed chunk is reported as playback_failed, and playbackFailed shows once every pending
// play has settled.
TEST_F(TalkSessionTest, PlaybackThatFailsIsReportedAndShown) {
  fetcher_.answer({.pieces = {kSession}}).answer({.pieces = {kAudio, kAudio, kDone}});
  talkFor(1000);
  player_->pending[0].reject(base::namedError("DecodeFailed"));
  player_->pending[1].resolve();
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::idle);
  EXPECT_EQ(last().problem, strings_.playbackFailed);
  EXPECT_EQ(reports_, (std::vector<std::string>{"DecodeFailed/playback_failed"}));
}

// A rejected recording stop counts as a failed turn: internal_error is shown and turn_failed is
// reported.
TEST_F(TalkSessionTest, AnExceptionWhileFinishingIsATurnFailure) {
  recorder_->recording->failStop = true;
  talkFor(1000);
  EXPECT_EQ(last().state, TalkState::idle);
  EXPECT_EQ(last().problem, strings_.apiProblems.internal_error);
  EXPECT_EQ(reports_, (std::vector<std::string>{"EncoderGone/turn_failed"}));
}

// A recorder start rejected after release is reported once as turn_failed, not as a recorder
// problem.
TEST_F(TalkSessionTest, ARecorderThatFailsAfterTheKeyWentUpIsOneTurnFailure) {
  recorder_->answerAtOnce = false;
  session().keyDown();
  loop_.advance(1000);
  session().keyUp();
  loop_.settle();
  recorder_->starts[0].reject(base::namedError("DeviceLost"));
  loop_.settle();
  EXPECT_EQ(last().state, TalkState::idle);
  EXPECT_EQ(last().problem, strings_.apiProblems.internal_error);
  EXPECT_EQ(reports_, (std::vector<std::string>{"DeviceLost/turn_failed"}));
}

// greet() fetches learner details and always calls met. For a first contact, it also opens a
// session and asks for a greeting turn. A 400 answer to that turn ends quietly in idle.
TEST_F(TalkSessionTest, Greetings) {
  // A returning learner: met, nothing shown.
  fetcher_.answer({.pieces = {kMeAgain}});
  session().greet();
  loop_.settle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"met l"}));
  EXPECT_TRUE(views_.empty());

  // No greeting for this learner after all.
  fetcher_.answer({.pieces = {kMeFirst}})
      .answer({.pieces = {kSession}})
      .answer({.status = 400, .pieces = {R"({"code":"invalid_request","message":"No."})"}});
  session().greet();
  loop_.settle();
  EXPECT_EQ(states(), (States{"thinking", "idle"}));
  EXPECT_FALSE(last().greeting);
  EXPECT_EQ(last().problem, std::nullopt);

  // A greeting keeps its flag until the learner talks, and its session carries the first turn.
  session().leave();
  // Discards the states published so far, so the next check sees only this greeting's states.
  states();
  fetcher_.answer({.pieces = {kMeFirst}})
      .answer({.pieces = {kSession2}})
      .answer({.pieces = {kText1, kAudio, kDone}})
      .answer({.pieces = {kDone}});
  session().greet();
  loop_.settle();
  player_->finishAll();
  loop_.settle();
  EXPECT_EQ(states(), (States{"thinking", "thinking", "talking", "idle"}));
  EXPECT_TRUE(last().greeting);
  EXPECT_EQ(last().reply, (std::vector<std::string>{"Salut !"}));
  talkFor(1000);
  EXPECT_FALSE(last().greeting);
  EXPECT_EQ(urls().back(), "/v1/sessions/s-2/turns");
}

// met still fires when a turn started meanwhile, but leave() before the answer suppresses it.
TEST_F(TalkSessionTest, MetAfterATurnBeganButNotAfterLeave) {
  fetcher_.answer({.pieces = {kMeFirst}, .delayMs = 100}).otherwise(fakes::Hang{});
  session().greet();
  session().keyDown();
  loop_.advance(200);
  EXPECT_EQ(calls_, (std::vector<std::string>{"started key", "met l"}));
  EXPECT_EQ(last().state, TalkState::listening);

  calls_.clear();
  session().leave();
  fetcher_.answer({.pieces = {kMeFirst}, .delayMs = 100});
  session().greet();
  session().leave();
  loop_.advance(200);
  EXPECT_TRUE(calls_.empty());
}

// leave() while the recorder start is pending resets the view at once. The late recording is then
// stopped, which is the second stop overall. Nothing more is published, not even the earlier
// turn's delayed reply.
TEST_F(TalkSessionTest, LeaveWhileListeningReleasesTheMicrophone) {
  fetcher_.answer({.pieces = {kSession}}).answer({.pieces = {kText1, kDone}, .delayMs = 500});
  talkFor(1000);  // a turn on its way
  recorder_->answerAtOnce = false;
  session().keyDown();
  session().leave();
  EXPECT_EQ(last(), initialTalkView);
  recorder_->starts.back().resolve({recorder_->recording, {}});
  const auto published = views_.size();
  loop_.advance(1000);
  EXPECT_EQ(recorder_->recording->stops, 2);
  EXPECT_EQ(views_.size(), published);
  EXPECT_EQ(session().level(), 0);
}

}  // namespace
}  // namespace tomlet::voice
