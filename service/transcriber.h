// Transcribing the learner's English speech with pocketsphinx and its en-us
// model. Built without pocketsphinx, or when the model is missing, it is not
// available and a turn's transcript says only how long the learner spoke.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tomlet::service {

class Transcriber {
 public:
  Transcriber();
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Loads the model once; false when transcription is not possible.
  bool available();
  // The words heard in 16 kHz mono PCM (possibly none), or nullopt when the
  // recognizer failed.
  std::optional<std::string> transcribe(std::span<const std::int16_t> samples);

 private:
  struct Impl;
  std::mutex mutex_;
  Impl* impl_ = nullptr;
  bool tried_ = false;
};

}  // namespace tomlet::service
