/*
 * Plays the reply's voice as a queue of buffer sources on one audio context, which is created on
 * the first play together with an output analyser. Each chunk is decoded, its bytes paired into
 * 16-bit samples, and scheduled either a lead time from now or right where the queued audio ends.
 * A map from id to source and promise lets ended callbacks, cut and stop resolve each play once. A
 * shared pointer to the player, cleared by the destructor, lets late callbacks see that the player
 * is gone.
 */
#include "voice/reply_player.h"

#include <sodium.h>

#include <cctype>
#include <utility>

#include "voice/meters.h"

namespace tomlet::voice {
namespace {

constexpr std::string_view kRunning = "running";
constexpr double kSampleScale = 32768.0;

// Strict standard base64, as the chunks travel.
std::optional<std::string> decodeChunk(const std::string& text) {
  // Room for the decoded bytes: 8 characters of text get 9 bytes, of which at most 6 are used;
  // length gives the real size.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// "suspended" → "AudioSuspended".
std::string stoppedName(std::string state) {
  if (!state.empty())
    state[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])));
  return "Audio" + state;
}

}  // namespace

ReplyPlayer::ReplyPlayer(Ports ports)
    : ports_(std::move(ports)), self_(std::make_shared<ReplyPlayer*>(this)) {}

// The pointer is cleared first, so ended callbacks and resume answers that arrive later do
// nothing.
ReplyPlayer::~ReplyPlayer() {
  *self_ = nullptr;
  // What is still queued would otherwise play on after its player.
  for (auto& [id, entry] : scheduled_) entry.source->stop();
}

base::Promise<void> ReplyPlayer::play(std::string data, int sampleRate) {
  try {
    // Anything schedule throws, including a chunk that is not base64, comes back as a rejected
    // promise.
    return schedule(std::move(data), sampleRate);
  } catch (...) {
    return base::Promise<void>::rejected(base::Error::fromException(std::current_exception()));
  }
}

base::Promise<void> ReplyPlayer::schedule(std::string data, int sampleRate) {
  if (!chain_) {
    auto context = ports_.audioContext();
    auto analyser = context->outputAnalyser(kOutputWindowSamples);
    chain_ = OutputChain{std::move(context), std::move(analyser),
                         std::vector<float>(kOutputWindowSamples, 0.0f)};
  }
  AudioContext& context = *chain_->context;

  auto decoded = decodeChunk(data);
  if (!decoded) throw base::Error("InvalidCharacterError", "The audio chunk is not valid base64.");
  std::string bytes = std::move(*decoded);
  // A byte left from the previous chunk starts the first sample: a 5-byte chunk plays 2 samples
  // and keeps 1 byte, and a following 3-byte chunk becomes 4 bytes, or 2 samples.
  if (carried_) {
    bytes.insert(bytes.begin(), *carried_);
    carried_.reset();
  }
  if (bytes.size() % 2 == 1) {
    carried_ = bytes.back();
    bytes.pop_back();
  }
  std::size_t frames = bytes.size() / 2;
  if (frames == 0) return base::Promise<void>::resolved();

  std::vector<float> samples(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    auto low = static_cast<std::uint8_t>(bytes[2 * k]);
    auto high = static_cast<std::uint8_t>(bytes[2 * k + 1]);
    // The little-endian pair is read as signed: bytes 0x00, 0x80 give -32768, which scales to
    // -1.0.
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[k] = static_cast<float>(value / kSampleScale);
  }
  auto source = context.bufferSource(std::move(samples), sampleRate);

  // The queue is idle when everything scheduled has already ended on the audio clock.
  bool idle = nextStartTime_ <= context.currentTime();
  // A running context ends a stopped-output episode; a stopped one is checked only when idle, not
  // while audio is queued.
  if (context.state() == kRunning) {
    stoppedOutputReported_ = false;
  } else if (idle) {
    checkOutput(context);
  }

  // Example: 2400 frames at 24000 Hz last 0.1 s; scheduled on an idle queue at time 5.0, they
  // start at 5.1 and the next chunk starts at 5.2.
  double start = idle ? context.currentTime() + kLeadTimeS : nextStartTime_;
  nextStartTime_ = start + static_cast<double>(frames) / sampleRate;

  std::uint64_t id = nextId_++;
  base::Promise<void> finished;
  std::weak_ptr<ReplyPlayer*> weak = self_;
  source->onEnded = [weak, id] {
    if (auto self = weak.lock(); self && *self) (*self)->finish(id);
  };
  source->start(start);
  scheduled_.emplace(id, Scheduled{source, finished});
  return finished;
}

// The output was found stopped while nothing is queued: one report per
// episode, then a resume; if that fails or leaves it stopped, cut.
void ReplyPlayer::checkOutput(AudioContext& context) {
  bool first = !stoppedOutputReported_;
  stoppedOutputReported_ = true;
  if (first) reportTo(base::namedError(stoppedName(context.state())));

  std::weak_ptr<ReplyPlayer*> weak = self_;
  auto onResumed = [weak, first](const base::Promise<void>& resumed) {
    auto self = weak.lock();
    if (!self || !*self) {
      if (!resumed.ok()) (void)resumed.error();
      return;
    }
    ReplyPlayer& player = **self;
    if (resumed.ok()) {
      if (player.chain_->context->state() == kRunning) return;
      if (first) player.reportTo(base::namedError("AudioStillStopped"));
    } else if (first) {
      player.reportTo(resumed.error());
    } else {
      (void)resumed.error();
    }
    // Every failed or ineffective resume cuts the queue, whether or not it was reported.
    player.cut();
  };
  base::Promise<void> resumed;
  try {
    resumed = context.resume();
  } catch (...) {
    resumed = base::Promise<void>::rejected(base::Error::fromException(std::current_exception()));
  }
  resumed.onSettled(onResumed);
}

void ReplyPlayer::finish(std::uint64_t id) {
  auto entry = scheduled_.find(id);
  // An id already finished, for example by a cut before its ended callback, finds no entry and
  // does nothing.
  if (entry == scheduled_.end()) return;
  auto finished = entry->second.finished;
  scheduled_.erase(entry);
  finished.resolve();
}

void ReplyPlayer::cut() {
  // Zero makes the next chunk count as idle, so it starts after the lead time.
  nextStartTime_ = 0;
  // A copy is walked because finish erases entries from the map.
  auto entries = scheduled_;
  for (auto& [id, entry] : entries) {
    entry.source->stop();
    finish(id);
  }
}

void ReplyPlayer::stop() {
  cut();
  // Unlike a cut, a stop also drops the carried byte and ends the stopped-output episode.
  carried_.reset();
  stoppedOutputReported_ = false;
}

double ReplyPlayer::level() {
  if (!chain_) return 0;
  chain_->analyser->read(chain_->samples);
  return rms(chain_->samples);
}

void ReplyPlayer::reportTo(const base::Error& error) {
  if (ports_.report) ports_.report(error, telemetry::kAudioStopped);
}

}  // namespace tomlet::voice
