/*
 * Decides when a nudge line goes on show. A check repeats five seconds after each answer and
 * senses idle time, screen wake and microphone use. When the learner is at the computer and not
 * lately busy, it asks whether talking time is left, then shows one line for twenty seconds. All
 * state sits in a shared core, and timer callbacks hold it weakly. Every piece of work carries the
 * generation it began under and ends quietly once `current` fails after start, stop or
 * destruction.
 */
#include "companion/nudge_scheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

namespace tomlet::companion {

using base::Promise;

// Example: a signal on from 0 ms counts as busy up to 10,799,999 ms and not at 10,800,000. One off
// reading clears the start, so the next on begins a fresh three hours.
bool ProbeTracker::feed(bool on, std::int64_t now) {
  if (!on) {
    since_.reset();
    return false;
  }
  if (!since_) since_ = now;
  return now - *since_ < kBusyExpiryMs;
}

// Times are monotonic milliseconds; an empty optional stands for minus
// infinity, except `laterUntil`, where it stands for infinity.
struct NudgeScheduler::Core {
  Ports ports;
  std::vector<std::string> lines;
  bool showing = false;
  bool talkIdle = true;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastNudge;
  std::optional<std::int64_t> laterUntil;
  ProbeTracker screen;
  ProbeTracker microphone;
  std::optional<std::int64_t> lastBusy;
  std::optional<std::int64_t> checkStarted;
  std::optional<std::int64_t> heldUntil;
  bool running = false;
  bool failureReported = false;
  // Raised by start, stop and the destructor, so work begun under an older value is ignored when
  // it answers.
  std::uint64_t generation = 0;
  bool closed = false;
  base::Cancel cancelCheck;
  base::Cancel cancelLife;
  std::mt19937_64 engine{std::random_device{}()};

  bool current(std::uint64_t of) const { return !closed && generation == of; }

  // Keeps the monotonic time for this run's gap, and the wall-clock time in storage, where the
  // next run's constructor reads it back.
  void mark() {
    lastNudge = ports.now();
    ports.storage->set(std::string(kNudgeLastAtKey), std::to_string(ports.today()));
  }

  // Cancels the life timer even when nothing shows. The event goes out only while a nudge is on
  // show, so a second call tells nothing.
  void takeDown(std::optional<voice::UsageEvent> event) {
    if (cancelLife) std::exchange(cancelLife, nullptr)();
    if (!showing) return;
    showing = false;
    ports.show(std::nullopt);
    if (event) ports.tell(*event);
  }

  // Example of the gap rule: a nudge at 0 ms put off with later at 5,000 ms sets laterUntil to
  // 605,000, so the next nudge may come then instead of at 2,700,000.
  bool eligible(std::int64_t t) const {
    return t - createdAt >= kStartHoldMs &&
           (!checkStarted || t - *checkStarted >= kBudgetGuardMs) &&
           (!heldUntil || t >= *heldUntil) && talkIdle &&
           (!lastNudge || t - *lastNudge >= kGapMs || (laterUntil && t >= *laterUntil)) &&
           !ports.resting();
  }

