/*
 * Tests the pacer that forwards pointer positions, relative to a frame, to a sender no more than
 * once per 16 ms gap. A virtual loop supplies the timer port and, unless clockNs overrides it, a
 * nanosecond clock derived from loop time; each send is recorded with the loop time. The first
 * inside move goes out at once, and later moves within the gap collapse into one timer flush of
 * the latest state. Leaving the frame sends a single null, and destroying the pacer cancels its
 * pending flush.
 */
#include "bridge/pointer_pace.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::bridge {
namespace {

// Frame at (100, 200) sized 220x170, the same as the pet window with no bubble.
constexpr PointerFrame kFrame{100, 200, 220, 170};

// Takes frame-relative coordinates and returns absolute ones; payloads come back frame-relative,
// e.g. at(10.5, 20.25) sends {10.5, 20.25}.
PointerPoint at(double x, double y) { return {kFrame.x + x, kFrame.y + y}; }

struct Sent {
  std::int64_t atMs;
  PointerPayload payload;
  friend bool operator==(const Sent&, const Sent&) = default;
};

class PointerPaceTest : public ::testing::Test {
 protected:
  PointerPaceTest() {
    auto ports = loop.ports();
    pace = std::make_unique<PointerPace>(PointerPace::Ports{
        ports.after,
        [this] { return clockNs ? *clockNs : loop.now() * 1'000'000; },
        [this](const PointerPayload& payload) {
          sent.push_back({loop.now(), payload});
        },
    });
  }

  base::VirtualLoop loop{};
  // Overrides the loop's clock where a test needs nanoseconds.
  std::optional<std::int64_t> clockNs;
  std::vector<Sent> sent;
  std::unique_ptr<PointerPace> pace;
};

TEST_F(PointerPaceTest, ForcedMoveTellsTheCurrentStateAtOnce) {
  pace->move(at(10.5, 20.25), kFrame, true);
  loop.advance(100);
  pace.reset();
  auto outside = std::make_unique<PointerPace>(
      PointerPace::Ports{loop.ports().after, [this] { return loop.now() * 1'000'000; },
                         [this](const PointerPayload& payload) {
                           sent.push_back({loop.now(), payload});
                         }});
  // A forced move outside sends null at once even from a pacer that has sent no point.
  outside->move(at(-5, 20), kFrame, true);
  EXPECT_EQ(sent, (std::vector<Sent>{{0, PointerPoint{10.5, 20.25}}, {100, std::nullopt}}));
}

TEST_F(PointerPaceTest, BurstSendsTheFirstAtOnceAndTheLastAfterTheGap) {
  // Moves at 0 to 5 ms: the first goes out at once, the rest collapse into one timer that sends
  // (5, 5) at 16.
  for (int ms : {0, 1, 2, 3, 4, 5}) {
    loop.advance(ms - loop.now());
    pace->move(at(ms, ms), kFrame, false);
  }
  EXPECT_EQ(loop.pendingTimers(), 1u);
  loop.advance(50);
  EXPECT_EQ(sent, (std::vector<Sent>{{0, PointerPoint{0, 0}}, {16, PointerPoint{5, 5}}}));
}

TEST_F(PointerPaceTest, MovesAfterTheGapGoOutAtOnce) {
  pace->move(at(1, 1), kFrame, false);
  loop.advance(16);
  pace->move(at(2, 2), kFrame, false);
  // At 56 ms, 40 ms have passed since the send at 16, so the move goes out with no timer.
  loop.advance(40);
  pace->move(at(3, 3), kFrame, false);
  EXPECT_EQ(sent,
            (std::vector<Sent>{
                {0, PointerPoint{1, 1}}, {16, PointerPoint{2, 2}}, {56, PointerPoint{3, 3}}}));
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(PointerPaceTest, LeavingSendsOneNullAndComingBackSendsAPoint) {
  pace->move(at(5, 5), kFrame, false);
  loop.advance(20);
  // At 20 ms the gap has passed, so leaving sends null at once; the later outside moves send
  // nothing more, and coming back at 140 sends a point.
  pace->move(at(300, 5), kFrame, false);
  for (int i = 0; i < 5; ++i) {
    loop.advance(20);
    pace->move(at(300 + i, 400), kFrame, false);
  }
  loop.advance(20);
  pace->move(at(7, 8), kFrame, false);
  loop.advance(100);
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {0, PointerPoint{5, 5}}, {20, std::nullopt}, {140, PointerPoint{7, 8}}}));
}

