/*
 * Drives ProbeTracker and NudgeScheduler in virtual time and checks when nudges appear, how long
 * they stay up and what holds them back. Rig wires the scheduler to fake ports that log every
 * budget check, show and tell, each prefixed with the virtual second it happened in, so each test
 * compares whole logs. The expectations show the rules: checks run every five seconds from start,
 * the first nudge waits 300 seconds from creation, later ones wait 45 minutes from the time stored
 * under nudge-last-at, and a shown nudge comes down after 20 seconds. Time moves only through
 * until() and loop.settle(), so promise answers land exactly where a test puts them.
 */
#include "companion/nudge_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/memory_store.h"

namespace tomlet::companion {
namespace {

using voice::TalkState;
using voice::TalkView;
using Lines = std::vector<std::string>;

// Virtual loop time counts milliseconds, so these turn seconds and minutes into loop units.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

// Three hours is 10,800,000 ms from a stretch's first busy reading: the stretch starts at 1000, so
// 10,800,999 still counts and 10,801,000 no longer does. A reading with the signal off ends the
// stretch, and the next on reading starts a new one that counts again.
TEST(ProbeTrackerTest, ABusySignalCountsForThreeHoursWithoutABreak) {
  ProbeTracker tracker;
  const struct {
    bool on;
    std::int64_t at;
    bool busy;
  } feeds[] = {
      {false, 0, false},          {true, 1000, true},        {true, 10'800'999, true},
      {true, 10'801'000, false},  {true, 20'000'000, false},  // still the same stretch
      {false, 20'000'001, false}, {true, 20'000'002, true},   // a break starts a new one
  };
  // Streaming the reading's time names the failing row.
  for (const auto& feed : feeds) EXPECT_EQ(tracker.feed(feed.on, feed.at), feed.busy) << feed.at;
}

// A scheduler over fake ports. System checks answer at once with `sensed`
// unless `manualSense` is set; budget checks wait for the test to answer.
struct Rig {
  // The stored time is written before the scheduler exists, so the scheduler finds it as if a
  // previous run had left it.
  explicit Rig(std::optional<std::string> storedLastAt = std::nullopt) {
    if (storedLastAt) store->values["nudge-last-at"] = *storedLastAt;
    auto ports = loop.ports();
    scheduler = std::make_unique<NudgeScheduler>(NudgeScheduler::Ports{
        .after = ports.after,
        .now = ports.now,
        .today = ports.today,
        .storage = store,
        .random = [this] { return draw; },
        .sense =
            [this] {
              // Counted even when the check fails, so tests can count the five-second loop.
              ++senses;
              if (senseFails) return base::Promise<Sensed>::rejected(base::namedError("Probe"));
              base::Promise<Sensed> answer;
              // Held answers wait in pendingSense for the test. The stop test finds one entry
              // after 300 seconds of held checks, so no new check is asked while one is
              // unanswered.
              if (manualSense) {
                pendingSense.push_back(answer);
              } else {
                answer.resolve(sensed);
              }
              return answer;
            },
        .failed =
            [this](const base::Error& error) { log.push_back(at() + " failed " + error.name()); },
        .resting =
            [this] {
              // Counted so a test can confirm that rest was consulted even when nothing else is
              // logged.
              ++restingAsked;
              return resting;
            },
        .budgetLeft =
            [this] {
              // Logged when asked, not when answered, so a log shows when each check began.
              log.push_back(at() + " budget?");
              base::Promise<bool> answer;
              if (budget) {
                answer.resolve(*budget);
              } else {
                pendingBudget.push_back(answer);
              }
              return answer;
            },
        .show =
            [this](const std::optional<std::string>& line) {
              // A null line is logged as "-", which is how a take-down reads in every expectation.
              log.push_back(at() + " show " + line.value_or("-"));
            },
        .tell =
            [this](const voice::UsageEvent& event) {
              // Any detail follows after a space, as in "310 tell nudge_put_off later".
              log.push_back(at() + " tell " + event.name +
                            (event.detail ? " " + *event.detail : std::string()));
            },
    });
  }

