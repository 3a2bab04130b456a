/*
 * Drives Presence on a virtual clock and logs each enter and leave it asks for, stamped with the
 * loop's current time, so tests compare exact sequences and timings. The fixture builds Presence
 * on first use, which lets a test set after_ or failLeave_ beforehand. moves() drains the log, so
 * each check sees only the moves made since the last one.
 */
#include "companion/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::companion {
namespace {

using voice::TalkState;
using voice::TalkView;

TalkView viewOf(TalkState state, std::optional<std::string> problem = std::nullopt,
                bool greeting = false) {
  return TalkView{state, std::nullopt, {}, std::move(problem), greeting};
}

class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() {
    // Any unhandled rejection fails the test, so a leave failure must reach only the caller of
    // away().
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // after_ replaces the loop's own timer only when a test sets it.
  Presence& presence() {
    if (!presence_) {
      auto loop = loop_.ports();
      presence_ = std::make_unique<Presence>(PresencePorts{
          .enter = [this] { moves_.push_back("enter@" + std::to_string(loop_.now())); },
          .leave =
              [this] {
                moves_.push_back("leave@" + std::to_string(loop_.now()));
                // The leave is logged before it fails, so failed leaves still appear in moves().
                if (failLeave_) return base::Promise<void>::rejected(base::namedError("Gone"));
                return base::Promise<void>::resolved();
              },
          .after = after_ ? after_ : loop.after,
      });
    }
    return *presence_;
  }

