/*
 * Wraps a pocketsphinx decoder behind the Transcriber interface. The first call to available()
 * loads the en-us model under the mutex, and only once, so a load that failed is not tried again.
 * transcribe decodes one whole utterance per call while holding the same mutex. Built without
 * pocketsphinx, every call reports that transcription is unavailable.
 */
#include "service/transcriber.h"

#include <filesystem>
#include <memory>

#ifdef TOMLET_POCKETSPHINX
#include <pocketsphinx.h>
#endif

namespace tomlet::service {

#ifdef TOMLET_POCKETSPHINX

struct Transcriber::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  // The decoder is freed before the configuration it was made from.
  ~Impl() {
    if (decoder != nullptr) ps_free(decoder);
    if (config != nullptr) cmd_ln_free_r(config);
  }
};

Transcriber::Transcriber() = default;

Transcriber::~Transcriber() { delete impl_; }

bool Transcriber::available() {
  std::lock_guard lock(mutex_);
  // tried_ is set before loading, so a missing or broken model makes every later call return false
  // at once.
  if (tried_) return impl_ != nullptr;
  tried_ = true;
  const std::string model = std::string(TOMLET_POCKETSPHINX_MODELDIR) + "/en-us";
  const std::string hmm = model + "/en-us";
  const std::string lm = model + "/en-us.lm.bin";
  const std::string dict = model + "/cmudict-en-us.dict";
  if (!std::filesystem::exists(hmm) || !std::filesystem::exists(lm) ||
      !std::filesystem::exists(dict)) {
    return false;
  }
  // Held in a unique_ptr until it is complete, so a config or decoder that fails to start is freed
  // by ~Impl and impl_ stays null.
  auto impl = std::make_unique<Impl>();
  impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                             "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (impl->config == nullptr) return false;
  impl->decoder = ps_init(impl->config);
  if (impl->decoder == nullptr) return false;
  impl_ = impl.release();
  return true;
}

std::optional<std::string> Transcriber::transcribe(std::span<const std::int16_t> samples) {
  if (!available()) return std::nullopt;
  std::lock_guard lock(mutex_);
  // impl_ is never reset after it is set, so it can be used here after available() has released
  // the lock.
  if (ps_start_utt(impl_->decoder) < 0) return std::nullopt;
  // full_utt is TRUE, so all the samples are decoded as one complete utterance.
  if (ps_process_raw(impl_->decoder, samples.data(), samples.size(), FALSE, TRUE) < 0) {
    // The utterance is ended even when processing fails, so the next ps_start_utt can begin a new
    // one.
    ps_end_utt(impl_->decoder);
    return std::nullopt;
  }
  if (ps_end_utt(impl_->decoder) < 0) return std::nullopt;
  std::int32_t score = 0;
  const char* words = ps_get_hyp(impl_->decoder, &score);
  // A null hypothesis means nothing was recognized, which is returned as an empty string and not
  // as a failure.
  return std::string(words != nullptr ? words : "");
}

#else

struct Transcriber::Impl {};

Transcriber::Transcriber() = default;
Transcriber::~Transcriber() = default;
bool Transcriber::available() { return false; }
std::optional<std::string> Transcriber::transcribe(std::span<const std::int16_t>) {
  return std::nullopt;
}

#endif

}  // namespace tomlet::service