  // Whole virtual seconds since the Rig was made; 320,500 ms reads "320".
  std::string at() const { return std::to_string(loop.now() / kSecond); }
  // Moves to `seconds` after creation.
  void until(std::int64_t seconds) { loop.advance(seconds * kSecond - loop.now()); }
  // Hands back the log and leaves it empty, so the next expectation sees only new entries.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  // The first nudge shown from now until `seconds`, or "none".
  std::string firstShowUntil(std::int64_t seconds) {
    // Steps one second at a time from the next whole second, so the first show is found in the
    // second it happened.
    for (std::int64_t s = loop.now() / kSecond + 1; s <= seconds; ++s) {
      until(s);
      // The log is not cleared here, so a show logged before the call would be returned at once;
      // callers take() first when an earlier entry could match.
      for (const auto& entry : log) {
        // A show ending in " -" is a take-down and is skipped.
        if (entry.find(" show ") != std::string::npos && entry.substr(entry.size() - 2) != " -") {
          return entry;
        }
      }
    }
    return "none";
  }

  base::VirtualLoop loop;
  // Shared with the scheduler so tests can read and seed nudge-last-at.
  std::shared_ptr<fakes::MemoryStore> store = std::make_shared<fakes::MemoryStore>();
  Sensed sensed{.idleSeconds = 3};
  bool manualSense = false;
  bool senseFails = false;
  std::deque<base::Promise<Sensed>> pendingSense;
  // true answers each budget check at once; nullopt leaves checks waiting in pendingBudget.
  std::optional<bool> budget = true;
  std::deque<base::Promise<bool>> pendingBudget;
  bool resting = false;
  int restingAsked = 0;
  int senses = 0;
  // Returned by the random port; the line-drawing test maps it to an index.
  double draw = 0;
  std::vector<std::string> log;
  std::unique_ptr<NudgeScheduler> scheduler;
};

TEST(NudgeSchedulerTest, NoNudgeInTheFirstFiveMinutesAfterCreation) {
  const struct {
    std::int64_t startAt;
    std::optional<std::string> stored;
  } cases[] = {
      {0, std::nullopt},
      {200, std::nullopt},  // a later start does not restart the five minutes
      {0, std::to_string(base::VirtualLoop::kDefaultWallClockMs - 24 * 60 * kMinute)},
  };
  for (const auto& c : cases) {
    Rig rig(c.stored);
    rig.until(c.startAt);
    rig.scheduler->start({"Shall we talk?"});
    // The 300 s floor runs from Rig creation, so starting at 200 s still shows at 300, and a last
    // nudge a day old adds no wait.
    EXPECT_EQ(rig.firstShowUntil(400), "300 show Shall we talk?") << c.startAt;
    EXPECT_EQ(rig.take(),
              (Lines{"300 budget?", "300 show Shall we talk?", "300 tell nudge_shown"}));
    // Wall-clock milliseconds are stored, here the loop's default wall clock plus 300,000.
    EXPECT_EQ(rig.store->values.at("nudge-last-at"),
              std::to_string(base::VirtualLoop::kDefaultWallClockMs + 300 * kSecond));
  }
}

TEST(NudgeSchedulerTest, TheStoredLastNudgeHoldsTheFortyFiveMinuteGap) {
  const std::int64_t wall = base::VirtualLoop::kDefaultWallClockMs;
  const struct {
    std::string stored;
    std::string first;
  } cases[] = {
      {std::to_string(wall - 10 * kMinute), "2100 show Hi"},  // 35 more minutes
      {std::to_string(wall + 60 * kMinute), "2700 show Hi"},  // the future counts as now
      {std::to_string(wall - 44 * kMinute), "300 show Hi"},
      {"0", "300 show Hi"},
      {"yesterday", "300 show Hi"},
  };
  for (const auto& c : cases) {
    Rig rig(c.stored);
    rig.scheduler->start({"Hi"});
    // The 2700 s gap runs from the stored time: 10 minutes ago leaves 35 minutes, 2100 s; a future
    // time counts as now, giving 2700; 44 minutes ago leaves 60 s, but the 300 s floor still
    // holds. Neither "0" nor "yesterday" holds anything back.
    EXPECT_EQ(rig.firstShowUntil(3000), c.first) << c.stored;
  }
}

TEST(NudgeSchedulerTest, ANudgeLastsTwentySecondsAndTheNextComesFortyFiveMinutesLater) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.until(300);
  rig.take();
  rig.until(319);
  EXPECT_TRUE(rig.take().empty());
  rig.until(320);
  // 320 is 300 plus the 20 s a nudge stays up; the take-down comes with a timeout tell.
  EXPECT_EQ(rig.take(), (Lines{"320 show -", "320 tell nudge_timed_out"}));
  // 3000 is 300 + 2700: the gap counts from when the nudge was shown, not from the timeout at 320.
  EXPECT_EQ(rig.firstShowUntil(4000), "3000 show Hi");
}

TEST(NudgeSchedulerTest, PutOffLaterComesBackInTenMinutesNotNowAfterTheGap) {
  const struct {
    std::string how;
    std::string next;
  } cases[] = {{"later", "910 show Hi"}, {"not_now", "3000 show Hi"}};
  for (const auto& c : cases) {
    Rig rig;
    rig.scheduler->start({"Hi"});
    rig.until(310);
    rig.take();
    rig.scheduler->putOff(c.how);
    EXPECT_EQ(rig.take(), (Lines{"310 show -", "310 tell nudge_put_off " + c.how}));
    // "later" comes back 600 s after the put-off, 310 to 910; "not_now" waits out the gap from the
    // show at 300, giving 3000.
    EXPECT_EQ(rig.firstShowUntil(4000), c.next);
  }
}

TEST(NudgeSchedulerTest, APutOffWithoutANudgeOnShowDoesNothing) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.until(330);
  rig.take();
  rig.scheduler->putOff("later");
  // The nudge already timed out at 320, so nothing is up and nothing is logged.
  EXPECT_TRUE(rig.take().empty());
  // Not a put-off at all: the gap still holds.
  EXPECT_EQ(rig.firstShowUntil(3000), "3000 show Hi");
  // The reason is checked even with no nudge up; an unknown one throws.
  EXPECT_THROW(rig.scheduler->putOff("never"), std::invalid_argument);
}

