/*
 * Tests the voice meters. rms summarises a sample block, levelBetween and fixedLevel map a level
 * onto 0..1, and adaptiveLevel, levelBars and mouthLevel are callables that take a level and a
 * time in milliseconds and keep state of their own. The cases pin clamping, the handling of NaN
 * and non-positive input, and the timing of each meter.
 */
#include "voice/meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tomlet::voice {
namespace {

TEST(MetersTest, RmsAndLevelBetween) {
  struct Case {
    std::vector<float> samples;
    double rms;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 0}, {{0.5f}, 0.5}, {{-1, 1, -1, 1}, 1}, {{3.0f / 5, 4.0f / 5}, std::sqrt(0.5)}}) {
    EXPECT_NEAR(rms(c.samples), c.rms, 1e-7) << c.samples.size() << " samples";
  }

  struct Between {
    double v, low, high, want;
  };
  // The scale is logarithmic: sqrt(0.1) is halfway between 0.1 and 1 in log terms, giving 0.5.
  // Values at or below the low bound, negatives included, give 0, and values above the high bound
  // give 1.
  for (const auto& c : std::vector<Between>{
           {0.1, 0.1, 1, 0},
           {0.05, 0.1, 1, 0},
           {-1, 0.1, 1, 0},
           {std::sqrt(0.1), 0.1, 1, 0.5},
           {1, 0.1, 1, 1},
           {5, 0.1, 1, 1},
       }) {
    EXPECT_NEAR(levelBetween(c.v, c.low, c.high), c.want, 1e-9) << c.v;
  }
}

TEST(MetersTest, FixedLevelScale) {
  struct Case {
    double level, want, tolerance;
  };
  // 0.005 and below give 0 and 0.2 and above give 1; 0.0316 is near sqrt(0.005 × 0.2), the
  // logarithmic midpoint, hence 0.5. NaN gives 0.
  for (const auto& c : std::vector<Case>{{0, 0, 0},
                                         {0.001, 0, 0},
                                         {0.005, 0, 0},
                                         {0.0316, 0.5, 0.001},
                                         {0.2, 1, 1e-12},
                                         {0.9, 1, 0},
                                         {std::nan(""), 0, 0}}) {
    EXPECT_NEAR(fixedLevel(c.level), c.want, c.tolerance) << c.level;
  }
}

TEST(MetersTest, AdaptiveLevelFirstAndSteadyLevelsGiveZero) {
  auto meter = adaptiveLevel();
  EXPECT_EQ(meter(0.02, 0), 0);  // levelBetween(L, 1.5 L, 4.5 L)
  // A level that never changes stays at 0 on every later call.
  for (int t = 16; t < 3000; t += 16) ASSERT_EQ(meter(0.02, t), 0) << t;
}

TEST(MetersTest, AdaptiveLevelJumpGivesOneThenSinksAsTheFloorCreepsUp) {
  auto meter = adaptiveLevel();
  double t = 0;
  for (; t < 1000; t += 16) meter(0.01, t);
  EXPECT_EQ(meter(0.1, t), 1);  // the jump becomes the peak
  double jumpAt = t;
  double lastPositive = 0;
  // lastPositive ends as the last time after the jump at which the meter was still above 0,
  // tracked over eight seconds; 2000 × log2(6.67) comes to about 5474 ms.
  for (t += 16; t < jumpAt + 8000; t += 16) {
    if (meter(0.1, t) > 0) lastPositive = t - jumpAt;
  }
  // 1.5 × floor reaches ten times the old floor after 2000 × log2(10 / 1.5) ms.
  EXPECT_NEAR(lastPositive, 2000 * std::log2(10 / 1.5), 20);
}

