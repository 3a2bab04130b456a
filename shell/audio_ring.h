// The analyser's memory: the newest samples that passed a point of the audio
// graph, written on the audio thread and read on the main thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

namespace tomlet::shell {

class AudioRing {
 public:
  explicit AudioRing(std::size_t capacity) : samples_(capacity, 0.0f) {}

  std::size_t capacity() const { return samples_.size(); }

  void push(std::span<const float> in) {
    std::lock_guard lock(mutex_);
    if (in.size() >= samples_.size()) in = in.last(samples_.size());
    std::size_t first = std::min(in.size(), samples_.size() - head_);
    std::copy_n(in.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(first), in.end(), samples_.begin());
    head_ = (head_ + in.size()) % samples_.size();
  }

  // The newest out.size() (at most capacity()) samples, oldest first.
  void read(std::span<float> out) const {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(out.size(), samples_.size());
    std::size_t start = (head_ + samples_.size() - n) % samples_.size();
    std::size_t first = std::min(n, samples_.size() - start);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(start), first, out.begin());
    std::copy_n(samples_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::size_t head_ = 0;  // where the next sample goes
};

}  // namespace tomlet::shell
