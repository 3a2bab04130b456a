// The pet's pose for what the talk session shows: a pose per talk state, a
// wave for a greeting under way or a nudge, and a sad face for a problem.
// The figure maps poses onto its animation and the idle acts follow them.
#pragma once

#include <string_view>

#include "voice/talk_session.h"

namespace tomlet::companion {

enum class PetPose { neutral, curious, floating, talking, sad, waving };

std::string_view nameOf(PetPose pose);

// `waving` is set while a nudge line is on show or the pet leaves after the
// learner put a nudge off; it wins over everything the view says.
PetPose poseFor(const voice::TalkView& view, bool waving = false);

}  // namespace tomlet::companion
