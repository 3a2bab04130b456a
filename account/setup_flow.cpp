/*
 * Runs the set-up step's microphone test and try on a shared Core that the public methods hand to
 * free coroutines; a coroutine that resumes after the SetupFlow is destroyed finds `closed` set
 * and publishes nothing. testMicrophone only asks the recorder and stops any recording at once.
 * clickToTry and talkKeyDown go through beginTry, which keeps the recording in `open` until the
 * time limit, talkKeyUp or a second click ends it through endTry. finishSetup needs a granted
 * microphone and the account given to start.
 */
#include "account/setup_flow.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace tomlet::account {

using base::Promise;

struct SetupFlow::Core {
  SetupPorts ports;
  Publish publishPort;
  std::function<Step()> currentStep;
  std::function<base::Cancel(std::int64_t, std::function<void()>)> after;
  telemetry::Report reportPort;
  // Set by the destructor; publish and report check it, and so does the limit timer's task before
  // calling its handler.
  bool closed = false;

  std::string microphone = std::string(kMicrophoneUntested);
  bool busy = false;
  bool listening = false;
  bool tried = false;
  std::shared_ptr<voice::Recording> open;
  // Stays true from a try's begin until a key-up, a second click, a click try's limit or a failed
  // click start drops it; meanwhile a microphone test and a second key-down are refused.
  bool tryWanted = false;
  bool recorderStarting = false;
  base::Cancel cancelLimit = [] {};
  std::optional<voice::Me> me;

  // Reads the onboarding flow's step on each call, so a coroutine that resumes after the flow
  // moved on stops without publishing.
  bool inSetup() const { return !closed && currentStep() == Step::setup; }

  void report(const base::Error& error, std::string_view code) const {
    if (!closed && reportPort) reportPort(error, code);
  }

  void publish() {
    if (closed) return;
    OnboardingScreen screen;
    screen.step = Step::setup;
    screen.microphone = microphone;
    screen.busy = busy;
    screen.listening = listening;
    screen.tried = tried;
    // True only when the optional openAtLogin port was given.
    screen.opensAtLogin = static_cast<bool>(ports.openAtLogin);
    publishPort(screen);
  }

  // Stops a recording whose audio nobody wants.
  void discard(const std::shared_ptr<voice::Recording>& recording) {
    try {
      auto stopped = recording->stop();
      stopped.onSettled([](const Promise<voice::AudioBlob>& settled) {
        if (!settled.ok()) (void)settled.error();  // the audio was not wanted anyway
      });
    } catch (...) {
      // A recording that cannot be stopped cleanly is let go all the same.
    }
  }

  void closeMicrophone() {
    // The exchange installs a no-op before the old cancel runs, so a second close cancels nothing
    // twice.
    std::exchange(cancelLimit, [] {})();
    if (auto recording = std::exchange(open, nullptr)) discard(recording);
  }

  void endTry() {
    // With nothing open this does nothing, so a limit and a key-up that both arrive end the try
    // only once.
    if (!open) return;
    closeMicrophone();
    if (inSetup()) {
      listening = false;
      tried = true;
      publish();
    }
  }
};

