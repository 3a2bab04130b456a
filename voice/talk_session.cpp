/*
 * Runs one spoken conversation: a key hold or a pair of clicks records the learner, and the
 * recording is sent as one turn whose streamed transcript, reply sentences and voice clips flow
 * into a TalkView that is published after each change. All state sits in a shared Core. Coroutines
 * hold it strongly, while timer and recorder callbacks hold it weakly, so stray callbacks can
 * outlive the session. startListening opens the recorder and arms the timers, then finishListening
 * drives sendTurn, which calls readStream and then settlePlayback. The greeting path runs the same
 * stream reading. Every step captures the generation and stops touching the view once it has moved
 * on; leave and the destructor raise it and cancel the timers.
 */
#include "voice/talk_session.h"

#include <stdexcept>
#include <utility>

namespace tomlet::voice {

using base::Promise;

namespace {
// Key turns end on keyUp or at the listening cap. Click turns end on a second click, at the cap,
// or through the silence watch.
enum class Mode { key, click };
}  // namespace

struct TalkSession::Core {
  TalkPorts ports;
  TalkView view;
  // Raised by each start of listening, each greeting, leave and destruction. Async work compares
  // its captured copy against this value before touching the view.
  std::uint64_t generation = 0;
  // Raised only by leave and destruction, so the met callback still fires across a new turn but
  // not across a leave.
  std::uint64_t meeting = 0;
  Mode mode = Mode::key;
  // Lets keyDown ignore repeats while the key stays down.
  bool keyHeld = false;
  bool closed = false;  // the session object is gone
  std::optional<std::string> sessionId;
  // The recorder start of the latest listening. sendTurn waits on it, and leave and the destructor
  // stop the recording it yields.
  std::optional<Promise<RecorderStart>> pendingStart;
  // Set only once the start succeeds. Read for level meters and by the silence watch.
  std::shared_ptr<Recording> live;
  // now() at the moment the recorder start succeeded; the minimum-length check measures from here.
  std::int64_t readyAt = 0;
  // These start as no-ops, so calling them before anything is armed does nothing.
  base::Cancel cancelMaxListening = [] {};
  base::Cancel cancelSilenceWatch = [] {};
  base::Cancel abortStream = [] {};

