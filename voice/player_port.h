// What the talk session needs of the reply player: chunks of the reply's
// voice queued back to back as they arrive, a stop that cuts everything at
// once, and the output level that moves the pet's mouth.
#pragma once

#include <string>

#include "base/promise.h"

namespace tomlet::voice {

class PlayerPort {
 public:
  virtual ~PlayerPort() = default;
  // Queues one chunk: `data` is standard base64 of mono signed 16-bit
  // little-endian PCM at `sampleRate`. Fulfils when the chunk has finished
  // playing or was cut off; rejects only when it cannot be decoded or scheduled.
  virtual base::Promise<void> play(std::string data, int sampleRate) = 0;
  // Cuts all queued audio at once; every pending play fulfils.
  virtual void stop() = 0;
  // Level (rms) of the newest output samples; 0 before the first play.
  virtual double level() = 0;
};

}  // namespace tomlet::voice
