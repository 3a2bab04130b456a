/*
 * Implements the meters as factories returning lambdas that keep their state in mutable captures,
 * so each meter remembers its last call and decays by the time elapsed since then. rms and
 * levelBetween are stateless helpers the meters build on.
 */
#include "voice/meters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tomlet::voice {
namespace {

constexpr double kFloorDoublingMs = 2000;
constexpr double kThresholdOverFloor = 1.5;
constexpr double kPeakOverThreshold = 3;
constexpr double kPeakHalfLifeMs = 1500;
constexpr double kFixedLow = 0.005;
constexpr double kFixedHigh = 0.2;
constexpr double kBarSlotMs = 80;
constexpr double kMouthHalfLifeMs = 60;
constexpr double kReducedMouth = 0.5;

}  // namespace

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double levelBetween(double v, double low, double high) {
  // The negated test also sends NaN to 0. On the fixed 0.005..0.2 scale, a level of 0.01 gives ln
  // 2 / ln 40 ≈ 0.19.
  if (!(v > low)) return 0;
  return std::min(1.0, std::log(v / low) / std::log(high / low));
}

LevelMeter adaptiveLevel() {
  std::optional<double> floor;
  double peak = 0;
  std::optional<double> lastMs;
  return [floor, peak, lastMs](double level, double timeMs) mutable {
    if (!(level > 0)) return 0.0;  // also NaN: the state stays as it was
    // A skipped level leaves lastMs alone, so the next elapsed time spans the gap.
    double elapsed = lastMs ? timeMs - *lastMs : 0;
    lastMs = timeMs;
    // The floor drops at once but rises at most twofold per 2000 ms: floor 0.01, then level 0.1
    // after 1000 ms, gives min(0.1, 0.0141) = 0.0141.
    floor = floor ? std::min(level, *floor * std::exp2(elapsed / kFloorDoublingMs)) : level;
    double threshold = *floor * kThresholdOverFloor;
    // The peak stays at least three times the threshold; on the first call the threshold is 1.5 ×
    // level, so the result is 0.
    peak = std::max(
        {threshold * kPeakOverThreshold, peak * std::pow(0.5, elapsed / kPeakHalfLifeMs), level});
    return levelBetween(level, threshold, peak);
  };
}

double fixedLevel(double level) { return levelBetween(level, kFixedLow, kFixedHigh); }

BarsMeter levelBars() {
  LevelBars bars{};
  // Minus infinity makes the first call open a slot.
  double slotStartMs = -std::numeric_limits<double>::infinity();
  return [bars, slotStartMs](double value, double timeMs) mutable {
    // Each call shifts by one slot at most, even after a longer gap, and a slot starts at the call
    // that opened it rather than on an 80 ms grid.
    if (timeMs - slotStartMs >= kBarSlotMs) {
      std::shift_left(bars.begin(), bars.end(), 1);
      bars.back() = value;
      slotStartMs = timeMs;
    } else {
      bars.back() = std::max(bars.back(), value);
    }
    return bars;
  };
}

LevelMeter mouthLevel(bool reduced) {
  if (reduced) return [](double, double) { return kReducedMouth; };
  double value = 0;
  std::optional<double> lastMs;
  return [value, lastMs](double v, double timeMs) mutable {
    double elapsed = lastMs ? timeMs - *lastMs : 0;
    lastMs = timeMs;
    // Example: value 0.8, then 0.1 after 60 ms, gives max(0.1, 0.4) = 0.4.
    double decayed = value * std::pow(0.5, elapsed / kMouthHalfLifeMs);
    // A level that is not a number must not stick in the mouth for good.
    value = std::min(1.0, std::max(std::isnan(v) ? 0.0 : v, decayed));
    return value;
  };
}

}  // namespace tomlet::voice
