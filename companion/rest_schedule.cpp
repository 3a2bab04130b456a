#include "companion/rest_schedule.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tomlet::companion {

namespace {

constexpr std::string_view kYes = "yes";

// A decimal integer and nothing else.
std::optional<std::int64_t> decimalOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

int localHourOf(std::int64_t wallClockMs) {
  // Floor division: times before the epoch round down to their second.
  std::time_t seconds = static_cast<std::time_t>(wallClockMs / 1000);
  if (wallClockMs % 1000 < 0) --seconds;
  std::tm local{};
  // localtime_r keeps the zone it first read; a learner who travels moves it.
  tzset();
  if (localtime_r(&seconds, &local) == nullptr) return 12;  // outside the C library's range
  return local.tm_hour;
}

bool isQuietHour(int hour) {
  return hour >= RestSchedule::kQuietStartHour || hour < RestSchedule::kQuietEndHour;
}

RestSchedule::RestSchedule(Ports ports) : ports_(std::move(ports)) {
  if (!ports_.storage || !ports_.now || !ports_.after || !ports_.began || !ports_.ended ||
      !ports_.changed) {
    throw std::invalid_argument("RestSchedule needs storage, now, after, began, ended and changed");
  }
  if (!ports_.localHour) ports_.localHour = localHourOf;

  // An end more than one snooze ahead means the clock was set back since: no
  // snooze, but the stored value stays as it is.
  if (auto stored = ports_.storage->get(kSnoozedUntilKey)) {
    if (auto end = decimalOf(*stored); end && *end - ports_.now() <= kSnoozeMs) snoozeEnd_ = *end;
  }
  quietOn_ = !ports_.storage->get(kQuietHoursOffKey).has_value();
  watchSnooze();
}

RestSchedule::~RestSchedule() { cancelRecheck(); }

bool RestSchedule::snoozed() const { return ports_.now() < snoozeEnd_; }

bool RestSchedule::quiet() const { return quietOn_; }

bool RestSchedule::resting() const {
  return snoozed() || (quietOn_ && isQuietHour(ports_.localHour(ports_.now())));
}

bool RestSchedule::toggleSnooze() {
  if (snoozed()) {
    snoozeEnd_ = 0;
    ports_.storage->remove(kSnoozedUntilKey);
  } else {
    snoozeEnd_ = ports_.now() + kSnoozeMs;
    ports_.storage->set(std::string(kSnoozedUntilKey), std::to_string(snoozeEnd_));
  }
  watchSnooze();
  const bool on = snoozed();
  ports_.changed(on ? "snooze_on" : "snooze_off");
  if (resting()) ports_.began();
  return on;
}

bool RestSchedule::toggleQuiet() {
  quietOn_ = !quietOn_;
  if (quietOn_) {
    ports_.storage->remove(kQuietHoursOffKey);
  } else {
    ports_.storage->set(std::string(kQuietHoursOffKey), std::string(kYes));
  }
  ports_.changed(quietOn_ ? "quiet_on" : "quiet_off");
  if (resting()) ports_.began();
  return quietOn_;
}

void RestSchedule::watchSnooze() {
  cancelRecheck();
  if (!snoozed()) return;
  const std::int64_t wait = std::min(snoozeEnd_ - ports_.now(), kRecheckMs);
  cancelRecheck_ = ports_.after(wait, [this] {
    cancelRecheck_ = nullptr;
    if (snoozed()) {
      watchSnooze();
    } else {
      ports_.ended();
    }
  });
}

void RestSchedule::cancelRecheck() {
  if (cancelRecheck_) std::exchange(cancelRecheck_, nullptr)();
}

}  // namespace tomlet::companion
