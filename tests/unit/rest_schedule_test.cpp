/*
 * Tests RestSchedule, which decides whether the companion rests. It rests in quiet hours, from
 * 22:00 to 08:00 local time, unless they are switched off, and while a stored two-hour snooze
 * runs. Snooze end times and the quiet-hours switch live in a key-value store. The fixture
 * rebuilds the schedule over the same MemoryStore to mimic an app restart. Rechecks run on
 * VirtualLoop timers, and the began, ended and changed ports write to a log that calls() drains.
 * The local hour here is the UTC hour of the wall clock.
 */
#include "companion/rest_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/memory_store.h"

namespace tomlet::companion {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;
// The other times in these tests are written as offsets from this midnight.
constexpr std::int64_t kMidnight = base::VirtualLoop::kDefaultWallClockMs;  // a UTC midnight

class RestScheduleTest : public ::testing::Test {
 protected:
  // The schedule over the store as it is now, at `hour` o'clock; local time
  // here is UTC.
  RestSchedule& make(double hour = 10) {
    // Sets the wall clock before building, so the schedule reads the stored state at this hour.
    loop_.setToday(kMidnight + static_cast<std::int64_t>(hour * kHourMs));
    auto ports = loop_.ports();
    rest_ = std::make_unique<RestSchedule>(RestSchedule::Ports{
        .storage = store_,
        .now = ports.today,
        .after = ports.after,
        .began = [this] { calls_.push_back(at() + " began"); },
        .ended = [this] { calls_.push_back(at() + " ended"); },
        .changed = [this](std::string_view detail) { calls_.push_back(std::string(detail)); },
        .localHour = [](std::int64_t ms) { return static_cast<int>((ms / kHourMs) % 24); },
    });
    return *rest_;
  }
  // Moves both clocks.
  void advance(std::int64_t ms) { loop_.advance(ms); }
  // Seconds since midnight, so "36000 began" means 10:00.
  std::string at() const { return std::to_string((loop_.today() - kMidnight) / 1000); }
  std::vector<std::string> calls() { return std::exchange(calls_, {}); }

  base::VirtualLoop loop_;
  std::shared_ptr<fakes::MemoryStore> store_ = std::make_shared<fakes::MemoryStore>();
  std::unique_ptr<RestSchedule> rest_;
  std::vector<std::string> calls_;
};

// The boundaries are inclusive at 22:00 and exclusive at 08:00. Building a schedule inside quiet
// hours logs nothing.
TEST_F(RestScheduleTest, AFreshStoreRestsExactlyInTheQuietHours) {
  const struct {
    double hour;
    bool resting;
  } cases[] = {{21.9999, false}, {22, true}, {0, true}, {7.9999, true}, {8, false}, {12, false}};
  for (const auto& c : cases) {
    auto& rest = make(c.hour);
    EXPECT_FALSE(rest.snoozed());
    EXPECT_TRUE(rest.quiet());
    EXPECT_EQ(rest.resting(), c.resting) << c.hour;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(RestScheduleTest, ASnoozeRunsTwoHoursWithRechecksAMinuteApart) {
  auto& rest = make(10);
  // The snooze ends two hours on, at 12:00, stored as decimal milliseconds. "began" is logged
  // because the schedule was not resting at 10:00.
  EXPECT_TRUE(rest.toggleSnooze());
  EXPECT_EQ(store_->values.at("snoozed-until"), std::to_string(kMidnight + 12 * kHourMs));
  EXPECT_EQ(calls(), (std::vector<std::string>{"snooze_on", "36000 began"}));
  EXPECT_TRUE(rest.resting());
  // Every minute a timer is pending, never one that ends early.
  for (int minute = 1; minute < 120; ++minute) {
    advance(60'000);
    ASSERT_EQ(loop_.pendingTimers(), 1u) << minute;
    ASSERT_TRUE(calls().empty()) << minute;
  }
  // After 119 minutes and 59.999 s the snooze still holds. It ends on the exact millisecond, at
  // 43200 s, and leaves no timer behind.
  advance(59'999);
  EXPECT_TRUE(rest.snoozed());
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"43200 ended"}));
  EXPECT_FALSE(rest.snoozed());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(RestScheduleTest, AWallClockSetForwardIsNoticedWithinAMinute) {
  make(10).toggleSnooze();
  calls();
  // Only the wall clock jumps, to 15:00, while the minute timer keeps running on the loop's clock.
  // The recheck a minute later reads 15:01, which is 54060 s, past the end.
  loop_.setToday(kMidnight + 15 * kHourMs);
  advance(59'999);
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"54060 ended"}));
}

TEST_F(RestScheduleTest, TheLastRecheckIsArmedForWhatIsLeft) {
  // The end is 90.5 s after 10:00. After one full-minute recheck, the last timer is set for the
  // remaining 30.5 s, and the time is logged as 36090 s.
  store_->values["snoozed-until"] = std::to_string(kMidnight + 10 * kHourMs + 90'500);
  auto& rest = make(10);
  EXPECT_TRUE(rest.snoozed());
  advance(60'000);
  advance(30'499);
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"36090 ended"}));
}

// Switching off logs snooze_off with no "ended". The recheck already pending then fires nothing
// over the next three hours.
TEST_F(RestScheduleTest, ASnoozeSwitchedOffNeverEnds) {
  auto& rest = make(10);
  rest.toggleSnooze();
  advance(30'000);
  EXPECT_FALSE(rest.toggleSnooze());
  EXPECT_EQ(store_->values.count("snoozed-until"), 0u);
  advance(3 * kHourMs);
  EXPECT_EQ(calls(), (std::vector<std::string>{"snooze_on", "36000 began", "snooze_off"}));
}

TEST_F(RestScheduleTest, ARestartKeepsTheStoredSnooze) {
  make(10).toggleSnooze();
  advance(kHourMs);
  // Destroying the schedule at 11:00 mimics quitting the app; the stored end of 12:00 stays in the
  // store.
  rest_.reset();
  calls();
  auto& again = make(11.5);
  EXPECT_TRUE(again.snoozed());
  // The rebuilt schedule at 11:30 arms its own rechecks and ends exactly 30 minutes later.
  advance(kHourMs / 2 - 1);
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"43200 ended"}));
}