  double draw() {
    if (ports.random) return ports.random();
    return std::uniform_real_distribution<double>(0, 1)(engine);
  }
};

namespace {

using Core = NudgeScheduler::Core;
using CorePtr = std::shared_ptr<Core>;

std::optional<std::int64_t> decimalOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void showNudge(const CorePtr& core, std::uint64_t generation) {
  core->mark();
  core->laterUntil.reset();
  core->showing = true;
  std::optional<std::string> line;
  if (!core->lines.empty()) {
    double drawn = core->draw();
    // A draw outside [0, 1) from a faulty source still picks a line.
    if (!(drawn >= 0)) drawn = 0;
    const std::size_t count = core->lines.size();
    // Example: with three lines, a draw of 0.5 picks index 1, and a draw of 1.0 or more is capped
    // at index 2.
    const auto index =
        std::min(count - 1, static_cast<std::size_t>(std::min(drawn, 1.0) * double(count)));
    line = core->lines[index];
  }
  core->ports.show(line);
  core->ports.tell({"nudge_shown", std::nullopt});
  // show and tell may call back into the scheduler, so the life timer is armed only if this
  // generation still holds and the nudge was not already taken down.
  if (!core->current(generation) || !core->showing) return;
  std::weak_ptr<Core> weak = core;
  core->cancelLife = core->ports.after(NudgeScheduler::kLifeMs, [weak] {
    auto core = weak.lock();
    if (!core || core->closed) return;
    core->cancelLife = nullptr;
    core->takeDown(voice::UsageEvent{"nudge_timed_out", std::nullopt});
  });
}

Promise<void> tryNudge(CorePtr core, std::uint64_t generation, std::int64_t t) {
  if (!core->eligible(t)) co_return;
  core->checkStarted = t;
  bool left = false;
  try {
    auto asking = core->ports.budgetLeft();
    left = co_await asking;
  } catch (...) {
    left = false;  // a failed budget check counts as no time left
  }
  if (!core->current(generation)) co_return;
  const std::int64_t answeredAt = core->ports.now();
  if (core->checkStarted == t) core->checkStarted.reset();
  // Example: a no-time-left answer at 100,000 ms holds every nudge until 1,000,000 ms.
  if (!left) core->heldUntil = answeredAt + NudgeScheduler::kNoBudgetHoldMs;
  // Too late to be worth a nudge; another check may have begun meanwhile.
  if (answeredAt - t > NudgeScheduler::kBudgetGuardMs) co_return;
  if (left && core->eligible(answeredAt)) showNudge(core, generation);
}

void armCheck(const CorePtr& core, std::uint64_t generation);

Promise<void> runCheck(CorePtr core, std::uint64_t generation) {
  std::optional<Sensed> sensed;
  std::optional<base::Error> failure;
  try {
    auto sensing = core->ports.sense();
    sensed = co_await sensing;
  } catch (const base::Error& error) {
    failure = error;
  } catch (...) {
    failure = base::Error::fromException(std::current_exception());
  }
  if (!core->current(generation)) co_return;
  if (sensed) {
    const std::int64_t t = core->ports.now();
    // Both trackers hear every check, so each knows how long its signal has lasted.
    const bool screenBusy = core->screen.feed(sensed->screenKeptAwake, t);
    const bool microphoneBusy = core->microphone.feed(sensed->microphoneInUse, t);
    // Example: a last busy reading at 100,000 ms lets a nudge be tried from 160,000 ms on, once
    // idle time is under a minute.
    if (screenBusy || microphoneBusy) core->lastBusy = t;
    if (sensed->idleSeconds < NudgeScheduler::kAtComputerSeconds &&
        (!core->lastBusy || t - *core->lastBusy >= NudgeScheduler::kBusyHoldMs)) {
      auto trying = tryNudge(core, generation, t);
      (void)trying;
    }
  } else if (!core->failureReported) {
    core->failureReported = true;
    core->ports.failed(*failure);
  }
  if (core->current(generation)) armCheck(core, generation);
}

void armCheck(const CorePtr& core, std::uint64_t generation) {
  std::weak_ptr<Core> weak = core;
  core->cancelCheck = core->ports.after(NudgeScheduler::kCheckPauseMs, [weak, generation] {
    auto core = weak.lock();
    if (!core || !core->current(generation)) return;
    core->cancelCheck = nullptr;
    auto checking = runCheck(core, generation);
    (void)checking;
  });
}

}  // namespace

NudgeScheduler::NudgeScheduler(Ports ports) : core_(std::make_shared<Core>()) {
  if (!ports.after || !ports.now || !ports.today || !ports.storage || !ports.sense ||
      !ports.failed || !ports.resting || !ports.budgetLeft || !ports.show || !ports.tell) {
    throw std::invalid_argument("NudgeScheduler needs every port but random");
  }
  core_->ports = std::move(ports);
  core_->createdAt = core_->ports.now();
  // A stored time in the future counts as now.
  if (auto stored = core_->ports.storage->get(kNudgeLastAtKey)) {
    if (auto at = decimalOf(*stored); at && *at > 0) {
      // Moves the stored wall-clock time onto the monotonic clock at the same distance back:
      // stored 1,000 with today at 4,000 and createdAt 50,000 gives 47,000. Zero or unreadable
      // values leave no last nudge.
      core_->lastNudge = core_->createdAt - std::max<std::int64_t>(0, core_->ports.today() - *at);
    }
  }
}

NudgeScheduler::~NudgeScheduler() {
  core_->closed = true;
  ++core_->generation;
  if (core_->cancelCheck) std::exchange(core_->cancelCheck, nullptr)();
  if (core_->cancelLife) std::exchange(core_->cancelLife, nullptr)();
}

// The lines are replaced on every call. The reset and the first check happen only when not
// running, and lastNudge and talkIdle carry over.
void NudgeScheduler::start(std::vector<std::string> lines) {
  auto& core = *core_;
  core.lines = std::move(lines);
  if (core.running) return;
  core.running = true;
  ++core.generation;
  core.screen = {};
  core.microphone = {};
  core.lastBusy.reset();
  core.checkStarted.reset();
  core.heldUntil.reset();
  core.laterUntil.reset();
  core.failureReported = false;
  armCheck(core_, core.generation);
}

void NudgeScheduler::stop() {
  auto& core = *core_;
  core.running = false;
  ++core.generation;
  if (core.cancelCheck) std::exchange(core.cancelCheck, nullptr)();
  core.takeDown(std::nullopt);
}

void NudgeScheduler::dismiss() { core_->takeDown(std::nullopt); }

void NudgeScheduler::putOff(std::string_view how) {
  if (how != "not_now" && how != "later") {
    throw std::invalid_argument("a nudge is put off with not_now or later");
  }
  auto& core = *core_;
  if (!core.showing) return;
  core.takeDown(voice::UsageEvent{"nudge_put_off", std::string(how)});
  if (how == "later") core.laterUntil = core.ports.now() + kLaterMs;
}

// A problem at idle still counts as talking for eligibility. Any non-idle view marks the time as a
// nudge would, so the 45-minute gap runs from the talk, and takes a shown nudge down with
// nudge_engaged.
void NudgeScheduler::update(const voice::TalkView& view) {
  auto& core = *core_;
  core.talkIdle = view.state == voice::TalkState::idle && !view.problem;
  if (view.state == voice::TalkState::idle) return;
  core.mark();
  core.laterUntil.reset();
  core.takeDown(voice::UsageEvent{"nudge_engaged", std::nullopt});
}

}  // namespace tomlet::companion
