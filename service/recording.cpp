/*
 * Decodes an uploaded recording held in memory (WebM with Opus, or MP4 with AAC or Opus) with
 * FFmpeg into mono 16-bit samples at kRecognitionRateHz, and measures its loudest short stretch.
 * The demuxer reads a MemoryInput through custom I/O callbacks. Packets of the first audio stream
 * are decoded, and each frame goes through the resampler into DecodedAudio. Demuxer and Decoder
 * free their FFmpeg objects on every return, and any failure becomes a RecordingProblem with a
 * readable message.
 */
#include "service/recording.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace tomlet::service {

namespace {

constexpr int kIoBufferBytes = 4096;
// The loudness window is one twentieth of the rate, 50 ms; at a rate of 16000 Hz that would be 800
// samples.
constexpr std::size_t kWindowSamples = kRecognitionRateHz / 20;  // 50 ms

struct MemoryInput {
  std::string_view bytes;
  std::size_t at = 0;
};

// AVIO read callback: copies up to size bytes from the current position. Once everything has been
// read it returns AVERROR_EOF, never 0.
int readMemory(void* opaque, std::uint8_t* buffer, int size) {
  auto* input = static_cast<MemoryInput*>(opaque);
  const std::size_t left = input->bytes.size() - input->at;
  if (left == 0) return AVERROR_EOF;
  const std::size_t n = std::min(left, static_cast<std::size_t>(size));
  std::memcpy(buffer, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

// AVIO seek callback. AVSEEK_SIZE asks for the total length, and AVSEEK_FORCE is masked off. A
// target outside 0..size returns -1 and leaves the position unchanged.
std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* input = static_cast<MemoryInput*>(opaque);
  const auto size = static_cast<std::int64_t>(input->bytes.size());
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t target = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      target += static_cast<std::int64_t>(input->at);
      break;
    case SEEK_END:
      target += size;
      break;
    default:
      return -1;
  }
  if (target < 0 || target > size) return -1;
  input->at = static_cast<std::size_t>(target);
  return target;
}

struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  // The format is closed first. Then the I/O buffer is freed through io->buffer, because FFmpeg
  // may have replaced the buffer first handed to it.
  ~Demuxer() {
    if (format != nullptr) avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

struct Decoder {
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  // Allocated up front and possibly null; decodeRecording checks both before use.
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
  }
};

RecordingProblem problem(std::string message) { return RecordingProblem{std::move(message)}; }

bool appendResampled(Decoder& decoder, const AVFrame* frame, std::vector<std::int16_t>& out) {
  // swr_get_out_samples bounds the output for these input samples plus what the resampler still
  // holds, and 16 extra samples give slack. A null frame flushes the resampler's remainder.
  const int capacity =
      swr_get_out_samples(decoder.resampler, frame != nullptr ? frame->nb_samples : 0);
  if (capacity < 0) return false;
  std::vector<std::int16_t> buffer(static_cast<std::size_t>(capacity) + 16);
  std::uint8_t* planes[] = {reinterpret_cast<std::uint8_t*>(buffer.data())};
  const int made = swr_convert(
      decoder.resampler, planes, capacity + 16,
      frame != nullptr ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
      frame != nullptr ? frame->nb_samples : 0);
  if (made < 0) return false;
  // Only the samples actually made are kept; the unused tail of the buffer is dropped.
  out.insert(out.end(), buffer.begin(), buffer.begin() + made);
  return true;
}

// Hands the decoder's waiting frames to the resampler.
bool drainFrames(Decoder& decoder, std::vector<std::int16_t>& out) {
  while (true) {
    const int received = avcodec_receive_frame(decoder.codec, decoder.frame);
    // EAGAIN means the decoder needs more packets and EOF means it is fully drained; both end this
    // round without error.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) return false;
    const bool ok = appendResampled(decoder, decoder.frame, out);
    // Each frame is unreferenced before the next receive, even when resampling failed.
    av_frame_unref(decoder.frame);
    if (!ok) return false;
  }
}

}  // namespace

