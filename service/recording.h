// Reading a turn's recording: the body must really be what its content type
// says (a WebM with an Opus track, or an MP4 with an AAC or Opus track); it is
// demuxed and decoded with FFmpeg into 16 kHz mono PCM for transcription.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomlet::service {

inline constexpr int kRecognitionRateHz = 16000;

struct DecodedAudio {
  std::vector<std::int16_t> samples;  // mono at kRecognitionRateHz
  double seconds() const { return static_cast<double>(samples.size()) / kRecognitionRateHz; }
};

struct RecordingProblem {
  std::string message;  // says what was wrong, for the learner's developer
};

enum class RecordingType { webmOpus, mp4 };

std::variant<DecodedAudio, RecordingProblem> decodeRecording(std::string_view bytes,
                                                             RecordingType type);

// The level of the loudest 50 ms of the audio, in dB below full scale.
double loudestLevelDb(const DecodedAudio& audio);

}  // namespace tomlet::service
