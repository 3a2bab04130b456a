/*
 * Starts microphone recordings and turns each into one audio blob. A start picks the first
 * recording format the encoder supports, gets the audio context and asks it to resume without
 * waiting, opens the microphone, then builds a capture chain and wraps it in a
 * MicrophoneRecording. Expected failures come back as problem codes, and unexpected ones are also
 * reported. The recording gathers encoder chunks through weak callbacks; its stop keeps it alive
 * until the encoder's stop event, when the chunks are joined and the microphone and chain are
 * released.
 */
#include "voice/recorder.h"

#include <exception>
#include <utility>
#include <vector>

#include "voice/meters.h"

namespace tomlet::voice {
namespace {

// The report port is optional; with none set, the failure is dropped here.
void reportTo(const telemetry::Report& report, const base::Error& error, std::string_view code) {
  if (report) report(error, code);
}

RecorderStart problem(std::string_view code) { return RecorderStart{nullptr, std::string(code)}; }

// One running capture. begin must run once a shared_ptr owns the object, because weak_from_this is
// empty until then.
class MicrophoneRecording : public Recording,
                            public std::enable_shared_from_this<MicrophoneRecording> {
 public:
  MicrophoneRecording(std::shared_ptr<AudioContext> context, std::shared_ptr<Microphone> microphone,
                      std::unique_ptr<CaptureChain> chain, std::string mimeType,
                      telemetry::Report report)
      : context_(std::move(context)),
        microphone_(std::move(microphone)),
        chain_(std::move(chain)),
        mimeType_(std::move(mimeType)),
        report_(std::move(report)),
        samples_(kAnalyserWindowSamples, 0.0f) {}

  // A recording dropped without a stop still gives the microphone back.
  ~MicrophoneRecording() override { release(); }

  // Wires the encoder to this recording, starts it and notes the start time.
  void begin() {
    // The encoder callbacks hold only a weak reference, so they never keep the recording alive;
    // chunks that arrive after it is gone are dropped.
    std::weak_ptr<MicrophoneRecording> weak = weak_from_this();
    Encoder& encoder = chain_->encoder();
    encoder.onData = [weak](std::string chunk) {
      if (auto self = weak.lock()) self->chunks_.push_back(std::move(chunk));
    };
    encoder.onStop = [weak] {
      // Only a stop the recording asked for ends it; an encoder that stops on its own leaves the
      // blob pending.
      if (auto self = weak.lock(); self && self->stopping_) self->finish();
    };
    encoder.start();
    startTime_ = context_->currentTime();
  }

  double level() override {
    chain_->analyser().read(samples_);
    return rms(samples_);
  }

  double levelNow() override {
    // The warm-up is the short window's length in clock seconds: 2048 samples at 48000 Hz is about
    // 0.043 s after begin.
    double warmUpS = static_cast<double>(kShortWindowSamples) / context_->sampleRate();
    if (context_->currentTime() - startTime_ < warmUpS) return 0;
    chain_->analyser().read(samples_);
    // Only the last 2048 of the 16384 samples just read count here.
    return rms(std::span<const float>(samples_).last(kShortWindowSamples));
  }

  base::Promise<AudioBlob> stop() override {
    if (stopping_) return blob_;
    stopping_ = true;
    // Whoever asked for the audio gets it even if they let go of the handle.
    keepAlive_ = shared_from_this();
    Encoder& encoder = chain_->encoder();
    // An inactive encoder sends no stop event, so the blob is finished at once from the chunks
    // held.
    if (encoder.inactive()) {
      finish();
      return blob_;
    }
    try {
      encoder.stop();
    } catch (...) {
      // A stop that throws is reported, and the blob is still finished from the chunks gathered so
      // far.
      reportTo(report_, base::Error::fromException(std::current_exception()),
               telemetry::kRecorderFailed);
      finish();
    }
    return blob_;
  }

 private:
  void release() {
    if (microphone_) microphone_->stop();
    chain_->disconnect();
  }

  void finish() {
    // The settled blob makes finish one-shot, whether it came from stop, a throwing encoder or the
    // stop event.
    if (blob_.settled()) return;
    // Moving the self-reference into a local keeps the object alive to the end of this call, then
    // lets it go.
    auto self = std::move(keepAlive_);
    release();
    AudioBlob blob;
    blob.mimeType = mimeType_;
    for (const auto& chunk : chunks_) blob.bytes += chunk;
    chunks_.clear();
    blob_.resolve(std::move(blob));
  }

  std::shared_ptr<AudioContext> context_;
  std::shared_ptr<Microphone> microphone_;
  std::unique_ptr<CaptureChain> chain_;
  std::string mimeType_;
  telemetry::Report report_;
  // The one buffer every level read fills, so reads allocate nothing.
  std::vector<float> samples_;
  double startTime_ = 0;
  std::vector<std::string> chunks_;
  bool stopping_ = false;
  base::Promise<AudioBlob> blob_;
  std::shared_ptr<MicrophoneRecording> keepAlive_;
};

}  // namespace

Recorder::Recorder(Ports ports) : ports_(std::move(ports)) {}

base::Promise<RecorderStart> Recorder::start() {
  // Everything this start needs is copied now: the recorder may be gone when
  // the microphone answers.
  Ports ports = ports_;

  std::string mimeType;
  for (auto format : kRecordingFormats) {
    // A missing support check counts as supporting nothing, so the start gives unsupported.
    if (ports.encoderSupports && ports.encoderSupports(format)) {
      mimeType = format;
      break;
    }
  }
  if (mimeType.empty()) co_return problem(kUnsupported);

  std::shared_ptr<AudioContext> context;
  std::exception_ptr contextFailure;
  try {
    context = ports.audioContext();
    // Not awaited: the capture does not depend on it, and a refusal shows
    // later as a clock that stands still.
    auto resumed = context->resume();
    resumed.onSettled([](const base::Promise<void>& done) {
      if (!done.ok()) (void)done.error();
    });
  } catch (...) {
    contextFailure = std::current_exception();
  }
  if (contextFailure) {
    reportTo(ports.report, base::Error::fromException(contextFailure), telemetry::kRecorderFailed);
    co_return problem(kUnsupported);
  }

  std::shared_ptr<Microphone> microphone;
  std::exception_ptr openThrown;
  try {
    auto opening = context->openMicrophone();
    microphone = co_await opening;
  } catch (...) {
    openThrown = std::current_exception();
  }
  if (openThrown) {
    base::Error failure = base::Error::fromException(openThrown);
    const std::string& name = failure.name();
    // Refusals and a missing device are expected and not reported; any other opening failure is
    // reported and still given as no_microphone.
    if (failure.isObject() && (name == "NotAllowedError" || name == "SecurityError")) {
      co_return problem(kMicrophoneDenied);
    }
    if (failure.isObject() && name == "NotFoundError") co_return problem(kNoMicrophone);
    reportTo(ports.report, failure, telemetry::kRecorderFailed);
    co_return problem(kNoMicrophone);
  }

  std::shared_ptr<MicrophoneRecording> recording;
  std::exception_ptr chainFailure;
  try {
    auto chain = context->capture(
        microphone, CaptureSettings{kRecordingGain, kAnalyserWindowSamples, mimeType});
    recording = std::make_shared<MicrophoneRecording>(context, microphone, std::move(chain),
                                                      mimeType, ports.report);
    recording->begin();
  } catch (...) {
    chainFailure = std::current_exception();
  }
  if (chainFailure) {
    reportTo(ports.report, base::Error::fromException(chainFailure), telemetry::kRecorderFailed);
    recording.reset();  // disconnects a chain that was built
    // The microphone is stopped here too, because a capture that throws leaves no recording to
    // release it.
    microphone->stop();
    co_return problem(kUnsupported);
  }
  co_return RecorderStart{recording, {}};
}

}  // namespace tomlet::voice
