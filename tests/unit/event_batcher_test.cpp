/*
 * Tests the usage-event batcher against a virtual loop. The send callback records each batch as
 * "<seconds>: <events>" and returns a promise the test settles later with answer(), oldest first.
 * The first event after an idle spell arms a one-minute timer, and later events ride in the same
 * batch. At most fifty of the newest events are kept. An unreachable batch goes out again in front
 * of newer events, and other failures lose it, telling refused() for some codes.
 */
#include "telemetry/event_batcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::telemetry {
namespace {

using voice::ApiResult;
using voice::NoValue;
using voice::UsageEvent;
using Result = ApiResult<NoValue>;
using Batches = std::vector<std::string>;

constexpr std::int64_t kSecond = 1000;

// Even i gives detail "key", odd i "button".
UsageEvent numbered(int i) {
  // Distinct events with a detail each, so a batch shows its order.
  static const char* const details[] = {"key", "button"};
  return {"talk_started", details[i % 2]};
}

class EventBatcherTest : public ::testing::Test {
 protected:
  EventBatcherTest() {
    realm_->onUnhandled = [this](const base::Error& error) { unhandled_.push_back(error.name()); };
  }

  // Each batch sent: "<seconds>: <name[/detail]> ...".
  Batches sent() { return std::exchange(sent_, {}); }
  // Takes an absolute time in seconds and advances by the gap from now, so it must not be given a
  // time already past.
  void advanceTo(std::int64_t seconds) { loop_.advance(seconds * kSecond - loop_.now()); }
  // Answers the oldest batch in flight.
  void answer(Result result) {
    answers_.front().resolve(result);
    answers_.pop_front();
    loop_.settle();
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  Batches sent_;
  std::vector<std::vector<UsageEvent>> batches_;
  std::deque<base::Promise<Result>> answers_;
  std::vector<std::string> refused_;
  std::vector<std::string> unhandled_;
  bool throwOnSend_ = false;
  // Declared last so the loop and the recording members its callbacks capture already exist.
  EventBatcher batcher_{{
      .after = loop_.ports().after,
      .send =
          [this](std::vector<UsageEvent> events) {
            std::string line = std::to_string(loop_.now() / kSecond) + ":";
            for (const auto& e : events) line += " " + e.name + (e.detail ? "/" + *e.detail : "");
            sent_.push_back(line);
            batches_.push_back(events);
            // Hands back an already rejected promise in place of a pending one.
            if (throwOnSend_) return base::Promise<Result>::rejected(base::namedError("Broken"));
            base::Promise<Result> answer;
            answers_.push_back(answer);
            return answer;
          },
      .refused = [this](std::string_view code) { refused_.emplace_back(code); },
  }};
};

// Failures carry a code and a placeholder message; only the code matters to the batcher.
const Result kOk = Result::success({});
Result failure(std::string_view code) { return Result::failed({std::string(code), "…"}); }

// The timer armed by the event at 0 s fires at 60 s and takes the event added at 30 s too; the
// next one starts from the event added at 300 s.
TEST_F(EventBatcherTest, EventsWaitAtMostAMinuteAndRideTogether) {
  batcher_.add({"app_started", std::nullopt});
  advanceTo(30);
  batcher_.add({"pet_called", std::nullopt});
  advanceTo(59);
  EXPECT_TRUE(sent().empty());
  advanceTo(60);
  EXPECT_EQ(sent(), (Batches{"60: app_started pet_called"}));
  answer(kOk);
  advanceTo(300);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(loop_.pendingTimers(), 0u);  // no timer without events
  batcher_.add({"nudge_shown", std::nullopt});
  advanceTo(360);
  EXPECT_EQ(sent(), (Batches{"360: nudge_shown"}));
}

TEST_F(EventBatcherTest, OnlyTheNewestFiftyAreKept) {
  // Sixty events with room for fifty: events 0 to 9 are dropped.
  for (int i = 0; i < 60; ++i) batcher_.add(numbered(i));
  advanceTo(60);
  ASSERT_EQ(batches_.size(), 1u);
  ASSERT_EQ(batches_[0].size(), 50u);
  EXPECT_EQ(batches_[0].front(), numbered(10));
  EXPECT_EQ(batches_[0].back(), numbered(59));
}

TEST_F(EventBatcherTest, AnUnreachableBatchGoesOutAgainInFrontOfNewerEvents) {
  batcher_.add({"app_started", std::nullopt});
  advanceTo(60);
  batcher_.add({"pet_called", std::nullopt});  // arms the next flush, at 120 s
  advanceTo(65);
  // The failure comes at 65 s, after pet_called armed a flush for 120 s, so the retry waits for
  // that flush and leads it.
  answer(failure("unreachable"));
  advanceTo(120);
  EXPECT_EQ(sent(), (Batches{"60: app_started", "120: app_started pet_called"}));
  // Without newer events the retry comes a minute after the failure.
  advanceTo(130);
  answer(failure("unreachable"));
  advanceTo(189);
  EXPECT_TRUE(sent().empty());
  advanceTo(190);
  EXPECT_EQ(sent(), (Batches{"190: app_started pet_called"}));
  EXPECT_TRUE(refused_.empty());
}

TEST_F(EventBatcherTest, ARetriedBatchAndNewEventsStayWithinFifty) {
  for (int i = 0; i < 30; ++i) batcher_.add(numbered(i));
  advanceTo(60);
  // Added while the first thirty are in flight; after they fail, the sixty are cut to the newest
  // fifty, numbers 10 to 59.
  for (int i = 30; i < 60; ++i) batcher_.add(numbered(i));
  answer(failure("unreachable"));
  advanceTo(120);
  ASSERT_EQ(batches_.size(), 2u);
  ASSERT_EQ(batches_[1].size(), 50u);
  EXPECT_EQ(batches_[1].front(), numbered(10));
  EXPECT_EQ(batches_[1].back(), numbered(59));
}

TEST_F(EventBatcherTest, OtherFailuresLoseTheBatchAndOnlyRefusalsAreTold) {
  // unauthorized loses the batch silently, while invalid_request and internal_error are reported
  // through refused() as well.
  const struct {
    std::string code;
    std::vector<std::string> refused;
  } cases[] = {{"unauthorized", {}},
               {"invalid_request", {"invalid_request"}},
               {"internal_error", {"internal_error"}}};
  for (const auto& c : cases) {
    refused_.clear();
    batcher_.add({"app_started", std::nullopt});
    loop_.advance(60 * kSecond);
    answer(failure(c.code));
    loop_.advance(120 * kSecond);
    // One send per case shows the failed batch did not come back at the next minute.
    EXPECT_EQ(sent().size(), 1u) << c.code;
    EXPECT_EQ(refused_, c.refused);
  }
}

TEST_F(EventBatcherTest, DropForgetsTheQueueAndABatchInFlight) {
  batcher_.add({"app_started", std::nullopt});
  advanceTo(60);
  batcher_.add({"pet_called", std::nullopt});
  // Dropping while the first batch is in flight means its later unreachable answer requeues
  // nothing, and the pending pet_called is forgotten too.
  batcher_.drop();
  answer(failure("unreachable"));
  advanceTo(200);
  EXPECT_EQ(sent(), (Batches{"60: app_started"}));
  EXPECT_EQ(loop_.pendingTimers(), 0u);

  // The armed timer still fires, with whatever came after the drop.
  batcher_.add({"app_started", std::nullopt});
  advanceTo(230);
  // The timer armed at 200 s stays set across this drop and fires at 260 s with only the event
  // added after it.
  batcher_.drop();
  batcher_.add({"nudge_shown", std::nullopt});
  advanceTo(260);
  EXPECT_EQ(sent(), (Batches{"260: nudge_shown"}));
}

TEST_F(EventBatcherTest, AnEventOfNoKnownShapeIsRefusedAtOnce) {
  const UsageEvent wrong[] = {
      {"app_started", "key"},          // takes no detail
      {"talk_started", std::nullopt},  // needs one
      {"nudge_put_off", "tomorrow"},  {"setting_changed", "volume_up"}, {"lunch", std::nullopt},
  };
  // Each is refused with invalid_argument before queuing, so no timer is armed.
  for (const auto& event : wrong) EXPECT_THROW(batcher_.add(event), std::invalid_argument);
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  for (const std::string detail : {"snooze_on", "login_off"}) {
    EXPECT_TRUE(isUsageEvent({"setting_changed", detail}));
  }
  EXPECT_TRUE(isUsageEvent({"signed_in", "apple"}));
}

// The rejected send is passed to the unhandled hook, and its events stay queued and go out at the
// next minute.
TEST_F(EventBatcherTest, ASendThatThrowsKeepsTheEventsAndReachesTheHooks) {
  throwOnSend_ = true;
  batcher_.add({"app_started", std::nullopt});
  advanceTo(60);
  EXPECT_EQ(unhandled_, (std::vector<std::string>{"Broken"}));
  throwOnSend_ = false;
  advanceTo(120);
  EXPECT_EQ(sent(), (Batches{"60: app_started", "120: app_started"}));
}

}  // namespace
}  // namespace tomlet::telemetry
