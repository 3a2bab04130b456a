// The audio engine against a real PulseAudio server (scripts/with-desktop): a
// tone spoken into the virtual microphone comes back out of the recording's
// WebM file, and replies played in many chunks reach the null sink's monitor
// whole, on time, and stop at once.
#include "shell/audio_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/audio_resampler.h"
#include "support/qt_wait.h"
#include "voice/recorder.h"
#include "voice/reply_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tomlet::shell {
namespace {

using Clock = std::chrono::steady_clock;
// Rate of the virtual microphone feed and of the monitor recording; 48000 / 100 = 480 samples make
// one 10 ms block.
constexpr int kMicRateHz = 48000;
constexpr double kPi = 3.14159265358979323846;

// Turns a steady_clock span into fractional seconds for comparison with the audio clock's numbers.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What decode found: the demuxer's name, the first stream's codec, rate and channels, and its
// samples as floats.
struct Decoded {
  std::string container;
  std::string codec;
  int streams = 0;
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> samples;
};

// Feeds FFmpeg from a string in memory through custom AVIO callbacks; it holds a reference, so the
// string must outlive the decode.
struct MemoryReader {
  const std::string& bytes;
  std::size_t position = 0;
  static int read(void* opaque, std::uint8_t* out, int size) {
    auto* self = static_cast<MemoryReader*>(opaque);
    std::size_t n = std::min(static_cast<std::size_t>(size), self->bytes.size() - self->position);
    // AVERROR_EOF, not 0, tells FFmpeg the input has ended.
    if (n == 0) return AVERROR_EOF;
    std::memcpy(out, self->bytes.data() + self->position, n);
    self->position += n;
    return static_cast<int>(n);
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryReader*>(opaque);
    // AVSEEK_SIZE asks only for the total size and leaves the position as it is; AVSEEK_FORCE is
    // masked off before whence is compared.
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE)
      return static_cast<std::int64_t>(self->bytes.size());
    std::int64_t base =
        (whence & ~AVSEEK_FORCE) == SEEK_CUR   ? static_cast<std::int64_t>(self->position)
        : (whence & ~AVSEEK_FORCE) == SEEK_END ? static_cast<std::int64_t>(self->bytes.size())
                                               : 0;
    self->position = static_cast<std::size_t>(base + offset);
    return static_cast<std::int64_t>(self->position);
  }
};

// Demuxes and decodes a whole file with FFmpeg, as the service would.
Decoded decode(const std::string& file) {
  Decoded out;
  MemoryReader reader{file};
  // The 4096-byte buffer belongs to the AVIO context from here on; it is freed through io->buffer
  // at the end because FFmpeg may replace it.
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &reader, &MemoryReader::read, nullptr,
                                       &MemoryReader::seek);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  // With pb set and a null URL, avformat_open_input reads through the callbacks above.
  EXPECT_EQ(avformat_open_input(&format, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
  out.container = format->iformat->name;
  out.streams = static_cast<int>(format->nb_streams);
  // Only the first stream is decoded; the test expects exactly one.
  AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  out.codec = codec ? codec->name : "";
  out.sampleRate = stream->codecpar->sample_rate;
  out.channels = stream->codecpar->ch_layout.nb_channels;
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  // Asks for packed float output; take still handles 16-bit samples if the decoder gives those
  // instead.
  decoder->request_sample_fmt = AV_SAMPLE_FMT_FLT;
  EXPECT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        // Reads nb_samples values from data[0], which for a mono stream holds every sample whether
        // packed or planar; 16-bit samples are scaled by 1/32768.
        bool isFloat = frame->format == AV_SAMPLE_FMT_FLT || frame->format == AV_SAMPLE_FMT_FLTP;
        out.samples.push_back(isFloat
                                  ? reinterpret_cast<float*>(frame->data[0])[i]
                                  : reinterpret_cast<std::int16_t*>(frame->data[0])[i] / 32768.0f);
      }
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    // Each packet is sent, then every frame it produced is drained before the next packet is read.
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    take();
  }
  // A null packet puts the decoder into draining, and the final take collects the frames it still
  // held.
  avcodec_send_packet(decoder, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return out;
}

