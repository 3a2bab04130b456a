/*
 * Names each pose and picks the pose for a talk view, checking the wave flag, then a problem, then
 * a greeting under way, then the talk state.
 */
#include "companion/pose.h"

namespace tomlet::companion {

std::string_view nameOf(PetPose pose) {
  switch (pose) {
    case PetPose::neutral:
      return "neutral";
    case PetPose::curious:
      return "curious";
    case PetPose::floating:
      return "floating";
    case PetPose::talking:
      return "talking";
    case PetPose::sad:
      return "sad";
    case PetPose::waving:
      return "waving";
  }
  // A value outside the enumerators falls back to neutral.
  return "neutral";
}

PetPose poseFor(const voice::TalkView& view, bool waving) {
  if (waving) return PetPose::waving;
  if (view.problem) return PetPose::sad;
  // A greeting waves only once a turn is under way; while idle it stays neutral.
  if (view.greeting && view.state != voice::TalkState::idle) return PetPose::waving;
  switch (view.state) {
    case voice::TalkState::idle:
      return PetPose::neutral;
    case voice::TalkState::listening:
      return PetPose::curious;
    case voice::TalkState::thinking:
      return PetPose::floating;
    case voice::TalkState::talking:
      return PetPose::talking;
  }
  // A value outside the enumerators falls back to neutral.
  return PetPose::neutral;
}

}  // namespace tomlet::companion
