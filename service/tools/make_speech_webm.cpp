// Makes the recordings the integration tests send as turns, with the app's
// own Opus-in-WebM encoder: an English sentence spoken by espeak-ng, and a
// recording of silence.
//
//   make-speech-webm SPEECH.webm SILENCE.webm ["sentence"]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "service/speech.h"
#include "shell/webm_opus_writer.h"

namespace {

constexpr const char* kSentence = "Hello, how are you? My name is Sam.";
constexpr double kSilenceSeconds = 1.5;
constexpr double kLeadSeconds = 0.3;  // quiet before and after the words

// Linear interpolation onto the encoder's rate: plenty for speech fixtures.
std::vector<float> toEncoderRate(const std::vector<std::int16_t>& samples, int rateHz) {
  const double step = static_cast<double>(rateHz) / tomlet::shell::WebmOpusWriter::kSampleRate;
  std::vector<float> out;
  for (double at = 0; at + 1 < static_cast<double>(samples.size()); at += step) {
    const auto i = static_cast<std::size_t>(at);
    const double fraction = at - static_cast<double>(i);
    out.push_back(
        static_cast<float>((samples[i] * (1 - fraction) + samples[i + 1] * fraction) / 32768.0));
  }
  return out;
}

bool writeWebm(const std::string& path, const std::vector<float>& samples) {
  tomlet::shell::WebmOpusWriter writer;
  writer.write(samples);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << writer.finish();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make-speech-webm SPEECH.webm SILENCE.webm [\"sentence\"]\n");
    return 2;
  }
  const std::string sentence = argc > 3 ? argv[3] : kSentence;
  tomlet::service::Speech speech;
  if (!speech.available()) {
    std::fprintf(stderr, "espeak-ng is not available\n");
    return 1;
  }
  std::vector<std::int16_t> voice;
  const bool spoken = speech.speak("en-us", sentence, [&](std::span<const std::int16_t> piece) {
    voice.insert(voice.end(), piece.begin(), piece.end());
    return true;
  });
  if (!spoken) return 1;
  const auto rate = tomlet::shell::WebmOpusWriter::kSampleRate;
  std::vector<float> samples(static_cast<std::size_t>(kLeadSeconds * rate), 0.0f);
  const auto words = toEncoderRate(voice, speech.sampleRateHz());
  samples.insert(samples.end(), words.begin(), words.end());
  samples.resize(samples.size() + static_cast<std::size_t>(kLeadSeconds * rate), 0.0f);
  const std::vector<float> silence(static_cast<std::size_t>(kSilenceSeconds * rate), 0.0f);
  if (!writeWebm(argv[1], samples) || !writeWebm(argv[2], silence)) return 1;
  return 0;
}