TEST_F(RestScheduleTest, AStoredEndThatCannotBeRightIsNoSnoozeAndStaysStored) {
  // Rejected values: an end more than two hours ahead of now, non-numbers, empty text, fractions,
  // trailing junk, and a number beyond the int64 range. Each is treated as no snooze, left
  // untouched in the store, and arms no timer.
  const std::string ends[] = {
      std::to_string(kMidnight + 13 * kHourMs + 1),  // beyond two hours: the clock was set back
      "soon",
      "",
      "1.5",
      "12abc",
      "99999999999999999999999"};
  for (const auto& end : ends) {
    store_->values["snoozed-until"] = end;
    EXPECT_FALSE(make(11).snoozed()) << end;
    EXPECT_EQ(store_->values.at("snoozed-until"), end);
    EXPECT_EQ(loop_.pendingTimers(), 0u);
  }
  // Exactly two hours ahead of 11:00 is still accepted.
  store_->values["snoozed-until"] = std::to_string(kMidnight + 13 * kHourMs);
  EXPECT_TRUE(make(11).snoozed());
}

TEST_F(RestScheduleTest, QuietHoursToggleAndTellWhetherRestStillApplies) {
  auto& rest = make(23);
  // toggleQuiet returns the new quiet setting, not whether the schedule is resting.
  EXPECT_FALSE(rest.toggleQuiet());
  EXPECT_EQ(store_->values.at("quiet-hours-off"), "yes");
  EXPECT_FALSE(rest.resting());
  EXPECT_TRUE(rest.toggleQuiet());
  EXPECT_EQ(store_->values.count("quiet-hours-off"), 0u);
  // 82800 s is 23:00. In these cases a "began" follows a toggle exactly when the schedule rests
  // afterwards, even if it was already resting.
  EXPECT_EQ(calls(), (std::vector<std::string>{"quiet_off", "quiet_on", "82800 began"}));

  auto& noon = make(12);
  EXPECT_FALSE(noon.toggleQuiet());
  EXPECT_TRUE(noon.toggleQuiet());
  EXPECT_EQ(calls(), (std::vector<std::string>{"quiet_off", "quiet_on"}));

  // Off survives a restart; switching it off while snoozed still rests.
  noon.toggleQuiet();
  auto& snoozing = make(12);
  EXPECT_FALSE(snoozing.quiet());
  snoozing.toggleSnooze();
  calls();
  EXPECT_TRUE(snoozing.toggleQuiet());
  EXPECT_FALSE(snoozing.toggleQuiet());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"quiet_on", "43200 began", "quiet_off", "43200 began"}));
}

TEST(LocalHourTest, ReadsTheSystemTimeZone) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  // In POSIX TZ syntax a negative offset lies east of UTC, so this zone is UTC+3.
  setenv("TZ", "XST-3", 1);  // three hours east of UTC, no zone files needed
  EXPECT_EQ(localHourOf(kMidnight), 3);
  EXPECT_EQ(localHourOf(kMidnight + 19 * kHourMs), 22);
  // One millisecond before UTC midnight is 23:59 UTC, which is 02:59 in this zone.
  EXPECT_EQ(localHourOf(kMidnight - 1), 2);
  // The learner travels while the app runs.
  setenv("TZ", "YST-9", 1);
  EXPECT_EQ(localHourOf(kMidnight), 9);
  // Restores the caller's TZ and calls tzset so later tests see the original zone.
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tomlet::companion
