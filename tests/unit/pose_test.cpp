#include "companion/pose.h"

#include <gtest/gtest.h>

namespace tomlet::companion {
namespace {

using voice::TalkState;
using voice::TalkView;

struct PoseCase {
  TalkState state;
  bool greeting;
  bool problem;
  bool waving;
  PetPose pose;
};

TEST(PoseForTest, FollowsTheViewUnlessWaving) {
  const PoseCase cases[] = {
      {TalkState::idle, false, false, false, PetPose::neutral},
      {TalkState::listening, false, false, false, PetPose::curious},
      {TalkState::thinking, false, false, false, PetPose::floating},
      {TalkState::talking, false, false, false, PetPose::talking},
      // The opening greeting waves while it is under way, not once it is over.
      {TalkState::thinking, true, false, false, PetPose::waving},
      {TalkState::talking, true, false, false, PetPose::waving},
      {TalkState::idle, true, false, false, PetPose::neutral},
      // A problem is sad, also in a greeting, unless the pet waves anyway.
      {TalkState::idle, false, true, false, PetPose::sad},
      {TalkState::talking, true, true, false, PetPose::sad},
      {TalkState::idle, false, true, true, PetPose::waving},
      {TalkState::listening, false, false, true, PetPose::waving},
  };
  for (const auto& c : cases) {
    TalkView view;
    view.state = c.state;
    view.greeting = c.greeting;
    if (c.problem) view.problem = "No connection.";
    EXPECT_EQ(nameOf(poseFor(view, c.waving)), nameOf(c.pose))
        << nameOf(c.state) << " greeting=" << c.greeting << " problem=" << c.problem
        << " waving=" << c.waving;
  }
  EXPECT_EQ(poseFor(TalkView{}), PetPose::neutral);
}

}  // namespace
}  // namespace tomlet::companion
