// Which audio capture streams count as someone using a microphone: a live
// recording from a real input, as the desktop's own microphone indicators
// count them. Level meters of volume-control apps and the sound server's
// internal streams do not.
#pragma once

#include <string>

namespace tomlet::bridge {

struct CaptureStream {
  // The stream records what a sink plays (a monitor source), not an input.
  bool onMonitorSource = false;
  // Paused by its program.
  bool corked = false;
  // Opened by a client program; the server's own modules (remapped or
  // looped-back sources) open streams without one.
  bool hasClient = true;
  // The program's application id, empty when it gave none.
  std::string applicationId;
};

bool countsAsMicrophoneUse(const CaptureStream& stream);

}  // namespace tomlet::bridge
