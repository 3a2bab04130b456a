/*
 * Mixes the mono buffers scheduled at clock frames into the sink's next block, on the audio
 * thread. One mutex is shared by schedule, cancel and render, so the first two may be called from
 * any thread. Each render zeroes the block, adds every voice that overlaps it, drops the voices
 * ending inside it, copies the block into the analyser ring and advances the clock. The ended
 * callback runs only after the lock is released.
 */
#include "shell/audio_output.h"

#include <algorithm>
#include <cstring>

namespace tomlet::shell {

AudioMixer::AudioMixer(std::size_t analyserCapacity,
                       std::function<void(std::vector<std::uint64_t>)> ended)
    : played_(analyserCapacity), ended_(std::move(ended)) {}

void AudioMixer::schedule(std::uint64_t id, std::vector<float> samples, std::int64_t startFrame) {
  std::lock_guard lock(mutex_);
  // Like a late start: at once, from the beginning.
  startFrame = std::max(startFrame, framesPlayed_.load());
  voices_.push_back(Voice{id, std::move(samples), startFrame});
}

bool AudioMixer::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto voice = std::find_if(voices_.begin(), voices_.end(), [id](auto& v) { return v.id == id; });
  if (voice == voices_.end()) return false;
  voices_.erase(voice);
  return true;
}

void AudioMixer::render(std::span<float> output) {
  auto frames = static_cast<std::int64_t>(output.size());
  if (frames == 0) return;
  float* out = output.data();
  std::fill_n(out, frames, 0.0f);
  std::vector<std::uint64_t> finished;
  {
    std::lock_guard lock(mutex_);
    std::int64_t first = framesPlayed_.load();
    std::int64_t last = first + frames;
    // Example: a voice at frames 100..149 and a block at 128..255 give from 128 and to 150, so 22
    // samples are added; since 150 ≤ 256 it is reported ended.
    for (auto voice = voices_.begin(); voice != voices_.end();) {
      auto length = static_cast<std::int64_t>(voice->samples.size());
      std::int64_t from = std::max(first, voice->startFrame);
      std::int64_t to = std::min(last, voice->startFrame + length);
      for (std::int64_t frame = from; frame < to; ++frame) {
        out[frame - first] += voice->samples[static_cast<std::size_t>(frame - voice->startFrame)];
      }
      if (voice->startFrame + length <= last) {
        finished.push_back(voice->id);
        voice = voices_.erase(voice);
      } else {
        ++voice;
      }
    }
    played_.push(std::span<const float>(out, static_cast<std::size_t>(frames)));
    framesPlayed_.store(last);
  }
  // The callback runs outside the lock because the mutex is not recursive, so a callback that
  // schedules or cancels would otherwise deadlock.
  if (!finished.empty()) ended_(std::move(finished));
}

}  // namespace tomlet::shell
