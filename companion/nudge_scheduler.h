// When the pet offers the learner one of the service's nudge lines: only
// while the learner is at the computer and not talking, nothing has used the
// microphone or kept the display awake for a minute, no rest is in force,
// talking time is left today and the last nudge or talk is long enough ago.
// It only decides and tells; the pet controller turns a line into the
// bubble, the wave and the pet's coming and going.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "base/promise.h"
#include "base/store.h"
#include "voice/talk_session.h"
#include "voice/wire_records.h"

namespace tomlet::companion {

inline constexpr std::string_view kNudgeLastAtKey = "nudge-last-at";

// Remembers since when a busy signal has been on without a break; one that
// has been on for three hours (a meeting app left open) no longer counts.
class ProbeTracker {
 public:
  static constexpr std::int64_t kBusyExpiryMs = 10'800'000;

  // Whether the signal counts as busy at `now`.
  bool feed(bool on, std::int64_t now);

 private:
  std::optional<std::int64_t> since_;
};

// One system check.
struct Sensed {
  double idleSeconds = 0;  // since the last keyboard or pointer input
  bool screenKeptAwake = false;
  bool microphoneInUse = false;

  friend bool operator==(const Sensed&, const Sensed&) = default;
};

class NudgeScheduler {
 public:
  static constexpr std::int64_t kCheckPauseMs = 5'000;
  static constexpr double kAtComputerSeconds = 60;
  static constexpr std::int64_t kBusyHoldMs = 60'000;
  static constexpr std::int64_t kStartHoldMs = 300'000;
  static constexpr std::int64_t kGapMs = 2'700'000;
  static constexpr std::int64_t kLaterMs = 600'000;
  static constexpr std::int64_t kNoBudgetHoldMs = 900'000;
  static constexpr std::int64_t kBudgetGuardMs = 10'000;
  static constexpr std::int64_t kLifeMs = 20'000;

  struct Ports {
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    std::function<std::int64_t()> now;    // monotonic
    std::function<std::int64_t()> today;  // wall clock, for the stored time
    std::shared_ptr<base::Store> storage;
    // Optional: a uniform draw in [0, 1); the platform's random source when absent.
    std::function<double()> random;
    std::function<base::Promise<Sensed>()> sense;
    // A system check failed; told once per start.
    std::function<void(const base::Error& error)> failed;
    std::function<bool()> resting;
    // Whether the learner has talking time left today.
    std::function<base::Promise<bool>()> budgetLeft;
    // A nudge line to put on show, or none to take it down.
    std::function<void(const std::optional<std::string>& line)> show;
    std::function<void(const voice::UsageEvent& event)> tell;
  };

  // Reads the stored time of the last nudge. Throws std::invalid_argument
  // when a required port is missing.
  explicit NudgeScheduler(Ports ports);
  // Stops everything; nothing is shown or told afterwards.
  ~NudgeScheduler();
  NudgeScheduler(const NudgeScheduler&) = delete;
  NudgeScheduler& operator=(const NudgeScheduler&) = delete;

  // Begins the system checks, or only changes the lines when they run.
  void start(std::vector<std::string> lines);
  void stop();
  // Takes a nudge down without a usage event (rest began).
  void dismiss();
  // The learner answered the nudge with `not_now` or `later`; nothing when no
  // nudge is on show. Throws std::invalid_argument for any other answer.
  void putOff(std::string_view how);
  void update(const voice::TalkView& view);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::companion