TEST_F(PointerPaceTest, MovesOutsideBeforeAnyInsideSendNothing) {
  // With no point sent yet, outside moves send nothing, not even a null.
  pace->move(at(-1, -1), kFrame, false);
  pace->move(at(500, 500), kFrame, false);
  loop.advance(100);
  EXPECT_TRUE(sent.empty());
}

TEST_F(PointerPaceTest, LeftAndTopEdgesAreInsideRightAndBottomAreNot) {
  struct Case {
    double x, y;
    bool inside;
  };
  // Inside is the half-open box [0, 220) x [0, 170).
  const Case cases[] = {{0, 0, true},     {219.999, 169.999, true}, {220, 10, false},
                        {10, 170, false}, {-0.001, 10, false},      {10, -0.001, false}};
  for (const auto& c : cases) {
    sent.clear();
    PointerPace fresh({loop.ports().after, [this] { return loop.now() * 1'000'000; },
                       [this](const PointerPayload& p) {
                         sent.push_back({loop.now(), p});
                       }});
    fresh.move(at(c.x, c.y), kFrame, true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.has_value(), c.inside) << c.x << "," << c.y;
  }
}

TEST_F(PointerPaceTest, SixteenMillisecondsToTheNanosecond) {
  clockNs = 1'000'000'000;
  pace->move(at(1, 1), kFrame, false);
  // One nanosecond short of the gap: the move is held for a flush.
  clockNs = *clockNs + PointerPace::kMinGapNs - 1;
  pace->move(at(2, 2), kFrame, false);
  EXPECT_EQ(sent.size(), 1u) << "15,999,999 ns is too soon";
  loop.advance(16);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, PointerPoint(2, 2));

  const std::int64_t lastNs = *clockNs;
  // Exactly the gap apart is soon enough, so the test is elapsed >= kMinGapNs.
  clockNs = lastNs + PointerPace::kMinGapNs;
  pace->move(at(3, 3), kFrame, false);
  EXPECT_EQ(sent.size(), 3u) << "16,000,000 ns is soon enough";
}

TEST_F(PointerPaceTest, FlushWaitsOnlyForTheRestOfTheGap) {
  pace->move(at(1, 1), kFrame, false);
  loop.advance(10);
  // At 10 ms the flush is set for the remaining 6 ms, landing at 16.
  pace->move(at(2, 2), kFrame, false);
  loop.advance(5);
  EXPECT_EQ(sent.size(), 1u);
  loop.advance(1);
  EXPECT_EQ(sent, (std::vector<Sent>{{0, PointerPoint{1, 1}}, {16, PointerPoint{2, 2}}}));
}

TEST_F(PointerPaceTest, LeavingWhileAPointIsPendingFlushesTheNull) {
  pace->move(at(1, 1), kFrame, false);
  loop.advance(2);
  pace->move(at(2, 2), kFrame, false);
  // The outside move replaces the pending point, so the flush at 16 sends null and not (2, 2).
  pace->move(at(-50, 2), kFrame, false);
  loop.advance(30);
  EXPECT_EQ(sent, (std::vector<Sent>{{0, PointerPoint{1, 1}}, {16, std::nullopt}}));
}

TEST_F(PointerPaceTest, StoppingDropsThePendingPositionAndItsFlush) {
  pace->move(at(1, 1), kFrame, false);
  pace->move(at(2, 2), kFrame, false);
  EXPECT_EQ(loop.pendingTimers(), 1u);
  // Destroying the pacer cancels its flush timer; only the first point was ever sent.
  pace.reset();
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(100);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(PointerPayloadJson, PointsAndNull) {
  EXPECT_EQ(pointerPayloadJson(std::nullopt), "null");
  // A point is a two-element JSON array, and whole numbers are written with ".0".
  EXPECT_EQ(pointerPayloadJson(PointerPoint{12.5, 0}), "[12.5,0.0]");
}

}  // namespace
}  // namespace tomlet::bridge