  void publish() {
    if (!closed) ports.show(view);
  }
  void report(const base::Error& error, std::string_view code) const {
    if (!closed && ports.report) ports.report(error, code);
  }
  const i18n::Strings& strings() const { return *ports.strings; }
};

namespace {

using Core = TalkSession::Core;
using CorePtr = std::shared_ptr<Core>;
using Playback = std::shared_ptr<std::vector<Promise<void>>>;

// How reading one streamed answer ended.
struct ReadEnd {
  // abandoned means the generation moved on during reading, and failure means the stream sent an
  // error event. Neither set means the stream simply ran out.
  bool abandoned = false;
  std::optional<Failure> failure;
};

// Any other code, including unknown ones, falls back to the generic internal-error text.
std::string recorderProblemText(const Core& core, std::string_view code) {
  const auto& problems = core.strings().recorderProblems;
  if (code == kMicrophoneDenied) return problems.microphone_denied;
  if (code == kNoMicrophone) return problems.no_microphone;
  if (code == kUnsupported) return problems.unsupported;
  return core.strings().apiProblems.internal_error;
}

// An exception escaped finishing, greeting or a recorder start. Work that
// has been abandoned meanwhile leaves the view to whatever replaced it.
void unexpected(const CorePtr& core, std::uint64_t generation, const base::Error& error) {
  // The error is reported even for stale work; only the view is left alone then.
  core->report(error, telemetry::kTurnFailed);
  if (core->closed || core->generation != generation) return;
  core->ports.player->stop();
  core->view.state = TalkState::idle;
  core->view.problem = core->strings().apiProblems.internal_error;
  core->publish();
}

// Stops playback and returns to idle. Over budget and subscription required get fixed texts,
// unauthorized gets no text, and any other code shows the service's own message.
void failWith(const CorePtr& core, const Failure& failure) {
  core->ports.player->stop();
  const auto& refusals = core->strings().refusals;
  std::optional<std::string> problem;
  if (failure.code == kOverBudget) {
    problem = refusals.over_budget;
  } else if (failure.code == kSubscriptionRequired) {
    problem = refusals.subscription_required;
  } else if (failure.code != kUnauthorized) {
    problem = failure.message;
  }
  core->view.state = TalkState::idle;
  core->view.problem = std::move(problem);
  core->publish();
  // The view is published before the sign-out or subscription callbacks run, and neither callback
  // runs once the session is closed.
  if (core->closed) return;
  if (failure.code == kUnauthorized) core->ports.signedOut();
  if (failure.code == kSubscriptionRequired && core->ports.subscriptionNeeded) {
    core->ports.subscriptionNeeded();
  }
}

// A new abort for the stream about to be read.
base::AbortSignal newStreamAbort(const CorePtr& core) {
  base::AbortController controller;
  // Replaces the previous hook, so startListening, leave and the destructor abort only the latest
  // stream.
  core->abortStream = [controller]() mutable { controller.abort(); };
  return controller.signal();
}

Promise<ReadEnd> readStream(CorePtr core, EventStream stream, std::uint64_t generation,
                            Playback playback) {
  for (;;) {
    auto next = stream.next();
    std::optional<StreamEvent> event = co_await next;
    // Checked after every event, so a turn overtaken by new listening or a leave stops its stream
    // and leaves the view untouched.
    if (core->generation != generation) {
      stream.stop();
      co_return ReadEnd{true, std::nullopt};
    }
    // A stream that runs out ends normally. Events with no branch below, such as done, are skipped
    // and reading continues.
    if (!event) co_return ReadEnd{};
    if (auto* transcript = std::get_if<TranscriptEvent>(&*event)) {
      core->view.transcript = transcript->text;
      core->publish();
    } else if (auto* text = std::get_if<TextEvent>(&*event)) {
      core->view.reply.push_back(text->text);
      core->publish();
    } else if (auto* audio = std::get_if<AudioEvent>(&*event)) {
      // The first audio event switches the view to talking. Each clip plays as it arrives, and its
      // promise is kept for settlePlayback.
      core->view.state = TalkState::talking;
      core->publish();
      auto played = core->ports.player->play(std::move(audio->data), audio->sampleRate);
      // Rejections are dealt with once playback settles, or dropped with an abandoned turn.
      played.onSettled([](const Promise<void>&) {});
      playback->push_back(played);
    } else if (auto* error = std::get_if<ErrorEvent>(&*event)) {
      co_return ReadEnd{false, error->failure};
    }
  }
}

Promise<void> settlePlayback(CorePtr core, Playback playback, std::uint64_t generation) {
  // Waits for every clip, failed ones included, so the view stays talking until the last clip
  // ends.
  auto all = base::allSettled(*playback);
  std::vector<Promise<void>> settled = co_await all;
  if (core->generation != generation) co_return;
  core->view.state = TalkState::idle;
  core->view.problem = std::nullopt;
  // Only the first failed clip is reported and shown.
  for (const auto& played : settled) {
    if (!played.ok()) {
      core->report(played.error(), telemetry::kPlaybackFailed);
      core->view.problem = core->strings().playbackFailed;
      break;
    }
  }
  core->publish();
}

Promise<void> sendTurn(CorePtr core) {
  // A keyUp or timer firing in any state other than listening does nothing.
  if (core->view.state != TalkState::listening) co_return;
  const std::uint64_t generation = core->generation;
  // Taken before any wait, so the length counts from readiness to the moment finishing was asked
  // for.
  const std::int64_t finishAt = core->ports.now();
  core->cancelMaxListening();
  core->cancelSilenceWatch();
  core->view.state = TalkState::thinking;
  core->publish();

  if (!core->pendingStart) co_return;
  auto start = *core->pendingStart;
  RecorderStart started;
  try {
    started = co_await start;
  } catch (...) {
    co_return;  // a start that failed is reported where it was made, once
  }
  if (!started.recording) co_return;  // its problem is on show already
  auto stopping = started.recording->stop();
  AudioBlob audio = co_await stopping;
  // Cleared even for a stale turn, unless a newer recording has already taken its place.
  if (core->live == started.recording) core->live.reset();
  if (core->generation != generation) co_return;
  core->pendingStart.reset();
  // Also a key released before the microphone was ready: it finished before it began.
  if (finishAt - core->readyAt < kMinimumRecordingMs) {
    core->view.state = TalkState::idle;
    core->publish();
    co_return;
  }

  auto playback = std::make_shared<std::vector<Promise<void>>>();
  // At most two tries. A not-found error on the first try drops the session and sends the same
  // audio in a new one. Not-found again, or any other failure, goes to failWith.
  for (int attempt = 0;; ++attempt) {
    if (!core->sessionId) {
      auto opening = core->ports.api->startSession();
      ApiResult<SessionStart> session = co_await opening;
      if (core->generation != generation) co_return;
      if (!session.ok) {
        failWith(core, session.failure);
        co_return;
      }
      core->sessionId = session.value.sessionId;
    }
    auto signal = newStreamAbort(core);
    auto reading = readStream(core, core->ports.api->turn(*core->sessionId, audio, signal),
                              generation, playback);
    ReadEnd end = co_await reading;
    if (end.abandoned) co_return;
    if (end.failure) {
      if (end.failure->code == kNotFound) {
        // The service forgot the session: the same audio goes once more, in a new one.
        core->sessionId.reset();
        if (attempt == 0) continue;
      }
      failWith(core, *end.failure);
      co_return;
    }
    break;
  }
  // Reached only after a stream ended without an error event.
  auto settling = settlePlayback(core, playback, generation);
  co_await settling;
}

Promise<void> finishListening(CorePtr core) {
  // sendTurn never raises the generation, so this matches the value it works under.
  const std::uint64_t generation = core->generation;
  auto sending = sendTurn(core);
  try {
    co_await sending;
  } catch (...) {
    unexpected(core, generation, base::Error::fromException(std::current_exception()));
  }
}

// Polls every kSilencePollMs during a click turn. lastSoundAt is shared by every re-arm, so
// silence counts from the last poll that heard sound, or from readiness. With 250 ms polls and a
// 30000 ms limit, unbroken silence ends the turn at the first poll at least 30 s after the last
// sound.
void armSilenceWatch(const CorePtr& core, std::uint64_t generation,
                     std::shared_ptr<std::int64_t> lastSoundAt) {
  // A weak pointer, so a pending timer does not keep Core alive after the session is gone.
  std::weak_ptr<Core> weak = core;
  core->cancelSilenceWatch = core->ports.after(kSilencePollMs, [weak, generation, lastSoundAt] {
    auto core = weak.lock();
    if (!core || core->closed || core->generation != generation ||
        core->view.state != TalkState::listening) {
      return;
    }
    if (core->live && core->live->level() > kSoundThreshold) *lastSoundAt = core->ports.now();
    if (core->ports.now() - *lastSoundAt >= kSilenceLimitMs) {
      finishListening(core);
    } else {
      // Each poll arms the next, and the stored cancel always refers to the latest timer.
      armSilenceWatch(core, generation, lastSoundAt);
    }
  });
}

void startListening(const CorePtr& core, Mode mode) {
  // A second start while listening is ignored, so the turn keeps its mode and recorder.
  if (core->view.state == TalkState::listening) return;
  const std::uint64_t generation = ++core->generation;
  core->mode = mode;
  // Starting to listen interrupts any reply: playback stops and the current stream is aborted.
  core->ports.player->stop();
  core->abortStream();
  auto start = core->ports.recorder->start();
  core->pendingStart = start;
  if (core->ports.started) core->ports.started(mode == Mode::click ? "button" : "key");

  std::weak_ptr<Core> weak = core;
  // Caps every turn, key or click, at kMaximumListeningMs.
  core->cancelMaxListening = core->ports.after(kMaximumListeningMs, [weak, generation] {
    auto core = weak.lock();
    if (core && !core->closed && core->generation == generation) finishListening(core);
  });
  // Clears the previous transcript, reply, problem text and greeting flag.
  core->view = TalkView{TalkState::listening, std::nullopt, {}, std::nullopt, false};
  core->publish();

  // Attached before any finish can wait on the same start, so the ready time
  // is known by the time a finish looks at it.
  start.onSettled([weak, generation](const Promise<RecorderStart>& settled) {
    auto core = weak.lock();
    if (!core || core->closed || core->generation != generation) {
      // A failed start that belongs to a stale or closed turn is read, but neither reported nor
      // shown.
      if (!settled.ok()) (void)settled.error();
      return;
    }
    if (!settled.ok()) {
      unexpected(core, generation, settled.error());
      return;
    }
    const RecorderStart& answer = settled.value();
    // A start with no recording ends the turn idle with its problem text; sendTurn later finds no
    // recording and returns.
    if (!answer.recording) {
      core->view.state = TalkState::idle;
      core->view.problem = recorderProblemText(*core, answer.problem);
      core->publish();
      return;
    }
    core->live = answer.recording;
    core->readyAt = core->ports.now();
    if (core->mode == Mode::click) {
      armSilenceWatch(core, generation, std::make_shared<std::int64_t>(core->readyAt));
    }
  });
}

Promise<void> runGreeting(CorePtr core) {
  // Greets only an idle session with no service session yet. A greeting therefore never interrupts
  // a turn and runs at most once per service session.
  if (core->view.state != TalkState::idle || core->sessionId) co_return;
  const std::uint64_t generation = ++core->generation;
  const std::uint64_t meeting = core->meeting;

  auto asking = core->ports.api->me();
  ApiResult<Me> me = co_await asking;
  // Delivered even when a turn has begun meanwhile, but not after a leave.
  if (me.ok && core->meeting == meeting && !core->closed && core->ports.met) {
    core->ports.met(me.value);
  }
  if (core->generation != generation) co_return;
  // Of the failures me can return, only unauthorized is shown; the others leave the session
  // silently idle.
  if (!me.ok) {
    if (me.failure.code == kUnauthorized) failWith(core, me.failure);
    co_return;
  }
  // Only a learner's first contact gets a greeting.
  if (!me.value.firstContact) co_return;

  auto opening = core->ports.api->startSession();
  ApiResult<SessionStart> session = co_await opening;
  if (core->generation != generation) co_return;
  if (!session.ok) {
    failWith(core, session.failure);
    co_return;
  }
  core->sessionId = session.value.sessionId;
  // greeting stays true until the next startListening rebuilds the view.
  core->view = TalkView{TalkState::thinking, std::nullopt, {}, std::nullopt, true};
  core->publish();

  auto signal = newStreamAbort(core);
  auto playback = std::make_shared<std::vector<Promise<void>>>();
  auto reading =
      readStream(core, core->ports.api->opening(*core->sessionId, signal), generation, playback);
  ReadEnd end = co_await reading;
  if (end.abandoned) co_return;
  if (end.failure) {
    if (end.failure->code == kInvalidRequest) {
      // No greeting for this learner.
      core->view.state = TalkState::idle;
      core->view.greeting = false;
      core->publish();
    } else {
      failWith(core, *end.failure);
    }
    co_return;
  }
  auto settling = settlePlayback(core, playback, generation);
  co_await settling;
}

Promise<void> greeting(CorePtr core) {
  auto running = runGreeting(core);
  // The greeting raised the generation as it began.
  const std::uint64_t generation = core->generation;
  try {
    co_await running;
  } catch (...) {
    unexpected(core, generation, base::Error::fromException(std::current_exception()));
  }
}

}  // namespace

// The final return covers values outside the four enumerators.
std::string_view nameOf(TalkState state) {
  switch (state) {
    case TalkState::idle:
      return "idle";
    case TalkState::listening:
      return "listening";
    case TalkState::thinking:
      return "thinking";
    case TalkState::talking:
      return "talking";
  }
  return "idle";
}

TalkSession::TalkSession(TalkPorts ports) : core_(std::make_shared<Core>()) {
  // Only the required ports are checked; the optional ones may stay empty.
  if (!ports.recorder || !ports.player || !ports.api || !ports.strings || !ports.now ||
      !ports.after || !ports.show || !ports.signedOut) {
    throw std::invalid_argument(
        "TalkSession needs recorder, player, api, strings, now, after, "
        "show and signedOut");
  }
  core_->ports = std::move(ports);
}

TalkSession::~TalkSession() {
  auto& core = *core_;
  // Set first, so nothing below or in later callbacks publishes or reports.
  core.closed = true;
  ++core.generation;
  ++core.meeting;
  core.abortStream();
  core.cancelMaxListening();
  core.cancelSilenceWatch();
  core.ports.player->stop();
  // A recorder still opening is stopped once it opens. Its audio and any failure are dropped.
  if (core.pendingStart) {
    core.pendingStart->onSettled([](const Promise<RecorderStart>& settled) {
      if (settled.ok() && settled.value().recording) {
        settled.value().recording->stop().onSettled([](const Promise<AudioBlob>& stopped) {
          if (!stopped.ok()) (void)stopped.error();
        });
      } else if (!settled.ok()) {
        (void)settled.error();
      }
    });
  }
}

void TalkSession::keyDown() {
  if (core_->keyHeld) return;
  core_->keyHeld = true;
  startListening(core_, Mode::key);
}

void TalkSession::keyUp() {
  core_->keyHeld = false;
  // After a turn has already finished, the state is no longer listening, so sendTurn returns at
  // once.
  if (core_->mode == Mode::key) finishListening(core_);
}

void TalkSession::click() {
  // A click while listening ends only a click turn; during a key turn it is ignored.
  if (core_->view.state == TalkState::listening) {
    if (core_->mode == Mode::click) finishListening(core_);
    return;
  }
  startListening(core_, Mode::click);
}

void TalkSession::dismiss() {
  // Publishes only when there was a problem to clear.
  if (!core_->view.problem) return;
  core_->view.problem = std::nullopt;
  core_->publish();
}

void TalkSession::leave() {
  auto& core = *core_;
  ++core.generation;
  ++core.meeting;
  // The next turn opens a new service session.
  core.sessionId.reset();
  core.keyHeld = false;
  core.abortStream();
  core.cancelMaxListening();
  core.cancelSilenceWatch();
  core.ports.player->stop();
  // The recording is released only when a turn was listening. Its audio is never sent, because the
  // generation has already moved on.
  if (core.view.state == TalkState::listening && core.pendingStart) {
    // The microphone is released once it has opened; its audio is dropped.
    std::weak_ptr<Core> weak = core_;
    core.pendingStart->onSettled([weak](const Promise<RecorderStart>& settled) {
      if (!settled.ok()) {
        (void)settled.error();  // already dealt with where the start was asked for
        return;
      }
      if (!settled.value().recording) return;
      settled.value().recording->stop().onSettled([weak](const Promise<AudioBlob>& stopped) {
        auto core = weak.lock();
        if (!stopped.ok() && core) core->report(stopped.error(), telemetry::kTurnFailed);
      });
    });
  }
  core.pendingStart.reset();
  core.live.reset();
  // Back to the initial view, dropping any problem text.
  core.view = initialTalkView;
  core.publish();
}

void TalkSession::greet() { greeting(core_); }

double TalkSession::level() const {
  switch (core_->view.state) {
    case TalkState::listening:
      // live stays empty until the recorder start succeeds, so the level is 0 until then.
      return core_->live ? core_->live->levelNow() : 0;
    case TalkState::talking:
      return core_->ports.player->level();
    default:
      return 0;
  }
}

const TalkView& TalkSession::view() const { return core_->view; }

}  // namespace tomlet::voice