TEST(NudgeSchedulerTest, TalkTakesTheNudgeDownAndEveryMomentOfTalkCounts) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.until(305);
  rig.take();
  TalkView view;
  view.state = TalkState::listening;
  rig.scheduler->update(view);
  EXPECT_EQ(rig.take(), (Lines{"305 show -", "305 tell nudge_engaged"}));
  rig.until(320);
  view.state = TalkState::talking;
  rig.scheduler->update(view);  // nothing more to take down
  EXPECT_TRUE(rig.take().empty());
  // Each talk update rewrites nudge-last-at, so the stored time follows the latest moment of talk,
  // here 320.
  EXPECT_EQ(rig.store->values.at("nudge-last-at"),
            std::to_string(base::VirtualLoop::kDefaultWallClockMs + 320 * kSecond));
  rig.until(330);
  rig.scheduler->update(TalkView{});
  // 320 + 2700 = 3020; the idle view at 330 does not move the stored time.
  EXPECT_EQ(rig.firstShowUntil(4000), "3020 show Hi");
}

TEST(NudgeSchedulerTest, AProblemOnShowHoldsNudgesBack) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  TalkView problem;
  problem.problem = "No connection.";
  rig.scheduler->update(problem);
  EXPECT_EQ(rig.firstShowUntil(600), "none");
  EXPECT_TRUE(rig.take().empty());
  rig.scheduler->update(TalkView{});
  // The problem is cleared at 600, and the next five-second check, at 605, shows.
  EXPECT_EQ(rig.firstShowUntil(700), "605 show Hi");
}

TEST(NudgeSchedulerTest, OnlyAtTheComputerAndAMinuteAfterTheLastBusySignal) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.sensed.idleSeconds = 60;
  rig.until(400);
  rig.sensed = {.idleSeconds = 59.9, .screenKeptAwake = true};
  rig.until(500);  // last seen busy at 500
  rig.sensed.screenKeptAwake = false;
  // 60 idle seconds counts as away, and a screen kept awake counts as busy even at 59.9 s idle.
  // The last busy check at 500 plus a minute gives 560.
  EXPECT_EQ(rig.firstShowUntil(700), "560 show Hi");
  EXPECT_EQ(rig.take().front(), "560 budget?");
}

