/*
 * Drives an UpdateSchedule on a virtual clock with fake ports and checks its timeline through a
 * shared text log. Every port the schedule calls appends a time-stamped entry, and the check port
 * answers from a queue of scripted feeds. Each test compares what was logged since the last take()
 * with the expected sequence. The realm's handler fails the test on any unhandled rejection, so a
 * rejected promise the schedule leaves unhandled counts as a failure.
 */
#include "bridge/update_schedule.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::bridge {
namespace {

constexpr std::int64_t kMinute = 60'000;
// An hour is 60 * 60 000 = 3 600 000; at() labels times in these two units.
constexpr std::int64_t kHour = 60 * kMinute;
using Log = std::vector<std::string>;

// What the fake updater does at each check.
enum class Feed { nothing, offer, fails, offerThatFailsToInstall };

class UpdateScheduleTest : public ::testing::Test {
 protected:
  UpdateScheduleTest() {
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // Prints whole hours when the time falls exactly on an hour, else whole minutes: 6 * kHour gives
  // "6h", 3 * kMinute gives "3min", and time 0 gives "0h".
  std::string at() const {
    const auto now = loop_.now();
    return now % kHour == 0 ? std::to_string(now / kHour) + "h"
                            : std::to_string(now / kMinute) + "min";
  }
  // Hands back the log so far and empties it, so each expectation sees only what happened since
  // the previous take().
  Log take() { return std::exchange(log_, {}); }

  base::Promise<std::optional<UpdateOffer>> check() {
    log_.push_back(at() + " check");
    // Once the script runs out, every further check finds nothing, which keeps later scheduled
    // checks quiet.
    const Feed feed = feeds_.empty() ? Feed::nothing : feeds_.front();
    if (!feeds_.empty()) feeds_.pop_front();
    using Answer = base::Promise<std::optional<UpdateOffer>>;
    switch (feed) {
      case Feed::nothing:
        return Answer::resolved(std::optional<UpdateOffer>());
      case Feed::fails:
        return Answer::rejected(base::namedError("FeedUnreachable"));
      case Feed::offer:
      case Feed::offerThatFailsToInstall:
        break;
    }
    // Both offer kinds carry the same version; only the install callback differs, logging its call
    // and rejecting when the feed says it should fail.
    const bool fails = feed == Feed::offerThatFailsToInstall;
    return Answer::resolved(UpdateOffer{"1.2.0", [this, fails] {
                                          log_.push_back(at() + " install");
                                          if (fails) {
                                            return base::Promise<void>::rejected(
                                                base::namedError("SignatureMismatch"));
                                          }
                                          return base::Promise<void>::resolved();
                                        }});
  }

  // Members are built in declaration order: the realm and its scope exist before anything else,
  // and loop_ comes before schedule_ because the schedule takes loop_'s timer port.
  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  std::deque<Feed> feeds_;
  // These let a test open the gate or make the restart reject after the schedule already exists.
  bool mayRestart_ = false;
  bool restartFails_ = false;
  Log log_;
  UpdateSchedule schedule_{{
      .check = [this] { return check(); },
      .restart =
          [this] {
            log_.push_back(at() + " restart");
            return restartFails_ ? base::Promise<void>::rejected(base::namedError("RelaunchFailed"))
                                 : base::Promise<void>::resolved();
          },
      .mayRestart =
          [this] {
            log_.push_back(at() + " gate");
            return mayRestart_;
          },
      .after = loop_.ports().after,
      .report =
          [this](const base::Error& error, std::string_view code) {
            log_.push_back(at() + " report " + error.name() + " " + std::string(code));
          },
  }};
};

TEST_F(UpdateScheduleTest, ChecksAtStartAndEverySixHoursUntilAnOffer) {
  feeds_ = {Feed::nothing, Feed::fails, Feed::offerThatFailsToInstall, Feed::nothing};
  schedule_.start();
  // A second start() adds nothing; the log below holds a single check at 0h.
  schedule_.start();
  loop_.settle();
  loop_.advance(24 * kHour);
  // Neither a failed check nor an install that fails breaks the six-hour rhythm; each failure is
  // reported with the code update_failed.
  EXPECT_EQ(take(), (Log{"0h check", "6h check", "6h report FeedUnreachable update_failed",
                         "12h check", "12h install", "12h report SignatureMismatch update_failed",
                         "18h check", "24h check"}));
}

TEST_F(UpdateScheduleTest, AnInstalledUpdateWaitsForTheGateAndChecksNoMore) {
  feeds_ = {Feed::offer};
  schedule_.start();
  loop_.settle();
  // An offer is installed at once and the gate is asked right away; while it stays shut it is
  // asked again each minute.
  EXPECT_EQ(take(), (Log{"0h check", "0h install", "0h gate"}));
  loop_.advance(2 * kMinute);
  EXPECT_EQ(take(), (Log{"1min gate", "2min gate"}));
  mayRestart_ = true;
  // Opening the gate takes effect only at the next minute's poll, not when the flag changes.
  loop_.advance(kMinute - 1);
  EXPECT_TRUE(take().empty());
  loop_.advance(1);
  EXPECT_EQ(take(), (Log{"3min gate", "3min restart"}));
  // After the restart no more checks or gate polls are scheduled and no timer is left behind.
  loop_.advance(24 * kHour);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(UpdateScheduleTest, AFailedRestartIsReportedAndNothingMoreHappens) {
  feeds_ = {Feed::offer};
  mayRestart_ = true;
  restartFails_ = true;
  schedule_.start();
  // A rejected restart is reported once, and then the schedule stays idle for the whole day.
  loop_.advance(24 * kHour);
  EXPECT_EQ(take(), (Log{"0h check", "0h install", "0h gate", "0h restart",
                         "0h report RelaunchFailed update_failed"}));
}

// Built outside the fixture so the schedule can be destroyed mid-check; calls counts both checks
// and reports.
TEST(UpdateScheduleAlone, DroppedWithAStepUnderWayDoesNothingMore) {
  base::VirtualLoop loop;
  base::Promise<std::optional<UpdateOffer>> pending;
  int calls = 0;
  auto schedule = std::make_unique<UpdateSchedule>(UpdateSchedule::Ports{
      .check =
          [&] {
            ++calls;
            return pending;
          },
      .restart = [&] { return base::Promise<void>::resolved(); },
      .mayRestart = [] { return true; },
      .after = loop.ports().after,
      .report = [&](const base::Error&, std::string_view) { ++calls; },
  });
  schedule->start();
  schedule.reset();
  // Settling the dropped schedule's pending check must neither report nor schedule a retry, so
  // calls stays at the one check.
  pending.reject(base::namedError("FeedUnreachable"));
  loop.advance(7 * kHour);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tomlet::bridge
