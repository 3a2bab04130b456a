/*
 * Checks the pet window size: width stays 220, height is 170 with no bubble, otherwise 180 plus
 * the bubble height, capped at 330, with negative and NaN heights treated as zero.
 */
#include "companion/pet_window_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tomlet::companion {
namespace {

// Base 170 with no bubble, 180 plus the bubble otherwise, capped at 330; negative and NaN heights
// count as zero.
TEST(PetWindowSizeTest, RoomForTheBubbleUpToItsLargestHeight) {
  const struct {
    std::optional<double> bubble;
    double height;
  } cases[] = {
      {std::nullopt, 170},
      {0.0, 180},
      {42.5, 222.5},
      {150.0, 330},
      {400.0, 330},
      {-12.0, 180},
      {std::numeric_limits<double>::quiet_NaN(), 180},
  };
  for (const auto& c : cases) {
    const bridge::Size size = petWindowSize(c.bubble);
    EXPECT_EQ(size.width, 220);
    EXPECT_EQ(size.height, c.height) << (c.bubble ? std::to_string(*c.bubble) : "null");
  }
}

}  // namespace
}  // namespace tomlet::companion