namespace {

using Core = SetupFlow::Core;
using CorePtr = std::shared_ptr<Core>;

// The recorder's answer; a start that throws counts as a recorder problem.
Promise<voice::RecorderStart> startRecorder(CorePtr core) {
  try {
    auto starting = core->ports.recorder->start();
    voice::RecorderStart started = co_await starting;
    co_return started;
  } catch (...) {
    core->report(base::Error::fromException(std::current_exception()), telemetry::kRecorderFailed);
    co_return voice::RecorderStart{nullptr, std::string(voice::kUnsupported)};
  }
}

Promise<void> testMicrophoneOf(CorePtr core) {
  if (!core->inSetup() || core->busy || core->tryWanted) co_return;
  core->busy = true;
  core->publish();
  auto starting = startRecorder(core);
  voice::RecorderStart started = co_await starting;
  // The test only checks for permission: the recording is stopped at once and its audio dropped.
  if (started.recording) core->discard(started.recording);
  if (!core->inSetup()) co_return;
  core->busy = false;
  core->microphone = started.recording ? std::string(kMicrophoneGranted) : started.problem;
  core->publish();
}

Promise<bool> beginTry(CorePtr core, std::int64_t limitMs, std::function<void()> onLimit) {
  core->tryWanted = true;
  core->recorderStarting = true;
  auto starting = startRecorder(core);
  voice::RecorderStart started = co_await starting;
  core->recorderStarting = false;
  if (!started.recording) {
    if (core->inSetup()) {
      core->microphone = started.problem;
      core->publish();
    }
    co_return false;
  }
  // The recorder did start, so true is returned even when the try was dropped during the start,
  // the step changed, or another try already holds a recording.
  if (!core->tryWanted || !core->inSetup() || core->open) {
    core->discard(started.recording);
    co_return true;
  }
  core->open = started.recording;
  std::weak_ptr<Core> weak = core;
  // A weak pointer, so a pending timer does not keep the Core alive.
  core->cancelLimit = core->after(limitMs, [weak, onLimit] {
    if (auto alive = weak.lock(); alive && !alive->closed) onLimit();
  });
  core->microphone = std::string(kMicrophoneGranted);
  core->listening = true;
  core->publish();
  co_return true;
}

Promise<void> talkKeyDownOf(CorePtr core) {
  if (!core->inSetup() || core->busy || core->tryWanted) co_return;
  std::weak_ptr<Core> weak = core;
  // The key try's limit does not clear tryWanted, so after it fires, further key-downs and tests
  // stay refused until talkKeyUp.
  auto trying = beginTry(core, kKeyTryLimitMs, [weak] {
    if (auto alive = weak.lock()) alive->endTry();
  });
  co_await trying;
}

Promise<void> clickToTryOf(CorePtr core) {
  if (!core->inSetup() || core->busy) co_return;
  if (core->open) {
    core->tryWanted = false;
    core->endTry();
    co_return;
  }
  // A click while the recorder is still starting cancels that try instead of starting another.
  if (core->recorderStarting) {
    core->tryWanted = false;  // the recording, when it comes, is discarded
    co_return;
  }
  std::weak_ptr<Core> weak = core;
  auto trying = beginTry(core, kClickTryLimitMs, [weak] {
    if (auto alive = weak.lock()) {
      alive->tryWanted = false;
      alive->endTry();
    }
  });
  const bool began = co_await trying;
  // A failed start clears the wish so the next click can begin again.
  if (!began) core->tryWanted = false;
}

Promise<void> finishSetupOf(CorePtr core) {
  if (!core->inSetup() || core->busy || core->microphone != kMicrophoneGranted || !core->me) {
    co_return;
  }
  core->busy = true;
  core->publish();
  // A failing openAtLogin is only reported; setup is still marked.
  if (core->ports.openAtLogin) {
    try {
      auto turningOn = core->ports.openAtLogin();
      co_await turningOn;
    } catch (...) {
      core->report(base::Error::fromException(std::current_exception()), telemetry::kShellFailed);
    }
  }
  if (!core->inSetup()) co_return;
  core->ports.markSetUp();
  OnboardingScreen ready;
  ready.step = Step::signedIn;
  ready.me = core->me;
  // Published through publishPort directly, since publish() always builds a setup screen.
  core->publishPort(ready);
}

}  // namespace

SetupFlow::SetupFlow(SetupPorts ports, Publish publish, std::function<Step()> currentStep,
                     std::function<base::Cancel(std::int64_t, std::function<void()>)> after,
                     telemetry::Report report)
    : core_(std::make_shared<Core>()) {
  // openAtLogin and report may be empty.
  if (!ports.recorder || !ports.isSetUp || !ports.markSetUp || !publish || !currentStep || !after) {
    throw std::invalid_argument("SetupFlow needs a recorder, the set-up mark, publish and timers");
  }
  core_->ports = std::move(ports);
  core_->publishPort = std::move(publish);
  core_->currentStep = std::move(currentStep);
  core_->after = std::move(after);
  core_->reportPort = std::move(report);
}

SetupFlow::~SetupFlow() {
  // The microphone is closed through closeMicrophone rather than endTry, so nothing is published
  // on the way out.
  core_->closeMicrophone();
  core_->closed = true;
}

// Resets only what the screen shows; an open recording and tryWanted are left as they are.
void SetupFlow::start(voice::Me me) {
  core_->me = std::move(me);
  core_->microphone = std::string(kMicrophoneUntested);
  core_->busy = false;
  core_->listening = false;
  core_->tried = false;
  core_->publish();
}

void SetupFlow::closeMicrophone() { core_->closeMicrophone(); }

void SetupFlow::letGo() {
  core_->tryWanted = false;
  core_->closeMicrophone();
}

Promise<void> SetupFlow::testMicrophone() { return testMicrophoneOf(core_); }

Promise<void> SetupFlow::clickToTry() { return clickToTryOf(core_); }

Promise<void> SetupFlow::talkKeyDown() { return talkKeyDownOf(core_); }

void SetupFlow::talkKeyUp() {
  core_->tryWanted = false;
  core_->endTry();
}

double SetupFlow::level() const { return core_->open ? core_->open->levelNow() : 0.0; }

Promise<void> SetupFlow::finishSetup() { return finishSetupOf(core_); }

}  // namespace tomlet::account
