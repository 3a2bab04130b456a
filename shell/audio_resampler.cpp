/*
 * Resamples a whole mono float buffer with libswresample and returns exactly round(n × toRate ÷
 * fromRate) samples. It converts the input in one call, then drains what the resampler still holds
 * with calls that pass no input, until nothing comes back or the output is full. The result is
 * then cut or zero-padded to the wanted length.
 */
#include "shell/audio_resampler.h"

#include <cmath>
#include <memory>
#include <string>

#include "base/error.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tomlet::shell {
namespace {

// Lets unique_ptr free the context; swr_free takes the pointer's address and sets the pointer to
// null.
struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

void checkRate(int rate) {
  if (rate < kMinBufferRateHz || rate > kMaxBufferRateHz) {
    throw base::Error("NotSupportedError",
                      "The sample rate " + std::to_string(rate) + " Hz is out of range.");
  }
}

}  // namespace

std::vector<float> resampleMono(std::span<const float> samples, int fromRate, int toRate) {
  checkRate(fromRate);
  checkRate(toRate);
  // Example: 1000 samples from 24000 Hz to 48000 Hz give wanted = 2000.
  auto wanted = static_cast<std::size_t>(
      std::llround(static_cast<double>(samples.size()) * toRate / fromRate));
  // Equal rates give wanted = n and empty input gives wanted = 0, so this plain copy already has
  // the right length.
  if (fromRate == toRate || samples.empty()) {
    return std::vector<float>(samples.begin(), samples.begin() + std::min(wanted, samples.size()));
  }

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  int status = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, toRate, &mono, AV_SAMPLE_FMT_FLT,
                                   fromRate, 0, nullptr);
  std::unique_ptr<SwrContext, SwrFree> context(raw);
  if (status < 0 || !context || swr_init(context.get()) < 0) {
    throw base::Error("NotSupportedError", "The resampler cannot be set up.");
  }

  // Room for everything, the flushed tail included.
  std::vector<float> out(wanted + 256);
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
  auto* outData = reinterpret_cast<std::uint8_t*>(out.data());
  int got = swr_convert(context.get(), &outData, static_cast<int>(out.size()), &in,
                        static_cast<int>(samples.size()));
  if (got < 0) throw base::Error("NotSupportedError", "Resampling failed.");
  std::size_t total = static_cast<std::size_t>(got);
  // A call with null input flushes the samples still inside the resampler; the loop stops when a
  // call yields nothing or fails, or when the output is full.
  while (total < out.size()) {
    auto* tail = reinterpret_cast<std::uint8_t*>(out.data() + total);
    int flushed =
        swr_convert(context.get(), &tail, static_cast<int>(out.size() - total), nullptr, 0);
    if (flushed <= 0) break;
    total += static_cast<std::size_t>(flushed);
  }
  out.resize(wanted);  // pads with silence when the tail fell short
  if (total < wanted) std::fill(out.begin() + static_cast<std::ptrdiff_t>(total), out.end(), 0.0f);
  return out;
}

}  // namespace tomlet::shell
