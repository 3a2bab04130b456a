// The output side of the audio engine: renders, on the audio thread, the
// buffers scheduled at clock frames into what the sink is given next, counts
// those frames (the audio clock) and keeps what it played for the output
// analyser.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "shell/audio_ring.h"

namespace tomlet::shell {

class AudioMixer {
 public:
  // `ended` gets the ids of buffers that played to their end, on the audio thread.
  AudioMixer(std::size_t analyserCapacity, std::function<void(std::vector<std::uint64_t>)> ended);

  // Plays `samples` from clock frame `startFrame` on, or from the next frame
  // handed over when that has passed. Any thread.
  void schedule(std::uint64_t id, std::vector<float> samples, std::int64_t startFrame);
  // Takes a buffer out at once; false when it had already ended. Any thread.
  bool cancel(std::uint64_t id);

  // Frames handed to the sink so far.
  std::int64_t framesPlayed() const { return framesPlayed_.load(); }
  const AudioRing& played() const { return played_; }

  // Fills `out` with the next frames of the mix and moves the clock on.
  void render(std::span<float> out);

 private:
  struct Voice {
    std::uint64_t id;
    std::vector<float> samples;
    std::int64_t startFrame;
  };
  std::mutex mutex_;
  std::list<Voice> voices_;
  std::atomic<std::int64_t> framesPlayed_{0};
  AudioRing played_;
  std::function<void(std::vector<std::uint64_t>)> ended_;
};

}  // namespace tomlet::shell