TEST(NudgeSchedulerTest, ABusySignalSeenFiftyNineSecondsAgoStillBlocks) {
  for (const std::int64_t wait : {59, 60}) {
    Rig rig;
    rig.scheduler->start({"Hi"});
    rig.sensed.microphoneInUse = true;
    rig.until(400);  // the last busy check
    rig.manualSense = true;
    rig.until(405);
    ASSERT_EQ(rig.pendingSense.size(), 1u);
    // The minute is measured when the answer arrives, not when the check at 405 was asked: busy
    // last seen at 400, so an answer at 459 shows nothing and one at 460 shows.
    rig.until(400 + wait);
    rig.pendingSense.front().resolve(Sensed{.idleSeconds = 1});
    rig.loop.settle();
    EXPECT_EQ(rig.take(),
              wait == 60 ? (Lines{"460 budget?", "460 show Hi", "460 tell nudge_shown"}) : Lines{})
        << wait;
  }
}

TEST(NudgeSchedulerTest, AMicrophoneOnForThreeHoursStopsCountingUntilItGoesOff) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.sensed.microphoneInUse = true;  // on from the first check at 5 s
  // The first busy reading is at 5 s, so the check at 10805 falls exactly three hours later and no
  // longer counts; the last busy check is at 10800, giving 10860.
  EXPECT_EQ(rig.firstShowUntil(11000), "10860 show Hi");
  rig.until(13000);
  rig.sensed.microphoneInUse = false;
  rig.until(13005);
  // The check at 13005 saw the microphone off and ended the stretch; from 13010 a new stretch
  // counts, the last busy check is at 13600, so the nudge comes at 13660.
  rig.sensed.microphoneInUse = true;  // a new stretch counts again
  rig.until(13600);
  rig.sensed.microphoneInUse = false;
  rig.take();
  EXPECT_EQ(rig.firstShowUntil(14000), "13660 show Hi");
}

TEST(NudgeSchedulerTest, NoTimeLeftOrAFailedBudgetCheckHoldsFifteenMinutes) {
  for (const bool fails : {false, true}) {
    Rig rig;
    rig.budget = std::nullopt;
    rig.scheduler->start({"Hi"});
    rig.until(300);
    ASSERT_EQ(rig.pendingBudget.size(), 1u);
    if (fails) {
      rig.pendingBudget.front().reject(base::namedError("Gone"));
    } else {
      rig.pendingBudget.front().resolve(false);
    }
    rig.pendingBudget.clear();
    rig.budget = true;
    rig.loop.settle();
    // Only the ask is logged: no show, and a rejected budget check never reaches the failed port.
    EXPECT_EQ(rig.take(), (Lines{"300 budget?"}));
    // Both a "no" and a failure hold back 900 s, so 300 becomes 1200.
    EXPECT_EQ(rig.firstShowUntil(1300), "1200 show Hi") << fails;
    EXPECT_EQ(rig.take().front(), "1200 budget?");
  }
}

TEST(NudgeSchedulerTest, ASlowBudgetCheckShowsNothingAndBlocksTheNextForTenSeconds) {
  Rig rig;
  rig.budget = std::nullopt;
  rig.scheduler->start({"Hi"});
  rig.until(309);
  // The check at 305 asked nothing new while the first was unanswered; a second ask comes ten
  // seconds after the first.
  EXPECT_EQ(rig.take(), (Lines{"300 budget?"}));
  rig.until(310);
  EXPECT_EQ(rig.take(), (Lines{"310 budget?"}));
  rig.until(312);
  // Answered 12 s after its ask, more than ten seconds late, so it is ignored.
  rig.pendingBudget[0].resolve(true);  // 12 s late
  rig.loop.settle();
  EXPECT_TRUE(rig.take().empty());
  rig.pendingBudget[1].resolve(true);  // 2 s: still in time
  rig.loop.settle();
  EXPECT_EQ(rig.take(), (Lines{"312 show Hi", "312 tell nudge_shown"}));
}

TEST(NudgeSchedulerTest, RestIsAskedBeforeAndAfterTheBudgetCheck) {
  Rig rig;
  rig.budget = std::nullopt;
  rig.resting = true;
  rig.scheduler->start({"Hi"});
  rig.until(400);
  // Rest is consulted before the budget: while resting, no budget check is asked.
  EXPECT_TRUE(rig.take().empty());
  EXPECT_GT(rig.restingAsked, 0);
  rig.resting = false;
  rig.until(405);
  EXPECT_EQ(rig.take(), (Lines{"405 budget?"}));
  rig.resting = true;  // a snooze began meanwhile
  rig.pendingBudget.front().resolve(true);
  rig.loop.settle();
  // Rest is asked again once the budget answers, so a snooze that began meanwhile stops the show.
  EXPECT_TRUE(rig.take().empty());
}