// Writes s16le mono to the virtual microphone in real time, 10 ms at a time.
class MicrophoneFeeder {
 public:
  // The FIFO path comes from the environment; without it, or if open fails, ok() is false and no
  // thread starts.
  explicit MicrophoneFeeder(std::vector<float> samples) : samples_(std::move(samples)) {
    const char* fifo = std::getenv("TOMLET_TEST_MIC_FIFO");
    // Opening a FIFO for writing blocks until a reader has it open.
    fd_ = fifo ? ::open(fifo, O_WRONLY) : -1;
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~MicrophoneFeeder() {
    // Joins before closing, so the writer never writes to a closed descriptor; the destructor
    // therefore waits until the whole feed is written.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool done() const { return done_; }

 private:
  void run() {
    constexpr std::size_t kBlock = kMicRateHz / 100;
    auto next = Clock::now();
    for (std::size_t at = 0; at < samples_.size(); at += kBlock) {
      std::vector<std::int16_t> block;
      for (std::size_t i = at; i < std::min(at + kBlock, samples_.size()); ++i) {
        // Floats are scaled by 32767 and rounded to signed 16-bit, e.g. 0.1 becomes 3277.
        block.push_back(static_cast<std::int16_t>(std::lround(samples_[i] * 32767)));
      }
      std::size_t bytes = block.size() * 2;
      // A short or failed write ends the feed early, and done() still turns true.
      if (::write(fd_, block.data(), bytes) != static_cast<ssize_t>(bytes)) break;
      next += std::chrono::milliseconds(10);
      // Sleeping until an absolute time, advanced 10 ms per block, keeps the feed in real time
      // without drift from the work done in each loop.
      std::this_thread::sleep_until(next);
    }
    done_ = true;
  }
  std::vector<float> samples_;
  int fd_ = -1;
  std::thread thread_;
  // Atomic because the feeding thread sets it while the test thread polls done().
  std::atomic<bool> done_{false};
};

// Records the null sink's monitor with parec, noting when each block arrived.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    const char* sink = std::getenv("TOMLET_TEST_SINK");
    process_.setProgram("parec");
    // Records the sink named by TOMLET_TEST_SINK, or tomlet_out, through its monitor source as raw
    // mono 32-bit floats at 48 kHz with 10 ms latency.
    process_.setArguments({"-d", QString(sink ? sink : "tomlet_out") + ".monitor", "--raw",
                           "--format=float32le", "--rate=48000", "--channels=1",
                           "--latency-msec=10"});
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      pending_ += process_.readAllStandardOutput();
      // A read can end mid-float; only whole floats are appended, and the leftover bytes wait in
      // pending_ for the next read.
      std::size_t whole = static_cast<std::size_t>(pending_.size()) / sizeof(float);
      std::size_t before = samples.size();
      samples.resize(before + whole);
      std::memcpy(samples.data() + before, pending_.constData(), whole * sizeof(float));
      pending_.remove(0, static_cast<qsizetype>(whole * sizeof(float)));
      // Each entry pairs the total sample count so far with the time that read finished.
      arrivals.emplace_back(samples.size(), Clock::now());
    });
    process_.start();
  }
  ~MonitorRecorder() {
    // terminate sends SIGTERM to parec, then waits up to 2 s for it to end.
    process_.terminate();
    process_.waitForFinished(2000);
  }
  // False when parec has not started within 2 s.
  bool started() { return process_.waitForStarted(2000); }

  // When the block holding sample `index` arrived.
  Clock::time_point arrivalOf(std::size_t index) const {
    // e.g. with arrivals (480, t1) and (960, t2), sample 500 came at t2; an index past the last
    // count gives the last time.
    for (const auto& [count, at] : arrivals) {
      if (count > index) return at;
    }
    return arrivals.back().second;
  }

  std::vector<float> samples;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;

 private:
  QProcess process_;
  QByteArray pending_;
};

