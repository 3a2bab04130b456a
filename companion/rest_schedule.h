// The learner's two ways of keeping the pet quiet: a two-hour snooze and the
// quiet hours from 22:00 to 08:00 local time (on unless switched off). Both
// survive restarts in the shared store. While either applies the pet rests:
// no nudges; switching rest on sends a nudge and an idle pet away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/loop.h"
#include "base/store.h"

namespace tomlet::companion {

inline constexpr std::string_view kSnoozedUntilKey = "snoozed-until";
inline constexpr std::string_view kQuietHoursOffKey = "quiet-hours-off";

// The hour (0-23) of a wall-clock time in the system's time zone.
int localHourOf(std::int64_t wallClockMs);

// 22:00:00 to 07:59:59 local time.
bool isQuietHour(int hour);

class RestSchedule {
 public:
  static constexpr std::int64_t kSnoozeMs = 7'200'000;
  static constexpr int kQuietStartHour = 22;
  static constexpr int kQuietEndHour = 8;
  // A snooze's end is checked at least this often, so a clock that jumps is
  // noticed within a minute.
  static constexpr std::int64_t kRecheckMs = 60'000;

  struct Ports {
    std::shared_ptr<base::Store> storage;
    // Wall-clock milliseconds: the snooze end is kept across restarts.
    std::function<std::int64_t()> now;
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    // Rest has just begun, or still applies after a toggle.
    std::function<void()> began;
    // A snooze ran out by itself.
    std::function<void()> ended;
    // `snooze_on`, `snooze_off`, `quiet_on` or `quiet_off`.
    std::function<void(std::string_view detail)> changed;
    // Optional: the local hour of a wall-clock time; localHourOf when absent.
    std::function<int(std::int64_t wallClockMs)> localHour;
  };

  // Reads both settings and watches a stored snooze. Throws
  // std::invalid_argument when a required port is missing.
  explicit RestSchedule(Ports ports);
  // Cancels the re-check timer.
  ~RestSchedule();
  RestSchedule(const RestSchedule&) = delete;
  RestSchedule& operator=(const RestSchedule&) = delete;

  bool resting() const;
  bool snoozed() const;
  bool quiet() const;
  // Both answer the setting as it is afterwards.
  bool toggleSnooze();
  bool toggleQuiet();

 private:
  void watchSnooze();
  void cancelRecheck();

  Ports ports_;
  std::int64_t snoozeEnd_ = 0;
  bool quietOn_ = true;
  base::Cancel cancelRecheck_;
};

}  // namespace tomlet::companion
