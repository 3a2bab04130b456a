// The tutor's voice: espeak-ng speaking a sentence as mono 16-bit PCM, handed
// out piece by piece while it is being synthesized. One sentence at a time
// across the whole service (espeak-ng keeps global state).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tomlet::service {

class Speech {
 public:
  // A piece of audio; answer false to stop the sentence.
  using Piece = std::function<bool(std::span<const std::int16_t>)>;

  Speech();
  ~Speech();
  Speech(const Speech&) = delete;
  Speech& operator=(const Speech&) = delete;

  bool available() const { return sampleRateHz_ > 0; }
  int sampleRateHz() const { return sampleRateHz_; }

  // Speaks `text` with the voice `voice`; false when synthesis failed (or
  // was stopped by `piece`).
  bool speak(std::string_view voice, std::string_view text, const Piece& piece);

 private:
  std::mutex mutex_;
  int sampleRateHz_ = 0;
};

}  // namespace tomlet::service