// Standard base64 with '=' padding, used to hand PCM to play as text; e.g. Ma becomes TWE= through
// the two-byte branch.
std::string base64Of(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Whole three-byte groups become four characters, six bits each, taken from the top.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Root mean square of samples [from, to); to must be greater than from.
double rmsOf(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOMLET_TEST_MIC_FIFO")) GTEST_SKIP() << "needs scripts/with-desktop";
  }

  // A context whose output already runs: an idle null sink takes a moment to
  // start consuming a new stream, and the audio clock waits for it.
  voice::AudioContextSource runningContext() {
    // source() is called once here to wait for the output to run; the source itself is what the
    // recorder and player receive.
    auto source = windowAudioContext();
    auto context = source();
    EXPECT_EQ(context->state(), "running");
    // Waits up to 5 s for the audio clock to pass 0.2 s.
    EXPECT_TRUE(support::waitUntil([&] { return context->currentTime() > 0.2; }, 5000));
    return source;
  }
};

TEST_F(AudioEngineTest, RecordsAToneAsOpusInWebmAtFourTimesTheAnalysersLevel) {
  constexpr double kToneS = 2.0;
  constexpr double kAmplitude = 0.1;
  // 9600 samples, 0.2 s of silence before and after the tone.
  constexpr std::size_t kLeadSamples = kMicRateHz / 5;  // silence around the tone
  std::vector<float> speech(kLeadSamples, 0.0f);
  // 2.0 × 48000 = 96000 samples of a 440 Hz sine at amplitude 0.1.
  for (int i = 0; i < static_cast<int>(kToneS * kMicRateHz); ++i) {
    speech.push_back(static_cast<float>(kAmplitude * std::sin(2 * kPi * 440 * i / kMicRateHz)));
  }
  speech.insert(speech.end(), kLeadSamples, 0.0f);

  std::vector<std::string> reports;
  voice::Recorder recorder(voice::Recorder::Ports{
      runningContext(), audioEncoderSupports, [&](const base::Error& error, std::string_view code) {
        // Each report is kept as error name and code; the test expects none.
        reports.push_back(error.name() + "/" + std::string(code));
      }});
  auto started = recorder.start();
  ASSERT_TRUE(support::waitFor(started));
  ASSERT_TRUE(started.ok());
  auto recording = started.value().recording;
  // A null recording comes with a problem text, printed on failure.
  ASSERT_NE(recording, nullptr) << started.value().problem;

  MicrophoneFeeder feeder(speech);
  ASSERT_TRUE(feeder.ok());
  // 1.2 s into the feed lies inside the tone, which spans 0.2 s to 2.2 s.
  support::runFor(1200);  // well inside the tone
  double analyserLevel = recording->level();
  // The RMS of a sine of amplitude 0.1 is 0.1 / √2 ≈ 0.0707.
  EXPECT_NEAR(analyserLevel, kAmplitude / std::sqrt(2), 0.005);
  EXPECT_NEAR(recording->levelNow(), kAmplitude / std::sqrt(2), 0.01);
  ASSERT_TRUE(support::waitUntil([&] { return feeder.done(); }, 5000));
  support::runFor(300);  // let the server hand over the last blocks

  auto blob = recording->stop();
  ASSERT_TRUE(support::waitFor(blob));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob.value().mimeType, "audio/webm;codecs=opus");
  // No report may have come during the recording.
  EXPECT_TRUE(reports.empty());

  Decoded decoded = decode(blob.value().bytes);
  EXPECT_EQ(decoded.container, "matroska,webm");
  EXPECT_EQ(decoded.streams, 1);
  EXPECT_EQ(decoded.codec, "opus");
  EXPECT_EQ(decoded.sampleRate, 48000);
  EXPECT_EQ(decoded.channels, 1);
  // Everything spoken is there, and nothing more than the moment before the stop.
  double lengthS = static_cast<double>(decoded.samples.size()) / kMicRateHz;
  double spokenS = static_cast<double>(speech.size()) / kMicRateHz;
  // The feed lasts 2.4 s, so the file must hold between 2.38 s and 2.75 s.
  EXPECT_GE(lengthS, spokenS - 0.02);
  EXPECT_LE(lengthS, spokenS + 0.35);

  // The tone's span, found by its envelope.
  std::size_t first = decoded.samples.size(), last = 0;
  for (std::size_t i = 0; i < decoded.samples.size(); ++i) {
    // The threshold equals the input amplitude, so it picks out the tone only because the
    // recording is expected to come out about four times louder, near 0.4.
    if (std::fabs(decoded.samples[i]) > 0.1) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last);
  // First to last loud sample should span the 2 s tone within 5 ms, about two periods of the 440
  // Hz sine.
  EXPECT_NEAR(static_cast<double>(last - first) / kMicRateHz, kToneS, 0.005);
  // Half a second, 24000 samples, is cut from each end of the span, so onset and fade do not
  // affect the level.
  double recordedLevel = rmsOf(decoded.samples, first + kMicRateHz / 2, last - kMicRateHz / 2);
  // e.g. a recorded RMS of 0.283 against 0.0707 gives the expected ratio of 4.
  EXPECT_NEAR(recordedLevel / analyserLevel, 4.0, 0.2);
}

