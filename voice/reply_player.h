// The reply player: decodes each chunk of the reply's voice (base64 of mono
// s16le PCM), queues it gaplessly behind the previous one on the audio clock,
// cuts everything at once on stop, and measures the output level for the mouth.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/report_codes.h"
#include "voice/audio_context.h"
#include "voice/player_port.h"

namespace tomlet::voice {

// Delay between scheduling audio on an idle queue and its start.
inline constexpr double kLeadTimeS = 0.1;
inline constexpr std::size_t kOutputWindowSamples = 1024;

class ReplyPlayer : public PlayerPort {
 public:
  struct Ports {
    AudioContextSource audioContext;
    telemetry::Report report;  // optional
  };

  explicit ReplyPlayer(Ports ports);
  ~ReplyPlayer() override;
  ReplyPlayer(const ReplyPlayer&) = delete;
  ReplyPlayer& operator=(const ReplyPlayer&) = delete;

  base::Promise<void> play(std::string data, int sampleRate) override;
  void stop() override;
  double level() override;

 private:
  struct OutputChain {
    std::shared_ptr<AudioContext> context;
    std::shared_ptr<Analyser> analyser;
    std::vector<float> samples;  // reused by every level read
  };
  struct Scheduled {
    std::shared_ptr<BufferSource> source;
    base::Promise<void> finished;
  };

  base::Promise<void> schedule(std::string data, int sampleRate);
  void checkOutput(AudioContext& context);
  void finish(std::uint64_t id);
  void cut();
  void reportTo(const base::Error& error);

  Ports ports_;
  std::optional<OutputChain> chain_;
  double nextStartTime_ = 0;
  std::optional<char> carried_;
  std::map<std::uint64_t, Scheduled> scheduled_;
  std::uint64_t nextId_ = 0;
  bool stoppedOutputReported_ = false;
  // Lets late callbacks (resume answers, ended sources) see that the player is gone.
  std::shared_ptr<ReplyPlayer*> self_;
};

}  // namespace tomlet::voice