TEST(MetersTest, AdaptiveLevelIgnoresLevelsThatAreNotPositive) {
  auto a = adaptiveLevel();
  auto b = adaptiveLevel();
  for (double t = 0; t <= 1000; t += 100) {
    a(0.01, t);
    b(0.01, t);
  }
  // `a` sees junk in between; its state, including the time of the last call,
  // must stay as if nothing came.
  for (double junk : {0.0, -0.5, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    // Zero, negative, NaN and infinite levels each return 0 and change nothing, so `a` and `b`
    // agree exactly from then on under a rising level.
    EXPECT_EQ(a(junk, 1500), 0);
  }
  for (double t = 2000; t <= 4000; t += 250) {
    EXPECT_DOUBLE_EQ(a(0.05 * t / 1000, t), b(0.05 * t / 1000, t)) << t;
  }
}

TEST(MetersTest, LevelBarsKeepFiveSlotsOf80Ms) {
  auto bars = levelBars();
  // Newest slot last; a new slot starts when 80 ms have passed since the current one began, so 79
  // ms stays in it and 80 ms shifts.
  EXPECT_EQ(bars(0.3, 0), (LevelBars{0, 0, 0, 0, 0.3}));
  EXPECT_EQ(bars(0.1, 16), (LevelBars{0, 0, 0, 0, 0.3}));  // slot keeps its maximum
  EXPECT_EQ(bars(0.6, 32), (LevelBars{0, 0, 0, 0, 0.6}));
  EXPECT_EQ(bars(0.2, 79), (LevelBars{0, 0, 0, 0, 0.6}));
  EXPECT_EQ(bars(0.2, 80), (LevelBars{0, 0, 0, 0.6, 0.2}));

  // Called every 16 ms with rising values, a new bar comes every 80 ms (five
  // frames) and holds the largest value of its frames.
  auto frames = levelBars();
  LevelBars last{};
  for (int frame = 0; frame < 50; ++frame) {
    // Frames at 0 to 64 ms fill the first slot with 1 to 5, and frame 5 at 80 ms opens the next
    // with 6. The last frame, 49 at 784 ms, closes a slot holding 46 to 50, so its bar is 50.
    last = frames(frame + 1, frame * 16);
    if (frame == 3) {
      EXPECT_EQ(last, (LevelBars{0, 0, 0, 0, 4}));
    }
    if (frame == 5) {
      EXPECT_EQ(last, (LevelBars{0, 0, 0, 5, 6}));
    }
  }
  EXPECT_EQ(last, (LevelBars{30, 35, 40, 45, 50}));
}

TEST(MetersTest, MouthLevelHalvesEvery60Ms) {
  auto mouth = mouthLevel(false);
  // Falls by half every 60 ms with no input but jumps straight to a higher level, capped at 1. A
  // NaN counts as no input: at 200 ms, 60 ms after being capped at 1, the value is 0.5.
  EXPECT_EQ(mouth(0, 0), 0);
  EXPECT_EQ(mouth(1, 0), 1);
  EXPECT_NEAR(mouth(0, 60), 0.5, 1e-12);
  EXPECT_NEAR(mouth(0, 120), 0.25, 1e-12);
  EXPECT_NEAR(mouth(0.4, 130), 0.4, 1e-12);  // rises at once
  EXPECT_EQ(mouth(3, 140), 1);               // never above 1
  EXPECT_NEAR(mouth(std::nan(""), 200), 0.5, 1e-12);

  auto reduced = mouthLevel(true);
  // Reduced mode gives 0.5 whatever the input or time.
  for (double v : {0.0, 0.3, 1.0}) EXPECT_EQ(reduced(v, v * 100), 0.5);
}

TEST(MetersTest, EachMeterKeepsItsOwnState) {
  auto a = mouthLevel(false);
  auto b = mouthLevel(false);
  a(1, 0);
  EXPECT_EQ(b(0, 0), 0);
  auto barsA = levelBars();
  auto barsB = levelBars();
  barsA(0.5, 0);
  EXPECT_EQ(barsB(0.1, 0), (LevelBars{0, 0, 0, 0, 0.1}));
}

}  // namespace
}  // namespace tomlet::voice