std::variant<DecodedAudio, RecordingProblem> decodeRecording(std::string_view bytes,
                                                             RecordingType type) {
  const bool webm = type == RecordingType::webmOpus;
  const char* expected =
      webm ? "a WebM file with an Opus track" : "an MP4 file with an audio track";
  // An empty recording fails before FFmpeg is touched.
  if (bytes.empty()) return problem("The recording is empty.");
  // FFmpeg's notes on odd but readable files would flood the service's log.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  MemoryInput input{bytes};
  Demuxer demuxer;
  // Demuxer frees this buffer later through io->buffer.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  demuxer.io =
      avio_alloc_context(buffer, kIoBufferBytes, 0, &input, readMemory, nullptr, seekMemory);
  demuxer.format = avformat_alloc_context();
  if (demuxer.io == nullptr || demuxer.format == nullptr) return problem("Out of memory.");
  demuxer.format->pb = demuxer.io;
  // With custom I/O, avformat_close_input leaves pb open, and Demuxer frees it itself.
  demuxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The container is chosen by the declared type instead of probed; WebM is read with the Matroska
  // demuxer.
  const AVInputFormat* format = av_find_input_format(webm ? "matroska" : "mp4");
  if (avformat_open_input(&demuxer.format, nullptr, format, nullptr) < 0) {
    demuxer.format = nullptr;  // freed by the failed open
    return problem("The recording is not " + std::string(expected) + ".");
  }
  if (avformat_find_stream_info(demuxer.format, nullptr) < 0) {
    return problem("The recording is not " + std::string(expected) + ".");
  }
  int audioStream = -1;
  for (unsigned i = 0; i < demuxer.format->nb_streams; ++i) {
    const AVCodecParameters* parameters = demuxer.format->streams[i]->codecpar;
    // Only the first audio stream is used; later audio streams and all other streams are ignored.
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && audioStream < 0) {
      audioStream = static_cast<int>(i);
    }
  }
  if (audioStream < 0) return problem("The recording has no audio track.");
  const AVCodecParameters* parameters = demuxer.format->streams[audioStream]->codecpar;
  if (webm && parameters->codec_id != AV_CODEC_ID_OPUS) {
    return problem("The recording's audio is not Opus.");
  }
  // MP4 accepts AAC or Opus, while WebM accepts only Opus.
  if (!webm && parameters->codec_id != AV_CODEC_ID_AAC &&
      parameters->codec_id != AV_CODEC_ID_OPUS) {
    return problem("The recording's audio is neither AAC nor Opus.");
  }
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  Decoder decoder;
  if (codec == nullptr || decoder.packet == nullptr || decoder.frame == nullptr) {
    return problem("The recording's audio cannot be decoded here.");
  }
  decoder.codec = avcodec_alloc_context3(codec);
  if (decoder.codec == nullptr || avcodec_parameters_to_context(decoder.codec, parameters) < 0 ||
      avcodec_open2(decoder.codec, codec, nullptr) < 0) {
    return problem("The recording's audio cannot be decoded.");
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout inputLayout;
  // A decoder that reports no channels is treated as mono for the resampler's input layout.
  if (decoder.codec->ch_layout.nb_channels > 0) {
    av_channel_layout_copy(&inputLayout, &decoder.codec->ch_layout);
  } else {
    av_channel_layout_default(&inputLayout, 1);
  }
  // Converts any input layout, sample format and rate to mono signed 16-bit at kRecognitionRateHz.
  const int made = swr_alloc_set_opts2(&decoder.resampler, &mono, AV_SAMPLE_FMT_S16,
                                       kRecognitionRateHz, &inputLayout, decoder.codec->sample_fmt,
                                       decoder.codec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  if (made < 0 || swr_init(decoder.resampler) < 0) {
    return problem("The recording's audio format is not supported.");
  }
  DecodedAudio audio;
  while (true) {
    const int read = av_read_frame(demuxer.format, decoder.packet);
    if (read == AVERROR_EOF) break;
    if (read < 0) return problem("The recording is damaged.");
    // Packets of other streams are not sent, but the decoder is still drained each round.
    int sent = 0;
    if (decoder.packet->stream_index == audioStream) {
      sent = avcodec_send_packet(decoder.codec, decoder.packet);
    }
    av_packet_unref(decoder.packet);
    // Any send error other than EAGAIN counts as a damaged recording.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return problem("The recording's audio is damaged.");
    if (!drainFrames(decoder, audio.samples)) return problem("The recording's audio is damaged.");
  }
  // A null packet puts the decoder in draining mode. The frames it still holds are drained, then a
  // null frame flushes the samples the resampler kept back.
  avcodec_send_packet(decoder.codec, nullptr);
  if (!drainFrames(decoder, audio.samples) || !appendResampled(decoder, nullptr, audio.samples)) {
    return problem("The recording's audio is damaged.");
  }
  return audio;
}

double loudestLevelDb(const DecodedAudio& audio) {
  double loudest = 0;
  // Windows overlap by half, since each step is half a window; the last windows get shorter at the
  // end of the samples.
  for (std::size_t start = 0; start < audio.samples.size(); start += kWindowSamples / 2) {
    const std::size_t end = std::min(audio.samples.size(), start + kWindowSamples);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) {
      // Samples are scaled to -1..1, so a full-scale window measures 0 dB, and the largest window
      // RMS wins.
      const double x = audio.samples[i] / 32768.0;
      sum += x * x;
    }
    loudest = std::max(loudest, std::sqrt(sum / static_cast<double>(end - start)));
  }
  // Silence, or no samples at all, gives -120 dB instead of log10 of 0. An RMS of 0.5 gives about
  // -6.02 dB.
  return loudest > 0 ? 20 * std::log10(loudest) : -120.0;
}

}  // namespace tomlet::service
