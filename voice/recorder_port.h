// What the talk session needs of the microphone recorder: starting a
// recording gives a live Recording (with its level meters) or a problem code,
// and stopping it gives the recorded audio with its MIME type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/promise.h"

namespace tomlet::voice {

// Problem codes a start may give instead of a recording.
inline constexpr std::string_view kMicrophoneDenied = "microphone_denied";
inline constexpr std::string_view kNoMicrophone = "no_microphone";
inline constexpr std::string_view kUnsupported = "unsupported";

// One finished recording, sent to the service unchanged.
struct AudioBlob {
  std::string bytes;
  std::string mimeType;  // "audio/webm;codecs=opus" or "audio/mp4"

  friend bool operator==(const AudioBlob&, const AudioBlob&) = default;
};

// The handle of one running recording. Its owner stops it; stopping twice is
// harmless.
class Recording {
 public:
  virtual ~Recording() = default;
  // Level (rms) of the long analyser window.
  virtual double level() = 0;
  // Level (rms) of the newest short window; 0 during the warm-up.
  virtual double levelNow() = 0;
  // Ends the recording and gives its audio.
  virtual base::Promise<AudioBlob> stop() = 0;
};

// A started recording, or the problem code that kept it from starting.
struct RecorderStart {
  std::shared_ptr<Recording> recording;  // null exactly when `problem` is set
  std::string problem;
};

class RecorderPort {
 public:
  virtual ~RecorderPort() = default;
  // Opens the microphone anew for one recording; never rejects for expected
  // problems, which come back as a code.
  virtual base::Promise<RecorderStart> start() = 0;
};

}  // namespace tomlet::voice