TEST(NudgeSchedulerTest, AFailedCheckIsReportedOncePerStartAndTheLoopGoesOn) {
  Rig rig;
  rig.senseFails = true;
  rig.scheduler->start({"Hi"});
  rig.until(30);
  // Checks at 5, 10, ..., 30 make six, each failing, yet only the first is reported.
  EXPECT_EQ(rig.senses, 6);
  EXPECT_EQ(rig.take(), (Lines{"5 failed Probe"}));
  rig.scheduler->stop();
  rig.scheduler->start({"Hi"});
  rig.until(40);
  // Restarting at 30 resets the once-per-start report, so the check at 35 reports again.
  EXPECT_EQ(rig.take(), (Lines{"35 failed Probe"}));
  rig.senseFails = false;
  // The 300 s floor still counts from creation, not from the restart at 30.
  EXPECT_EQ(rig.firstShowUntil(400), "300 show Hi");
}

TEST(NudgeSchedulerTest, StopTakesTheNudgeDownSilentlyAndStaleAnswersDoNothing) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.until(300);
  rig.take();
  rig.scheduler->stop();
  // Stop takes the nudge down with no tell, unlike a timeout or put-off.
  EXPECT_EQ(rig.take(), (Lines{"300 show -"}));
  rig.until(1000);
  EXPECT_TRUE(rig.take().empty());
  // Stop leaves no timers running, so nothing fires later.
  EXPECT_EQ(rig.loop.pendingTimers(), 0u);

  // A check under way when the loop stops and starts again is dropped.
  Rig again;
  again.manualSense = true;
  again.scheduler->start({"Hi"});
  again.until(300);
  again.scheduler->stop();
  again.scheduler->start({"Hi"});
  again.pendingSense.front().resolve(Sensed{.idleSeconds = 1});
  again.loop.settle();
  EXPECT_TRUE(again.take().empty());
  // The new loop has not checked yet; the stale entry is still at the front.
  EXPECT_EQ(again.pendingSense.size(), 1u);
  again.until(305);
  // The first check of the new loop comes at 305, five seconds after the restart.
  EXPECT_EQ(again.pendingSense.size(), 2u);  // only the new loop's check
}

TEST(NudgeSchedulerTest, DismissTakesTheNudgeDownWithoutAWord) {
  Rig rig;
  rig.scheduler->start({"Hi"});
  rig.until(300);
  rig.take();
  rig.scheduler->dismiss();
  rig.until(330);
  // Only the take-down is logged: no tell, and no timeout at 320 since nothing is up.
  EXPECT_EQ(rig.take(), (Lines{"300 show -"}));
}

TEST(NudgeSchedulerTest, ALineIsDrawnAtRandomAndAStartOnlyChangesTheLines) {
  const struct {
    double draw;
    Lines lines;
    std::string shown;
  } cases[] = {
      {0.0, {"a", "b", "c"}, "a"}, {0.34, {"a", "b", "c"}, "b"}, {0.999, {"a", "b", "c"}, "c"},
      {1.0, {"a", "b", "c"}, "c"}, {-1.0, {"a", "b"}, "a"},      {0.5, {}, "-"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.draw = c.draw;
    rig.scheduler->start({"old"});
    rig.until(100);
    rig.scheduler->start(c.lines);
    rig.until(300);
    // The index is draw times the line count, rounded down and kept in range: 0.34 × 3 = 1.02
    // picks "b", 1.0 picks the last line and −1.0 the first. An empty list shows "-" but still
    // tells nudge_shown.
    EXPECT_EQ(rig.take(), (Lines{"300 budget?", "300 show " + c.shown, "300 tell nudge_shown"}))
        << c.draw;
    // 300 s of five-second checks is 60, so the second start at 100 only swapped the lines; it
    // neither began a second loop nor restarted the 300 s floor.
    EXPECT_EQ(rig.senses, 60);  // one loop, not two
  }
}

}  // namespace
}  // namespace tomlet::companion
