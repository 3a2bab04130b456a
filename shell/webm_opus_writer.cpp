/*
 * Turns mono float samples into an in-memory WebM file with one Opus track. The constructor sets
 * up the Opus encoder and an FFmpeg WebM muxer whose I/O callbacks write into Impl's string, then
 * writes the header carrying an OpusHead block. write() cuts the input into 960-sample frames and
 * keeps any remainder pending. finish() pads with zeros until the encoder's lookahead is flushed,
 * marks the padding to discard, writes the trailer and hands over the bytes; afterwards write and
 * finish do nothing.
 */
#include "shell/webm_opus_writer.h"

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

namespace tomlet::shell {
namespace {

// Size of the buffer FFmpeg's I/O context fills before calling writeBytes.
constexpr int kIoBufferBytes = 4096;
constexpr int kMaxPacketBytes = 4000;  // libopus' recommended ceiling
constexpr int kOpusHeadBytes = 19;
// Size of FFmpeg's skip-samples side data: a 32-bit count to skip at the start, a 32-bit count to
// drop at the end, then two reason bytes; only the end count is set.
constexpr int kSkipSamplesBytes = 10;

// av_strerror turns an FFmpeg error code into text for the thrown EncodingError.
[[noreturn]] void fail(const std::string& what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw base::Error("EncodingError", what + ": " + text);
}

}  // namespace

struct WebmOpusWriter::Impl {
  OpusEncoder* encoder = nullptr;
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  int preSkip = 0;
  std::vector<float> pending;  // less than one frame
  // Counts every sample given to write, including ones still pending.
  std::int64_t samplesIn = 0;
  std::int64_t framesOut = 0;
  bool finished = false;

  // The file grows here; the muxer seeks back to fill in sizes and cues.
  std::string file;
  // Where the next write lands; the muxer moves it back through seek to patch earlier bytes.
  std::int64_t position = 0;

  // Overwrites from position and grows the string when a write runs past its end, so a write after
  // a backward seek replaces bytes instead of appending.
  static int writeBytes(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<Impl*>(opaque);
    auto end = static_cast<std::size_t>(self->position) + static_cast<std::size_t>(size);
    if (self->file.size() < end) self->file.resize(end);
    std::memcpy(self->file.data() + self->position, data, static_cast<std::size_t>(size));
    self->position = static_cast<std::int64_t>(end);
    return size;
  }

  // AVSEEK_SIZE asks for the length rather than a move; a target past the end is accepted, and
  // writeBytes fills any gap with zero bytes when it resizes.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<Impl*>(opaque);
    auto size = static_cast<std::int64_t>(self->file.size());
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += self->position;
        break;
      case SEEK_END:
        offset += size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->position = offset;
    return offset;
  }

  // pts is framesOut*960 minus the pre-skip: with a pre-skip of 312 the first packet starts at
  // -312 and the second at 648, so the first kept sample sits at time 0.
  void encodeFrame(const float* frame, std::int64_t discardSamples) {
    std::uint8_t packetBytes[kMaxPacketBytes];
    opus_int32 size =
        opus_encode_float(encoder, frame, kFrameSamples, packetBytes, kMaxPacketBytes);
    if (size < 0) throw base::Error("EncodingError", opus_strerror(size));

    AVPacket* packet = av_packet_alloc();
    if (!packet) throw base::Error("EncodingError", "out of memory");
    int status = av_new_packet(packet, size);
    if (status >= 0) {
      std::memcpy(packet->data, packetBytes, static_cast<std::size_t>(size));
      // Timestamps count from the first decoded sample, after the pre-skip.
      packet->pts = framesOut * kFrameSamples - preSkip;
      packet->dts = packet->pts;
      packet->duration = kFrameSamples;
      packet->stream_index = stream->index;
      // Only the last frame carries discard; its count goes in the end-of-packet field at bytes 4
      // to 7.
      if (discardSamples > 0) {
        std::uint8_t* skip =
            av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, kSkipSamplesBytes);
        if (skip) AV_WL32(skip + 4, static_cast<std::uint32_t>(discardSamples));
      }
      // Timestamps are computed in samples; the stream's time base may differ once the header is
      // written, so they are converted.
      av_packet_rescale_ts(packet, AVRational{1, kSampleRate}, stream->time_base);
      status = av_write_frame(format, packet);
    }
    av_packet_free(&packet);
    // The packet is freed whether or not allocation or muxing failed; framesOut only advances
    // after a written frame.
    if (status < 0) fail("writing a packet", status);
    ++framesOut;
  }

  // Also runs when the constructor throws after Impl exists, freeing whatever was set up; the I/O
  // buffer is freed through pb because FFmpeg may have replaced it.
  ~Impl() {
    if (format) {
      if (format->pb) {
        av_freep(&format->pb->buffer);
        avio_context_free(&format->pb);
      }
      avformat_free_context(format);
    }
    if (encoder) opus_encoder_destroy(encoder);
  }
};

