// The recorder's costs: encoding speech-like audio into Opus in WebM, as a
// share of real time, and one level read of a running recording (what every
// animation frame pays).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <random>
#include <vector>

#include "shell/audio_ring.h"
#include "shell/webm_opus_writer.h"
#include "voice/meters.h"
#include "voice/recorder.h"

namespace {

constexpr int kRateHz = tomlet::shell::WebmOpusWriter::kSampleRate;
constexpr int kMinuteSamples = 60 * kRateHz;
constexpr double kPi = 3.14159265358979323846;

// Voiced stretches (a 120-200 Hz buzz with formant-like harmonics and a
// syllable envelope) between pauses, with a little noise throughout.
std::vector<float> speechLike(int samples) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> out(static_cast<std::size_t>(samples));
  double phase = 0;
  for (int i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / kRateHz;
    double pitch = 160 + 40 * std::sin(2 * kPi * 0.7 * t);
    phase += 2 * kPi * pitch / kRateHz;
    double syllable = std::max(0.0, std::sin(2 * kPi * 4 * t));
    bool pause = std::fmod(t, 3.0) > 2.4;
    double voice = 0;
    for (int h = 1; h <= 12; ++h) {
      double formant = std::exp(-std::pow((h * pitch - 700) / 400, 2)) +
                       0.5 * std::exp(-std::pow((h * pitch - 1200) / 500, 2));
      voice += formant * std::sin(h * phase) / h;
    }
    out[static_cast<std::size_t>(i)] =
        static_cast<float>((pause ? 0 : 0.3 * syllable * voice)) + noise(random);
  }
  return out;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One minute encoded per iteration. "cpu_pct_of_realtime" is the encoder's
// processor time over the audio's own length, the figure that holds on a busy
// machine too.
void BM_EncodeMinuteOfSpeech(benchmark::State& state) {
  static const std::vector<float> minute = speechLike(kMinuteSamples);
  constexpr std::size_t kBlock = kRateHz / 20;  // the 50 ms blocks capture delivers
  std::size_t bytes = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    double before = threadCpuSeconds();
    tomlet::shell::WebmOpusWriter writer;
    for (std::size_t at = 0; at < minute.size(); at += kBlock) {
      writer.write(
          std::span<const float>(minute).subspan(at, std::min(kBlock, minute.size() - at)));
    }
    bytes = writer.finish().size();
    benchmark::DoNotOptimize(bytes);
    cpuSeconds += threadCpuSeconds() - before;
  }
  state.counters["cpu_pct_of_realtime"] =
      100 * cpuSeconds / (60.0 * static_cast<double>(state.iterations()));
  state.counters["file_kB"] = static_cast<double>(bytes) / 1000;
}
BENCHMARK(BM_EncodeMinuteOfSpeech)->Unit(benchmark::kMillisecond)->UseRealTime();

// A level read as a recording makes it: the analyser ring (filled by the
// audio thread, behind its lock) copied into the recording's buffer, then rms.
void BM_LevelRead(benchmark::State& state) {
  tomlet::shell::AudioRing ring(tomlet::voice::kAnalyserWindowSamples);
  ring.push(speechLike(tomlet::voice::kAnalyserWindowSamples + 1000));
  std::vector<float> samples(tomlet::voice::kAnalyserWindowSamples);
  for (auto _ : state) {
    ring.read(samples);
    benchmark::DoNotOptimize(tomlet::voice::rms(samples));
  }
}
BENCHMARK(BM_LevelRead)->Unit(benchmark::kMicrosecond);

void BM_LevelNowRead(benchmark::State& state) {
  tomlet::shell::AudioRing ring(tomlet::voice::kAnalyserWindowSamples);
  ring.push(speechLike(tomlet::voice::kAnalyserWindowSamples + 1000));
  std::vector<float> samples(tomlet::voice::kAnalyserWindowSamples);
  for (auto _ : state) {
    ring.read(samples);
    benchmark::DoNotOptimize(tomlet::voice::rms(
        std::span<const float>(samples).last(tomlet::voice::kShortWindowSamples)));
  }
}
BENCHMARK(BM_LevelNowRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
