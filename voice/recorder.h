// The microphone recorder: each start opens the microphone anew, builds its own
// capture chain on the window's shared audio context and gives a Recording
// (with its level reads) or a problem code; stopping gives one audio blob.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "telemetry/report_codes.h"
#include "voice/audio_context.h"
#include "voice/recorder_port.h"

namespace tomlet::voice {

// Formats in order of preference; the first the encoder supports is used.
inline constexpr std::string_view kWebmOpus = "audio/webm;codecs=opus";
inline constexpr std::string_view kMp4Audio = "audio/mp4";
inline constexpr std::array<std::string_view, 2> kRecordingFormats = {kWebmOpus, kMp4Audio};

// The signal is amplified this much before encoding; levels are read before it.
inline constexpr double kRecordingGain = 4;
inline constexpr std::size_t kAnalyserWindowSamples = 16384;
// levelNow's window, and its warm-up in samples' worth of clock time.
inline constexpr std::size_t kShortWindowSamples = 2048;

class Recorder : public RecorderPort {
 public:
  struct Ports {
    AudioContextSource audioContext;
    EncoderSupport encoderSupports;
    telemetry::Report report;  // optional
  };

  explicit Recorder(Ports ports);

  base::Promise<RecorderStart> start() override;

 private:
  Ports ports_;
};

}  // namespace tomlet::voice
