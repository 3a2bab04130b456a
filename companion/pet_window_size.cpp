/*
 * Sizes the pet window from the bubble's measured height, or gives the bare figure size when no
 * bubble shows.
 */
#include "companion/pet_window_size.h"

#include <algorithm>
#include <cmath>

namespace tomlet::companion {

bridge::Size petWindowSize(std::optional<double> bubbleHeight) {
  if (!bubbleHeight) return {kPetWindowWidthPt, kPetWindowHeightPt};
  // NaN becomes 0 because clamp would pass it through; 200 clamps to 150, giving 330 points.
  const double height =
      std::isnan(*bubbleHeight) ? 0 : std::clamp(*bubbleHeight, 0.0, kBubbleMaxHeightPt);
  return {kPetWindowWidthPt, kBubbleWindowHeightPt + height};
}

}  // namespace tomlet::companion
