/*
 * Drives espeak-ng in synchronous mode. speak sets the voice and synthesizes under mutex_, and
 * espeak-ng hands each block of samples to onSamples, which forwards it to the caller's Piece
 * through the Synthesis passed as user data.
 */
#include "service/speech.h"

#include <espeak-ng/speak_lib.h>

namespace tomlet::service {

namespace {

// espeak-ng calls back with pieces of about this length.
constexpr int kPieceMs = 200;

struct Synthesis {
  const Speech::Piece* piece;
  bool stopped = false;
};

int onSamples(short* samples, int count, espeak_EVENT* events) {
  auto* synthesis = static_cast<Synthesis*>(events->user_data);
  // Blocks with no samples are skipped; returning 1 tells espeak-ng to abort the sentence, and
  // stopped records that the caller asked for it.
  if (synthesis == nullptr || samples == nullptr || count <= 0) return 0;
  if (!(*synthesis->piece)(
          std::span<const std::int16_t>(samples, static_cast<std::size_t>(count)))) {
    synthesis->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

Speech::Speech() {
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kPieceMs, nullptr, 0);
  // A result of zero or below is a failure: sampleRateHz_ stays 0, so available is false, speak
  // returns false and the destructor skips espeak_Terminate.
  if (rate > 0) {
    sampleRateHz_ = rate;
    espeak_SetSynthCallback(onSamples);
  }
}

Speech::~Speech() {
  if (available()) espeak_Terminate();
}

bool Speech::speak(std::string_view voice, std::string_view text, const Piece& piece) {
  if (!available()) return false;
  std::lock_guard lock(mutex_);
  if (espeak_SetVoiceByName(std::string(voice).c_str()) != EE_OK) return false;
  Synthesis synthesis{&piece};
  const std::string copy(text);
  // The size includes the terminating NUL; position 0 in characters starts at the beginning of the
  // text.
  const espeak_ERROR result = espeak_Synth(copy.c_str(), copy.size() + 1, 0, POS_CHARACTER, 0,
                                           espeakCHARS_UTF8, nullptr, &synthesis);
  return result == EE_OK && !synthesis.stopped;
}

}  // namespace tomlet::service
