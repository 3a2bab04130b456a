// The audio context a window's recorder and reply player share: a clock in
// seconds that runs while the output runs, the microphone with a capture chain
// (analyser and encoder), and mono buffers played at scheduled clock times.
// The shell provides the real one; tests drive a fake.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/promise.h"

namespace tomlet::voice {

// The newest samples a point of the audio graph has seen.
class Analyser {
 public:
  virtual ~Analyser() = default;
  // Fills `out` with the newest out.size() samples, oldest first, zeros where
  // nothing was heard yet. out.size() never exceeds the analyser's window.
  virtual void read(std::span<float> out) = 0;
};

// An opened microphone stream; stop() releases the device and may be repeated.
class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual void stop() = 0;
};

// The encoder at the end of a capture chain. Started without a time slice, it
// hands over its output when it stops: onData (in order), then onStop.
class Encoder {
 public:
  virtual ~Encoder() = default;
  std::function<void(std::string chunk)> onData;
  std::function<void()> onStop;
  virtual void start() = 0;
  // Asks the encoder to stop; it answers through onData and onStop later.
  virtual void stop() = 0;
  virtual bool inactive() const = 0;
};

// microphone → gain → encoder, and microphone → analyser (before the gain).
class CaptureChain {
 public:
  virtual ~CaptureChain() = default;
  virtual Analyser& analyser() = 0;
  virtual Encoder& encoder() = 0;
  // Disconnects the source from the gain and the analyser, and the gain from
  // the encoder. Repeating it is harmless.
  virtual void disconnect() = 0;
};

struct CaptureSettings {
  double gain = 1;
  std::size_t analyserWindowSamples = 0;
  std::string mimeType;
};

// One mono buffer on its way to the output (through the output analyser).
class BufferSource {
 public:
  virtual ~BufferSource() = default;
  // Called once the buffer has played to its end or was stopped.
  std::function<void()> onEnded;
  // Starts the buffer at clock time `when` (at once if that has passed).
  virtual void start(double when) = 0;
  virtual void stop() = 0;
};

class AudioContext {
 public:
  virtual ~AudioContext() = default;

  // "running" while the output runs; "suspended" (or another name) otherwise,
  // when the clock stands still.
  virtual std::string state() const = 0;
  // Seconds on the audio clock.
  virtual double currentTime() const = 0;
  virtual double sampleRate() const = 0;
  virtual base::Promise<void> resume() = 0;

  // Opens the default microphone, echo cancellation off. Rejects with an
  // Error named NotAllowedError or SecurityError (refused), NotFoundError (none)
  // or anything else.
  virtual base::Promise<std::shared_ptr<Microphone>> openMicrophone() = 0;
  // Builds the chain of an opened microphone; throws when it cannot.
  virtual std::unique_ptr<CaptureChain> capture(std::shared_ptr<Microphone> microphone,
                                                CaptureSettings settings) = 0;

  // An analyser on everything the output plays.
  virtual std::shared_ptr<Analyser> outputAnalyser(std::size_t windowSamples) = 0;
  // A buffer of `samples` at `sampleRate` (8000 to 96000 Hz), resampled onto
  // the output; throws for a rate outside that range.
  virtual std::shared_ptr<BufferSource> bufferSource(std::vector<float> samples,
                                                     int sampleRate) = 0;
};

// Gives the window's shared context, made on first use; may throw.
using AudioContextSource = std::function<std::shared_ptr<AudioContext>()>;
// Whether the platform's encoder can produce a MIME type.
using EncoderSupport = std::function<bool(std::string_view mimeType)>;

}  // namespace tomlet::voice
