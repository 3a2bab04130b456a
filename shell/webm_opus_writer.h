// Encodes 48 kHz mono float audio with Opus (speech mode, 20 ms frames) and
// muxes it into a WebM file in memory: the "audio/webm;codecs=opus" recordings
// the service receives. The encoder's lookahead is written as the pre-skip and
// the last frame's padding as discard padding, so decoders give back exactly
// the samples written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tomlet::shell {

class WebmOpusWriter {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kFrameSamples = 960;  // 20 ms

  // Throws a base::Error when the encoder or the muxer cannot be set up.
  WebmOpusWriter();
  ~WebmOpusWriter();
  WebmOpusWriter(const WebmOpusWriter&) = delete;
  WebmOpusWriter& operator=(const WebmOpusWriter&) = delete;

  void write(std::span<const float> samples);
  // Encodes what is left, closes the file and gives its bytes; the writer
  // takes no more samples afterwards.
  std::string finish();

  std::int64_t samplesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tomlet::shell