// A 440 Hz sine at 24 kHz, as one reply.
std::vector<float> replyTone(std::size_t samples) {
  std::vector<float> tone(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // Amplitude 0.5 keeps the 16-bit conversion and the monitor's samples well inside range.
    tone[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 440 * static_cast<double>(i) / 24000));
  }
  return tone;
}

std::string pcmOf(const std::vector<float>& samples) {
  std::string bytes;
  for (float s : samples) {
    // Each sample becomes two bytes, low byte first, as signed 16-bit little-endian PCM.
    auto v = static_cast<std::int16_t>(std::lround(s * 32767));
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>((v >> 8) & 0xff);
  }
  return bytes;
}

// Where the played tone begins in `heard`: the first loud sample, refined by
// matching the expected signal.
std::size_t onsetOf(const std::vector<float>& heard, const std::vector<float>& expected) {
  std::size_t rough = 0;
  while (rough < heard.size() && std::fabs(heard[rough]) < 0.02) ++rough;
  std::size_t best = rough;
  double bestError = 1e9;
  // Tries the 16 offsets from 8 before to 7 after the rough onset, clamped at zero, and keeps the
  // one whose first 480 samples, 10 ms, differ least from the expected tone.
  for (std::size_t at = rough > 8 ? rough - 8 : 0; at < rough + 8; ++at) {
    double error = 0;
    for (std::size_t i = 0; i < 480 && at + i < heard.size(); ++i) {
      error += std::fabs(heard[at + i] - expected[i]);
    }
    if (error < bestError) {
      bestError = error;
      best = at;
    }
  }
  return best;
}

