// Converts a mono float buffer from one sample rate to another (FFmpeg's
// libswresample), for reply chunks at any rate played on the output's rate.
#pragma once

#include <span>
#include <vector>

namespace tomlet::shell {

inline constexpr int kMinBufferRateHz = 8000;
inline constexpr int kMaxBufferRateHz = 96000;

// The whole of `samples` at `toRate`: round(n × toRate ÷ fromRate) samples,
// the resampler's delay taken out. Throws a base::Error for a rate outside
// kMinBufferRateHz..kMaxBufferRateHz.
std::vector<float> resampleMono(std::span<const float> samples, int fromRate, int toRate);

}  // namespace tomlet::shell
