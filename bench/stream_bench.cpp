// How fast a streamed turn is read: one minute of 24 kHz reply audio (about
// 3.8 MB of lines) through the stream reader and the base64 decoder, and the
// time from the last byte of a line arriving to its event reaching the reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/fetcher.h"
#include "base/microtasks.h"
#include "base/promise.h"
#include "i18n/strings.h"
#include "voice/service_api.h"
#include "voice/wire_records.h"

namespace {

using namespace tomlet;
using Clock = std::chrono::steady_clock;

constexpr int kSampleRateHz = 24000;
constexpr int kReplySeconds = 60;
constexpr int kChunkMs = 100;  // one audio line per 100 ms of voice

// The lines of a one-minute reply, each ending in a line feed.
std::vector<std::string> replyLines() {
  std::vector<std::string> lines;
  lines.push_back(voice::writeStreamEvent(voice::TranscriptEvent{"Bonjour, comment ça va ?"}) +
                  "\n");
  const int samplesPerChunk = kSampleRateHz * kChunkMs / 1000;
  std::string pcm(static_cast<std::size_t>(samplesPerChunk) * 2, '\0');
  unsigned state = 1;
  for (int chunk = 0; chunk < kReplySeconds * 1000 / kChunkMs; ++chunk) {
    for (auto& byte : pcm) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);
    }
    if (chunk % 20 == 0) {
      lines.push_back(voice::writeStreamEvent(voice::TextEvent{chunk / 20, "Une phrase."}) + "\n");
    }
    lines.push_back(
        voice::writeStreamEvent(voice::AudioEvent{chunk, kSampleRateHz, voice::encodeBase64(pcm)}) +
        "\n");
  }
  lines.push_back(voice::writeStreamEvent(voice::DoneEvent{{120, 300, 450, 61000}}) + "\n");
  return lines;
}

// A body handed over in given pieces; each read notes when its piece arrived.
class PieceBody : public base::BodyStream {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  base::Promise<std::optional<std::string>> read() override {
    if (pieces_.empty()) return base::Promise<std::optional<std::string>>::resolved(std::nullopt);
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    arrivedAt = Clock::now();
    return base::Promise<std::optional<std::string>>::resolved(std::move(piece));
  }
  void cancel() override { pieces_.clear(); }
  Clock::time_point arrivedAt;

 private:
  std::deque<std::string> pieces_;
};

voice::ServiceApi apiOver(std::shared_ptr<PieceBody> body) {
  base::Fetcher fetcher = [body](base::FetchRequest) {
    return base::Promise<base::FetchResponse>::resolved({200, {}, body});
  };
  return voice::ServiceApi(
      "https://api.example.com",
      [] { return base::Promise<std::optional<std::string>>::resolved(std::string("t")); }, fetcher,
      nullptr, i18n::english());
}

// Reads every event, decoding each audio chunk as the player would.
std::size_t readTurn(voice::EventStream& stream, std::vector<double>* latenciesUs,
                     const PieceBody* body) {
  std::size_t decoded = 0;
  for (;;) {
    auto next = stream.next();
    base::Microtasks::drain();
    const auto gotAt = Clock::now();
    const auto& event = next.value();
    if (!event) break;
    if (latenciesUs) {
      latenciesUs->push_back(
          std::chrono::duration<double, std::micro>(gotAt - body->arrivedAt).count());
    }
    if (const auto* audio = std::get_if<voice::AudioEvent>(&*event)) {
      decoded += voice::decodeBase64(audio->data)->size();
    }
  }
  return decoded;
}

std::vector<std::string> inPieces(const std::string& whole, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += size) pieces.push_back(whole.substr(at, size));
  return pieces;
}

void BM_ReadTurn(benchmark::State& state) {
  const auto lines = replyLines();
  std::string whole;
  for (const auto& line : lines) whole += line;
  const auto pieces = inPieces(whole, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto body = std::make_shared<PieceBody>(pieces);
    auto stream = apiOver(body).turn("s", {"x", "audio/webm;codecs=opus"}, {});
    benchmark::DoNotOptimize(readTurn(stream, nullptr, nullptr));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole.size()));
  state.counters["turn_MB"] = static_cast<double>(whole.size()) / 1e6;
}
// Pieces of 16 KiB and of 4 KiB, both splitting lines anywhere.
BENCHMARK(BM_ReadTurn)->Arg(16 * 1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// One line per piece: the time from its last byte arriving to its event.
void BM_LineToEvent(benchmark::State& state) {
  const auto lines = replyLines();
  std::vector<double> latenciesUs;
  for (auto _ : state) {
    latenciesUs.clear();
    auto body = std::make_shared<PieceBody>(lines);
    auto stream = apiOver(body).turn("s", {"x", "audio/webm;codecs=opus"}, {});
    readTurn(stream, &latenciesUs, body.get());
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  state.counters["median_us"] = latenciesUs[latenciesUs.size() / 2];
  state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
  state.counters["max_us"] = latenciesUs.back();
}
BENCHMARK(BM_LineToEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
