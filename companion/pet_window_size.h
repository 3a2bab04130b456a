// The size of the pet window for the bubble it shows: the figure's 220 × 170
// points alone, or room above it for a bubble of up to 150 points.
#pragma once

#include <optional>

#include "bridge/shell_bridge.h"

namespace tomlet::companion {

inline constexpr double kPetWindowWidthPt = 220;
inline constexpr double kPetWindowHeightPt = 170;     // also the size the window is created with
inline constexpr double kBubbleWindowHeightPt = 180;  // plus the bubble's own height
inline constexpr double kBubbleMaxHeightPt = 150;

// `bubbleHeight` is the measured height of the bubble in points, or none when
// no bubble shows. A height outside 0 to 150 counts as the nearest of the two
// (a measurement cannot be negative; the bubble scrolls beyond 150).
bridge::Size petWindowSize(std::optional<double> bubbleHeight);

}  // namespace tomlet::companion
