/*
 * Runs the update schedule over one shared core that the timer callbacks and coroutines all reach:
 * start runs a check, an offered release is installed, and then either the restart is tried or the
 * next check is armed. Timer callbacks keep only a weak reference and stop once the core is
 * closed. The single cancelTimer holds whichever timer is pending, and that is the one the
 * destructor cancels. Failures of a check, an install or a restart are reported unless the
 * schedule closed meanwhile.
 */
#include "bridge/update_schedule.h"

#include <stdexcept>
#include <utility>

namespace tomlet::bridge {

using base::Promise;

struct UpdateSchedule::Core {
  Ports ports;
  bool started = false;
  bool closed = false;
  base::Cancel cancelTimer;

  void report(const base::Error& error) const { ports.report(error, telemetry::kUpdateFailed); }
};

namespace {

using Core = UpdateSchedule::Core;
using CorePtr = std::shared_ptr<Core>;

// Stores the new timer's cancel in the core. The callback clears it before running the step, so
// the destructor does not call the cancel of a timer that already fired.
void later(const CorePtr& core, std::int64_t ms, void (*step)(const CorePtr&)) {
  std::weak_ptr<Core> weak = core;
  core->cancelTimer = core->ports.after(ms, [weak, step] {
    auto core = weak.lock();
    if (!core || core->closed) return;
    core->cancelTimer = nullptr;
    step(core);
  });
}

Promise<void> restartNow(CorePtr core) {
  std::optional<base::Error> failure;
  try {
    auto restarting = core->ports.restart();
    co_await restarting;
  } catch (const base::Error& error) {
    failure = error;
  } catch (...) {
    failure = base::Error::fromException(std::current_exception());
  }
  // The installed version runs at the next start of the program.
  if (failure && !core->closed) core->report(*failure);
}

void tryRestart(const CorePtr& core) {
  // Example: the gate is shut at install time and again one minute later, then open, so the
  // restart begins two minutes after the install.
  if (core->ports.mayRestart()) {
    auto restarting = restartNow(core);
    (void)restarting;
  } else {
    later(core, UpdateSchedule::kRestartRetryMs, tryRestart);
  }
}

Promise<void> checkOnce(CorePtr core) {
  bool installed = false;
  std::optional<base::Error> failure;
  try {
    auto checking = core->ports.check();
    std::optional<UpdateOffer> offer = co_await checking;
    if (offer && !core->closed) {
      if (!offer->install) throw base::namedError("UpdateOfferWithoutInstall");
      auto installing = offer->install();
      co_await installing;
      installed = true;
    }
  } catch (const base::Error& error) {
    failure = error;
  } catch (...) {
    failure = base::Error::fromException(std::current_exception());
  }
  if (core->closed) co_return;
  if (failure) core->report(*failure);
  if (installed) {
    // No further check in this run: the next start runs the new version.
    tryRestart(core);
    co_return;
  }
  later(core, UpdateSchedule::kCheckIntervalMs, [](const CorePtr& core) {
    auto checking = checkOnce(core);
    (void)checking;
  });
}

}  // namespace

UpdateSchedule::UpdateSchedule(Ports ports) : core_(std::make_shared<Core>()) {
  if (!ports.check || !ports.restart || !ports.mayRestart || !ports.after || !ports.report) {
    throw std::invalid_argument(
        "UpdateSchedule needs check, restart, mayRestart, after and report");
  }
  core_->ports = std::move(ports);
}

UpdateSchedule::~UpdateSchedule() {
  core_->closed = true;
  if (core_->cancelTimer) std::exchange(core_->cancelTimer, nullptr)();
}

void UpdateSchedule::start() {
  if (core_->started) return;
  core_->started = true;
  auto checking = checkOnce(core_);
  (void)checking;
}

}  // namespace tomlet::bridge