TEST_F(AudioEngineTest, ReplyOfManySmallChunksPlaysWholeAfterTheLead) {
  MonitorRecorder monitor;
  ASSERT_TRUE(monitor.started());
  support::runFor(400);  // the monitor is running before anything plays

  std::vector<std::string> reports;
  voice::ReplyPlayer player(voice::ReplyPlayer::Ports{
      runningContext(), [&](const base::Error& error, std::string_view code) {
        reports.push_back(error.name() + "/" + std::string(code));
      }});
  // 24000 × 3 / 2 = 36000 samples, 1.5 s at 24 kHz, which is 72000 bytes of PCM.
  auto tone = replyTone(24000 * 3 / 2);
  std::string bytes = pcmOf(tone);
  // Uneven chunks, odd byte counts among them, sent a little faster than they play.
  std::vector<std::string> chunks;
  for (std::size_t at = 0, size = 901; at < bytes.size();
       at += size, size = 700 + (size * 7) % 1500) {
    chunks.push_back(bytes.substr(at, size));
  }
  std::vector<base::Promise<void>> plays;
  auto firstPlay = Clock::now();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    plays.push_back(player.play(base64Of(chunks[i]), 24000));
    // After every fourth chunk the loop pauses 40 ms; the first four carry 4600 bytes, about 96 ms
    // of audio at 24 kHz.
    if (i % 4 == 3) support::runFor(40);
  }
  // Each play promise must settle within 4 s.
  for (auto& play : plays) ASSERT_TRUE(support::waitFor(play, 4000));
  for (auto& play : plays) EXPECT_TRUE(play.ok());
  EXPECT_GT(player.level(), 0.0) << "the analyser sees the output";
  support::runFor(300);
  EXPECT_TRUE(reports.empty());

  // The expected signal is the tone resampled to the monitor's 48 kHz.
  auto expected = resampleMono(tone, 24000, 48000);
  std::size_t onset = onsetOf(monitor.samples, expected);
  // The monitor must hold the whole tone after the onset, or the comparison would read past its
  // end.
  ASSERT_LT(onset + expected.size(), monitor.samples.size());
  // The tone came whole: no gap, no repeated block, nothing extra.
  double worst = 0;
  std::size_t worstAt = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Every sample must match within 0.02; a gap or a repeated block would show as a large error
    // at that index.
    double error = std::fabs(monitor.samples[onset + i] - expected[i]);
    if (error > worst) {
      worst = error;
      worstAt = i;
    }
  }
  EXPECT_LT(worst, 0.02) << "at " << worstAt << " of " << expected.size();
  // Eight samples of slack after the tone, then the monitor must stay below 0.001.
  for (std::size_t i = onset + expected.size() + 8; i < monitor.samples.size(); ++i) {
    ASSERT_LT(std::fabs(monitor.samples[i]), 0.001) << "sound after the end at " << i - onset;
  }
  // It began 0.1 s after the first chunk on the audio clock, which runs ahead
  // of what is heard by at most the output's buffer; the monitor adds its own
  // short delay.
  double leadS = seconds(monitor.arrivalOf(onset) - firstPlay);
  // The measured lead is written to the test report as a property.
  RecordProperty("heard_lead_ms", std::to_string(std::lround(leadS * 1000)));
  // Allows 5 ms of timing jitter below voice::kLeadTimeS; the upper bound adds the output buffer
  // and 50 ms for the monitor.
  EXPECT_GE(leadS, voice::kLeadTimeS - 0.005);
  EXPECT_LE(leadS, voice::kLeadTimeS + AudioEngine::outputBufferMs() / 1000.0 + 0.05);
}

TEST_F(AudioEngineTest, StopSilencesTheReplyWithinOneDevicePeriod) {
  MonitorRecorder monitor;
  ASSERT_TRUE(monitor.started());
  support::runFor(400);

  // No report port is given here.
  voice::ReplyPlayer player(voice::ReplyPlayer::Ports{runningContext(), {}});
  // A 3 s tone, far longer than the 0.7 s that passes before the stop.
  auto tone = replyTone(24000 * 3);
  auto firstPlay = Clock::now();
  auto play = player.play(base64Of(pcmOf(tone)), 24000);
  support::runFor(700);
  auto stopAt = Clock::now();
  player.stop();
  // The play promise must settle within 100 ms of the stop.
  ASSERT_TRUE(support::waitFor(play, 100));
  // Lets the monitor record whatever came after the stop.
  support::runFor(400);

  auto expected = resampleMono(tone, 24000, 48000);
  std::size_t onset = onsetOf(monitor.samples, expected);
  std::size_t end = onset;
  for (std::size_t i = onset; i < monitor.samples.size(); ++i) {
    // end becomes the last sample above 0.001 anywhere after the onset.
    if (std::fabs(monitor.samples[i]) > 0.001) end = i;
  }
  // What was heard is what the clock had played up to the stop, within one
  // period of the device; the rest of the three seconds never came.
  double heardS = static_cast<double>(end - onset) / 48000;
  // Time since the first play minus the lead is what the audio clock had played at the stop, about
  // 0.7 s less voice::kLeadTimeS.
  double playedS = seconds(stopAt - firstPlay) - voice::kLeadTimeS;
  EXPECT_LE(heardS, playedS + AudioEngine::outputBufferMs() / 1000.0);
  EXPECT_GE(heardS, playedS - 0.1);
  // The last audible sample must reach the monitor within one output buffer plus 0.1 s of the
  // stop.
  EXPECT_LE(seconds(monitor.arrivalOf(end) - stopAt), AudioEngine::outputBufferMs() / 1000.0 + 0.1);
}

}  // namespace
}  // namespace tomlet::shell