WebmOpusWriter::WebmOpusWriter() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  int error = OPUS_OK;
  s.encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK) throw base::Error("EncodingError", opus_strerror(error));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(s.encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  // The encoder's lookahead becomes the pre-skip used in OpusHead, initial_padding and the
  // timestamps.
  s.preSkip = lookahead;

  int status = avformat_alloc_output_context2(&s.format, nullptr, "webm", nullptr);
  if (status < 0 || !s.format) fail("making the WebM muxer", status);
  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!ioBuffer) throw base::Error("EncodingError", "out of memory");
  s.format->pb =
      avio_alloc_context(ioBuffer, kIoBufferBytes, 1, &s, nullptr, &Impl::writeBytes, &Impl::seek);
  if (!s.format->pb) {
    // pb is still null here, so ~Impl would not free this buffer.
    av_free(ioBuffer);
    throw base::Error("EncodingError", "out of memory");
  }

  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream) throw base::Error("EncodingError", "cannot add the audio track");
  AVCodecParameters* codec = s.stream->codecpar;
  codec->codec_type = AVMEDIA_TYPE_AUDIO;
  codec->codec_id = AV_CODEC_ID_OPUS;
  codec->sample_rate = kSampleRate;
  av_channel_layout_default(&codec->ch_layout, 1);
  codec->initial_padding = s.preSkip;
  // The OpusHead block: version 1, one channel, pre-skip, input rate, no gain,
  // mapping family 0.
  codec->extradata =
      static_cast<std::uint8_t*>(av_mallocz(kOpusHeadBytes + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!codec->extradata) throw base::Error("EncodingError", "out of memory");
  codec->extradata_size = kOpusHeadBytes;
  std::uint8_t* head = codec->extradata;
  std::memcpy(head, "OpusHead", 8);
  head[8] = 1;
  head[9] = 1;
  // Little-endian fields at byte 10 (pre-skip), 12 (input rate 48000) and 16 (gain 0).
  AV_WL16(head + 10, static_cast<unsigned>(s.preSkip));
  AV_WL32(head + 12, static_cast<unsigned>(kSampleRate));
  AV_WL16(head + 16, 0);
  head[18] = 0;
  s.stream->time_base = AVRational{1, kSampleRate};

  // The header needs the codec fields and OpusHead set above.
  status = avformat_write_header(s.format, nullptr);
  if (status < 0) fail("writing the WebM header", status);
}

WebmOpusWriter::~WebmOpusWriter() = default;

void WebmOpusWriter::write(std::span<const float> samples) {
  Impl& s = *impl_;
  if (s.finished) return;
  s.samplesIn += static_cast<std::int64_t>(samples.size());
  std::size_t used = 0;
  // Whole frames straight from the input; only the remainder waits.
  if (!s.pending.empty()) {
    // An earlier remainder is topped up first: with 500 pending and 2000 new samples, 460 complete
    // a frame, one more whole frame comes straight from the input (1420 used) and 580 are kept.
    used = std::min(samples.size(), static_cast<std::size_t>(kFrameSamples) - s.pending.size());
    s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + used);
    if (s.pending.size() < static_cast<std::size_t>(kFrameSamples)) return;
    s.encodeFrame(s.pending.data(), 0);
    s.pending.clear();
  }
  while (samples.size() - used >= static_cast<std::size_t>(kFrameSamples)) {
    s.encodeFrame(samples.data() + used, 0);
    used += kFrameSamples;
  }
  s.pending.assign(samples.begin() + used, samples.end());
}

std::string WebmOpusWriter::finish() {
  Impl& s = *impl_;
  if (s.finished) return {};
  s.finished = true;
  // Feed zeros until every written sample has come out of the encoder's
  // lookahead, then mark what the last frame holds beyond them.
  std::int64_t needed = s.samplesIn + s.preSkip;
  while (s.framesOut * kFrameSamples < needed) {
    std::vector<float> frame = s.pending;
    frame.resize(kFrameSamples, 0.0f);
    s.pending.clear();
    bool last = (s.framesOut + 1) * kFrameSamples >= needed;
    std::int64_t discard = last ? (s.framesOut + 1) * kFrameSamples - needed : 0;
    s.encodeFrame(frame.data(), discard);
  }
  int status = av_write_trailer(s.format);
  if (status < 0) fail("finishing the WebM file", status);
  // Flushes FFmpeg's buffer so the trailer's bytes reach file before it is moved out.
  avio_flush(s.format->pb);
  // Moving out leaves Impl's string unspecified; finished keeps it from being used again.
  return std::move(s.file);
}

// Counts samples given, not samples encoded; the padding finish adds is not included.
std::int64_t WebmOpusWriter::samplesWritten() const { return impl_->samplesIn; }

}  // namespace tomlet::shell