  std::vector<std::string> moves() { return std::exchange(moves_, {}); }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  std::function<base::Cancel(std::int64_t, std::function<void()>)> after_;
  bool failLeave_ = false;
  std::unique_ptr<Presence> presence_;
  std::vector<std::string> moves_;
};

using Moves = std::vector<std::string>;

// The call at 10000 restarts the count, so the leave lands at 10000 + 60000 = 70000 and no timer
// is left armed.
TEST_F(PresenceTest, ACallBringsThePetOnceAndItLeavesSixtySecondsLater) {
  presence().call();
  presence().call();
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  EXPECT_FALSE(presence().isAway());
  loop_.advance(10000);
  presence().call();  // restarts the count
  loop_.advance(kLeaveDelayMs - 1);
  EXPECT_TRUE(moves().empty());
  loop_.advance(1);
  EXPECT_EQ(moves(), (Moves{"leave@70000"}));
  EXPECT_TRUE(presence().isAway());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

// Engaged states arm no timer. The idle view at 150000 re-arms the timer from 120000, so the leave
// comes at 150000 + 60000 = 210000.
TEST_F(PresenceTest, ATurnBringsThePetAndEachIdleViewRestartsTheCount) {
  presence().turn(viewOf(TalkState::listening));
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  loop_.advance(120000);  // engaged: no leave timer
  presence().turn(viewOf(TalkState::thinking));
  presence().turn(viewOf(TalkState::talking));
  presence().turn(viewOf(TalkState::idle));
  loop_.advance(30000);
  presence().turn(viewOf(TalkState::idle));
  loop_.advance(59999);
  EXPECT_TRUE(moves().empty());
  loop_.advance(1);
  EXPECT_EQ(moves(), (Moves{"leave@210000"}));
}

TEST_F(PresenceTest, AnIdleViewWhileAwayDoesNothing) {
  presence().turn(viewOf(TalkState::idle));
  loop_.advance(kLeaveDelayMs * 2);
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(PresenceTest, AProblemBringsThePetButDoesNotHoldIt) {
  presence().turn(viewOf(TalkState::idle, "No microphone"));
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  loop_.advance(kLeaveDelayMs);
  EXPECT_EQ(moves(), (Moves{"leave@60000"}));
}

// An idle greeting holds the pet past ten delays until rest(). A greeting that ends with a problem
// counts as an ordinary idle view, so the pet leaves 60000 after entering.
TEST_F(PresenceTest, AGreetingHoldsThePetUntilTheLearnerTalksButNotAgainstRest) {
  presence().turn(viewOf(TalkState::thinking, std::nullopt, true));
  presence().turn(viewOf(TalkState::idle, std::nullopt, true));
  loop_.advance(kLeaveDelayMs * 10);
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  presence().rest();
  EXPECT_EQ(moves(), (Moves{"leave@600000"}));

  // A greeting that ended with a problem is no longer a greeting.
  presence().turn(viewOf(TalkState::thinking, std::nullopt, true));
  presence().turn(viewOf(TalkState::idle, "Oops", true));
  loop_.advance(kLeaveDelayMs);
  EXPECT_EQ(moves(), (Moves{"enter@600000", "leave@660000"}));
}

// After the listening turn the pet is engaged, so neither the nudge's end nor rest() sends it
// away. Only the idle view at 121000 starts the count, giving 181000.
TEST_F(PresenceTest, ANudgeThatEndsSendsAnIdlePetAwayAtOnceButNotDuringATurn) {
  presence().nudge(true);
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  loop_.advance(kLeaveDelayMs * 2);  // nudging is engaged
  presence().nudge(false);
  EXPECT_EQ(moves(), (Moves{"leave@120000"}));

  presence().nudge(true);
  presence().turn(viewOf(TalkState::listening));
  presence().nudge(false);
  presence().rest();
  loop_.advance(1000);
  EXPECT_EQ(moves(), (Moves{"enter@120000"}));
  EXPECT_FALSE(presence().isAway());
  presence().turn(viewOf(TalkState::idle));
  loop_.advance(kLeaveDelayMs);
  EXPECT_EQ(moves(), (Moves{"leave@181000"}));
}

// Closing restarts the count in full rather than resuming the 10000 that was left: 50000 + 300000
// + 60000 = 410000.
TEST_F(PresenceTest, DialogsStopTheLeaveTimerAndClosingRestartsTheFullCount) {
  presence().call();
  loop_.advance(50000);
  presence().dialogOpened();
  loop_.advance(kLeaveDelayMs * 5);
  presence().dialogClosed();
  loop_.advance(kLeaveDelayMs - 1);
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  loop_.advance(1);
  EXPECT_EQ(moves(), (Moves{"leave@410000"}));
}

// Even though nothing entered, closing a dialog while away issues a leave, yet it arms no timer.
TEST_F(PresenceTest, ClosingADialogWhileAwayHidesTheWindowAgainAndStaysAway) {
  presence().dialogOpened();
  presence().dialogClosed();
  EXPECT_EQ(moves(), (Moves{"leave@0"}));
  EXPECT_TRUE(presence().isAway());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  // Still away: the next call brings the pet in again.
  presence().call();
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
}

// With leave failing, only the promise from away() rejects, and the pet counts as away anyway. The
// later leaves from the timer, the nudge's end, rest and dialogClosed are all logged, and none of
// them reaches the unhandled hook.
TEST_F(PresenceTest, AwayAnswersTheLeaveAndOnlyItsCallerSeesAFailure) {
  auto already = presence().away();
  loop_.settle();
  EXPECT_TRUE(already.ok());
  EXPECT_TRUE(moves().empty());

  failLeave_ = true;
  presence().call();
  auto sent = presence().away();
  // A handler attached in the same task marks the rejection handled, so the fixture's hook stays
  // quiet.
  sent.onSettled([](const base::Promise<void>&) {});  // read below
  loop_.settle();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().name(), "Gone");
  EXPECT_TRUE(presence().isAway());
  EXPECT_EQ(loop_.pendingTimers(), 0u);

  // The timer's own leave, a nudge's end and rest: failures go nowhere.
  presence().call();
  loop_.advance(kLeaveDelayMs);
  presence().nudge(true);
  presence().nudge(false);
  presence().call();
  presence().rest();
  presence().dialogClosed();
  loop_.settle();
  EXPECT_EQ(moves(), (Moves{"enter@0", "leave@0", "enter@0", "leave@60000", "enter@60000",
                            "leave@60000", "enter@60000", "leave@60000", "leave@60000"}));
}

// Cancel does nothing here, so the timer armed at 0 still fires at 60000. That it brings no leave
// shows the stale timer is ignored, and the timer armed at 30000 leaves at 90000.
TEST_F(PresenceTest, ACancelledTimerThatFiresAnywayDoesNothing) {
  // Timers that cannot be cancelled: every armed task still runs.
  after_ = [this](std::int64_t ms, std::function<void()> task) {
    loop_.ports().after(ms, std::move(task));
    return base::Cancel([] {});
  };
  presence().call();
  loop_.advance(30000);
  presence().turn(viewOf(TalkState::idle));  // re-arms; the first timer is stale
  loop_.advance(30000);
  EXPECT_EQ(moves(), (Moves{"enter@0"}));
  loop_.advance(30000);
  EXPECT_EQ(moves(), (Moves{"leave@90000"}));
}

}  // namespace
}  // namespace tomlet::companion
