// When the pet window looks for an update and restarts into it: a check at
// start and every 6 hours; an offered release is installed at once, and the
// restart waits, trying every minute, until it cannot interrupt the learner.
// Every failure is reported with `update_failed`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/loop.h"
#include "base/promise.h"
#include "bridge/shell_bridge.h"
#include "telemetry/report_codes.h"

namespace tomlet::bridge {

class UpdateSchedule {
 public:
  static constexpr std::int64_t kCheckIntervalMs = 21'600'000;
  static constexpr std::int64_t kRestartRetryMs = 60'000;

  struct Ports {
    // The updater's check: an offer when the feed has a newer release.
    std::function<base::Promise<std::optional<UpdateOffer>>()> check;
    std::function<base::Promise<void>()> restart;
    // The restart gate, read afresh at each try.
    std::function<bool()> mayRestart;
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    telemetry::Report report;
  };

  // Throws std::invalid_argument when a port is missing.
  explicit UpdateSchedule(Ports ports);
  // Cancels the pending timer; work under way is dropped when it answers.
  ~UpdateSchedule();
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;

  // Checks at once; the schedule then runs by itself. Later calls do nothing.
  void start();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::bridge
