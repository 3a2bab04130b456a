// Level meters: turn raw levels (rms of samples in -1..1) into the values that
// animate the talk button's bars and the pet's mouth. Each meter made by a
// factory keeps its own state; all take a level and a time in milliseconds.
#pragma once

#include <array>
#include <functional>
#include <span>

namespace tomlet::voice {

inline constexpr std::size_t kLevelBarCount = 5;
using LevelBars = std::array<double, kLevelBarCount>;

// (level, timeMs) → scaled level 0..1.
using LevelMeter = std::function<double(double level, double timeMs)>;
// (value, timeMs) → the five bars, oldest first.
using BarsMeter = std::function<LevelBars(double value, double timeMs)>;

// Square root of the mean of the squares; 0 for no samples.
double rms(std::span<const float> samples);

// 0 at or below `low`, 1 at or above `high`, logarithmic in between.
double levelBetween(double v, double low, double high);

// The microphone's scale: a noise floor that follows the level down at once
// and creeps up, and a decaying peak.
LevelMeter adaptiveLevel();

// The reply audio's scale: 0.005 → 0, 0.2 → 1.
double fixedLevel(double level);

// Five 80 ms slots, each holding the largest value given during it.
BarsMeter levelBars();

// The mouth: follows rises at once and falls with a 60 ms half-life; a fixed
// half-open mouth with reduced motion.
LevelMeter mouthLevel(bool reduced);

}  // namespace tomlet::voice
