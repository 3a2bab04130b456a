/*
 * Gives the voice layer an audio context on top of Qt Multimedia, driven by its own time-critical
 * audio thread. On output, an AudioMixer renders into a push-mode QAudioSink on a 5 ms timer, and
 * the number of frames it has rendered is the engine's clock. Buffer sources are resampled when
 * they are made and scheduled on the mixer at frame positions; mixer end notices return to the
 * main thread through sourcesEnded. On input, a QAudioSource on the audio thread pushes samples
 * into every connected tap, each of which holds an analyser ring and, while recording, a WebM Opus
 * writer. Stopping an encoder finishes the file on the audio thread and hands it to the main
 * thread.
 */
#include "shell/audio_engine.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <QTimer>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/audio_output.h"
#include "shell/audio_resampler.h"
#include "shell/audio_ring.h"
#include "shell/log.h"
#include "shell/webm_opus_writer.h"
#include "voice/recorder.h"

namespace tomlet::shell {
namespace {

// Long enough to ride out a busy moment of the audio thread, short enough
// that a cut is heard at once.
constexpr int kOutputBufferMs = 80;
// Far shorter than the 80 ms sink buffer, so several ticks can top the buffer up before it
// empties.
constexpr int kFeedIntervalMs = 5;
// The output analyser keeps this much; windows asked for are at most this.
constexpr std::size_t kOutputRingSamples = 16384;

// One format for both the sink and the source. drain depends on it when it reads the captured
// bytes directly as floats.
QAudioFormat monoFloat() {
  QAudioFormat format;
  format.setSampleRate(AudioEngine::kSampleRateHz);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Float);
  return format;
}

// One capture chain's view of the microphone, shared between the main thread
// (its chain object) and the audio thread (the microphone's reads).
struct CaptureTap {
  // The flags are atomic because the main thread sets them while the audio thread reads them in
  // drain.
  CaptureTap(std::size_t window, double gain) : analyser(window), gain(gain) {}
  AudioRing analyser;
  const double gain;
  std::atomic<bool> connected{true};
  std::atomic<bool> recording{false};
  // Audio thread only once the chain is built.
  std::unique_ptr<WebmOpusWriter> writer;
  std::vector<float> amplified;
  // Once an encode throws, the tap stops writing audio but keeps feeding its analyser.
  bool writerFailed = false;
};

// Holds only a reference, so the ring must outlive the analyser: the tap's ring for a capture
// chain, or the mixer's played ring for outputAnalyser.
class RingAnalyser : public voice::Analyser {
 public:
  explicit RingAnalyser(const AudioRing& ring) : ring_(ring) {}
  void read(std::span<float> out) override { ring_.read(out); }

 private:
  const AudioRing& ring_;
};

}  // namespace

// ---- Microphone: a QAudioSource on the audio thread, feeding its taps.

class EngineMicrophone : public voice::Microphone,
                         public std::enable_shared_from_this<EngineMicrophone> {
 public:
  // device_ is shared so that stop's queued task can still close the device after this object has
  // gone.
  explicit EngineMicrophone(AudioEngine& engine)
      : engine_(engine), device_(std::make_shared<Device>()) {}
  ~EngineMicrophone() override { stop(); }

  // Audio thread: opens the device; answers the failure, or nothing.
  std::optional<base::Error> open(const QAudioDevice& device) {
    auto* source = new QAudioSource(device, monoFloat());
    QIODevice* io = source->start();
    if (!io || source->error() != QAudio::NoError) {
      const int error = static_cast<int>(source->error());
      delete source;
      // The sound server has no notion of a refusal: the device is there but
      // could not be read, a failure worth reporting rather than a denial.
      return base::Error("NotReadableError",
                         "The microphone " + device.description().toStdString() +
                             " could not be opened (audio error " + std::to_string(error) + ").");
    }
    device_->source = source;
    device_->io = io;
    // Weak, so a readyRead that arrives after the microphone has been freed does nothing.
    std::weak_ptr<EngineMicrophone> weak = weak_from_this();
    QObject::connect(io, &QIODevice::readyRead, io, [weak] {
      if (auto self = weak.lock()) self->drain();
    });
    return std::nullopt;
  }

  // Audio thread: hands what the device has to every connected tap.
  void drain() {
    if (!device_->io) return;
    // Integer division drops any trailing bytes that make up less than one float.
    QByteArray bytes = device_->io->readAll();
    std::span<const float> samples(reinterpret_cast<const float*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size()) / sizeof(float));
    if (samples.empty()) return;
    // The list is copied under the lock so that add and remove on the main thread never wait on
    // encoding.
    std::vector<std::shared_ptr<CaptureTap>> taps;
    {
      std::lock_guard lock(mutex_);
      taps = taps_;
    }
    for (auto& tap : taps) {
      if (!tap->connected) continue;
      // The analyser sees the raw samples; the gain applies only to what is recorded. With gain 2,
      // a sample of 0.25 is encoded as 0.5.
      tap->analyser.push(samples);
      if (!tap->recording || tap->writerFailed) continue;
      tap->amplified.resize(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) {
        tap->amplified[i] = static_cast<float>(samples[i] * tap->gain);
      }
      try {
        tap->writer->write(tap->amplified);
      } catch (const std::exception& error) {
        tap->writerFailed = true;
        logLine(std::string("Audio encoding failed: ") + error.what());
      }
    }
  }

  void add(std::shared_ptr<CaptureTap> tap) {
    std::lock_guard lock(mutex_);
    taps_.push_back(std::move(tap));
  }
  void remove(const std::shared_ptr<CaptureTap>& tap) {
    std::lock_guard lock(mutex_);
    std::erase(taps_, tap);
  }

  void stop() override {
    // Only the first call queues the close; the destructor calls stop again without effect.
    if (stopped_.exchange(true)) return;
    engine_.onAudioThread([device = device_] {
      if (!device->source) return;
      device->source->stop();
      delete device->source;
      device->source = nullptr;
      device->io = nullptr;
    });
  }

  bool stopped() const { return stopped_; }

 private:
  // Touched on the audio thread only.
  struct Device {
    QAudioSource* source = nullptr;
    QIODevice* io = nullptr;
  };
  AudioEngine& engine_;
  std::shared_ptr<Device> device_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureTap>> taps_;
};

// ---- Capture chain: the tap, its analyser and its encoder, on the main thread.

namespace {

// start only raises the tap's recording flag; the actual writing happens in the microphone's
// drain.
class TapEncoder : public voice::Encoder, public std::enable_shared_from_this<TapEncoder> {
 public:
  TapEncoder(AudioEngine& engine, std::shared_ptr<EngineMicrophone> microphone,
             std::shared_ptr<CaptureTap> tap)
      : engine_(engine), microphone_(std::move(microphone)), tap_(std::move(tap)) {}

  void start() override {
    if (active_) return;
    active_ = true;
    tap_->recording = true;
  }

  void stop() override {
    if (!active_) return;
    active_ = false;
    std::weak_ptr<TapEncoder> weak = weak_from_this();
    auto tap = tap_;
    auto microphone = microphone_;
    AudioEngine* engine = &engine_;
    // On the audio thread, after the reads already queued there: take what the
    // device still holds, then close the file and hand it to the main thread.
    engine_.onAudioThread([weak, tap, microphone, engine] {
      microphone->drain();
      tap->recording = false;
      std::string file;
      std::string failure;
      try {
        file = tap->writer->finish();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (!failure.empty()) logLine("Audio encoding failed: " + failure);
      // Weak, so a chain destroyed in the meantime drops the file. onData fires only for a
      // non-empty file, but onStop fires either way, including after an encoding failure. The
      // callbacks are copied before they run, so a callback that replaces itself is safe.
      engine->onMainThread([weak, file] {
        auto self = weak.lock();
        if (!self) return;
        auto onData = self->onData;
        if (onData && !file.empty()) onData(file);
        auto onStop = self->onStop;
        if (onStop) onStop();
      });
    });
  }

  bool inactive() const override { return !active_; }

 private:
  AudioEngine& engine_;
  std::shared_ptr<EngineMicrophone> microphone_;
  std::shared_ptr<CaptureTap> tap_;
  bool active_ = false;
};

class EngineChain : public voice::CaptureChain {
 public:
  EngineChain(AudioEngine& engine, std::shared_ptr<EngineMicrophone> microphone,
              std::shared_ptr<CaptureTap> tap)
      : microphone_(microphone),
        tap_(tap),
        analyser_(tap->analyser),
        encoder_(std::make_shared<TapEncoder>(engine, std::move(microphone), std::move(tap))) {}
  ~EngineChain() override {
    // An encoder still running has nobody left to give its file to.
    tap_->recording = false;
    disconnect();
  }

  voice::Analyser& analyser() override { return analyser_; }
  voice::Encoder& encoder() override { return *encoder_; }
  // The flag is cleared first, so a drain already holding its own copy of the tap list skips this
  // tap even before the removal takes effect.
  void disconnect() override {
    tap_->connected = false;
    microphone_->remove(tap_);
  }

 private:
  std::shared_ptr<EngineMicrophone> microphone_;
  std::shared_ptr<CaptureTap> tap_;
  RingAnalyser analyser_;
  std::shared_ptr<TapEncoder> encoder_;
};

}  // namespace

// ---- Buffer sources: resampled at once, handed to the mixer on start.

class AudioEngine::Source : public voice::BufferSource {
 public:
  // The samples are already at the engine rate; the duration comes from the original length and
  // rate, so rounding in the resampler cannot change it.
  Source(AudioEngine& engine, std::uint64_t id, std::vector<float> samples, double durationS)
      : engine_(engine), id_(id), samples_(std::move(samples)), durationS_(durationS) {}

  void start(double when) override {
    if (started_) return;
    started_ = true;
    // Frames from clock times, so that buffers queued end to end meet exactly.
    auto startFrame = std::llround(when * kSampleRateHz);
    auto endFrame = std::llround((when + durationS_) * kSampleRateHz);
    // The resampled buffer is padded with silence or trimmed to the exact frame span, which is
    // never negative. At a rate of 48000 Hz, for example, when=1.0 and a duration of 0.5 s give
    // frames 48000 to 72000, so the buffer becomes 24000 samples.
    samples_.resize(static_cast<std::size_t>(std::max<long long>(0, endFrame - startFrame)), 0.0f);
    engine_.mixer_->schedule(id_, std::move(samples_), startFrame);
  }

  // Acts only after start and only once. When cancel returns false the mixer had already taken the
  // buffer off, and its own end notice reports it.
  void stop() override {
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Told from the loop, as when a buffer plays to its end.
    if (engine_.mixer_->cancel(id_)) {
      AudioEngine* engine = &engine_;
      std::uint64_t id = id_;
      engine_.onMainThread([engine, id] { engine->sourcesEnded({id}); });
    }
  }

  void ended() {
    auto onEndedNow = onEnded;
    if (onEndedNow) onEndedNow();
  }

 private:
  AudioEngine& engine_;
  std::uint64_t id_;
  std::vector<float> samples_;
  double durationS_;
  bool started_ = false;
  bool stopped_ = false;
};

// ---- The engine.

AudioEngine::AudioEngine() {
  thread_.setObjectName("tomlet-audio");
  thread_.start(QThread::TimeCriticalPriority);
  audioSide_ = new QObject;
  audioSide_->moveToThread(&thread_);
  // The call blocks, so mixer_ and the output exist before the constructor returns. The mixer's
  // end callback runs on the audio thread and forwards the ids to the main thread.
  QMetaObject::invokeMethod(
      audioSide_,
      [this] {
        mixer_ = new AudioMixer(kOutputRingSamples, [this](std::vector<std::uint64_t> ids) {
          onMainThread([this, ids] { sourcesEnded(ids); });
        });
        startOutput();
      },
      Qt::BlockingQueuedConnection);
}

AudioEngine::~AudioEngine() {
  // Parts still held elsewhere (a microphone in a queued task) must not post
  // to an audio thread that is gone.
  closing_ = true;
  // The teardown runs on the audio thread, where these objects live, and deletes audioSide_ there;
  // the thread is stopped only after that.
  QMetaObject::invokeMethod(
      audioSide_,
      [this] {
        delete feedTimer_;
        feedTimer_ = nullptr;
        if (sink_) sink_->stop();
        delete sink_;
        sink_ = nullptr;
        delete mixer_;
        mixer_ = nullptr;
        delete audioSide_;
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

// Serves both first start and resume. Any earlier sink is torn down first, with its timer stopped
// so that feedOutput cannot write to a deleted device.
void AudioEngine::startOutput() {
  if (sink_) {
    feedTimer_->stop();
    sink_->stop();
    delete sink_;
    sink_ = nullptr;
    sinkInput_ = nullptr;
  }
  running_ = false;
  QAudioDevice device = QMediaDevices::defaultAudioOutput();
  // With no output device the engine stays suspended and no feed timer runs.
  if (device.isNull()) {
    logLine("Audio output: no output device");
    return;
  }
  sink_ = new QAudioSink(device, monoFloat());
  // At 48000 Hz, for example, this is 48 frames × 4 bytes = 192 bytes per ms, so the buffer is
  // 15360 bytes.
  constexpr int kBytesPerMs = kSampleRateHz / 1000 * static_cast<int>(sizeof(float));
  sink_->setBufferSize(kOutputBufferMs * kBytesPerMs);
  QObject::connect(sink_, &QAudioSink::stateChanged, sink_, [this](QAudio::State state) {
    // Running out of data now and then is not a stopped output.
    running_ = state != QAudio::StoppedState && state != QAudio::SuspendedState;
  });
  // Push mode: the mix is rendered as the device makes room, so the clock is
  // exactly what the device has been given.
  sinkInput_ = sink_->start();
  running_ = sinkInput_ != nullptr && sink_->error() == QAudio::NoError;
  if (!running_) {
    logLine("Audio output: the device would not start");
    return;
  }
  // Created once as a child of audioSide_ and reused on every restart.
  if (!feedTimer_) {
    feedTimer_ = new QTimer(audioSide_);
    feedTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(feedTimer_, &QTimer::timeout, audioSide_, [this] { feedOutput(); });
  }
  // Fills the sink at once instead of waiting for the first tick.
  feedOutput();
  feedTimer_->start(kFeedIntervalMs);
}

void AudioEngine::feedOutput() {
  if (!sink_ || !sinkInput_) return;
  // Renders exactly as many frames as the device can accept, so framesPlayed advances only by what
  // the device was given.
  auto frames = static_cast<std::size_t>(sink_->bytesFree()) / sizeof(float);
  if (frames == 0) return;
  feedBuffer_.resize(frames);
  mixer_->render(feedBuffer_);
  sinkInput_->write(reinterpret_cast<const char*>(feedBuffer_.data()),
                    static_cast<qint64>(frames * sizeof(float)));
}

// running_ is written on the audio thread by the state signal and read here from the main thread.
std::string AudioEngine::state() const { return running_ ? "running" : "suspended"; }

// Frames rendered divided by the rate; at 48000 Hz, 96000 frames give 2.0 s.
double AudioEngine::currentTime() const {
  return static_cast<double>(mixer_->framesPlayed()) / kSampleRateHz;
}

base::Promise<void> AudioEngine::resume() {
  base::Promise<void> resumed;
  if (running_) {
    resumed.resolve();
    return resumed;
  }
  // The promise resolves once the restart has been tried, whether or not it succeeded; state()
  // shows the result.
  onAudioThread([this, resumed] {
    startOutput();
    onMainThread([resumed] { resumed.resolve(); });
  });
  return resumed;
}

base::Promise<std::shared_ptr<voice::Microphone>> AudioEngine::openMicrophone() {
  using Opened = base::Promise<std::shared_ptr<voice::Microphone>>;
  QAudioDevice device = QMediaDevices::defaultAudioInput();
  if (device.isNull()) {
    // With no default input the promise is rejected at once, before anything is queued.
    return Opened::rejected(base::Error("NotFoundError", "No microphone was found."));
  }
  Opened opened;
  auto microphone = std::make_shared<EngineMicrophone>(*this);
  // The source is opened on the audio thread so that it lives there; the result is reported back
  // on the main thread, where the promise is settled.
  onAudioThread([this, opened, microphone, device] {
    std::optional<base::Error> failure = microphone->open(device);
    onMainThread([opened, microphone, failure] {
      if (failure) {
        opened.reject(*failure);
      } else {
        opened.resolve(microphone);
      }
    });
  });
  return opened;
}

std::unique_ptr<voice::CaptureChain> AudioEngine::capture(
    std::shared_ptr<voice::Microphone> microphone, voice::CaptureSettings settings) {
  auto engineMicrophone = std::dynamic_pointer_cast<EngineMicrophone>(microphone);
  if (!engineMicrophone || engineMicrophone->stopped()) {
    throw base::Error("InvalidStateError", "The microphone is not open.");
  }
  if (!audioEncoderSupports(settings.mimeType)) {
    throw base::Error("NotSupportedError", "Cannot record " + settings.mimeType + ".");
  }
  // The writer is made here on the main thread, but once the tap has been added it is used only on
  // the audio thread.
  auto tap = std::make_shared<CaptureTap>(settings.analyserWindowSamples, settings.gain);
  tap->writer = std::make_unique<WebmOpusWriter>();
  engineMicrophone->add(tap);
  return std::make_unique<EngineChain>(*this, engineMicrophone, tap);
}

std::shared_ptr<voice::Analyser> AudioEngine::outputAnalyser(std::size_t windowSamples) {
  // The output ring holds kOutputRingSamples samples, so a larger window could not be filled.
  if (windowSamples > kOutputRingSamples) {
    throw base::Error("IndexSizeError", "The analyser window is too large.");
  }
  return std::make_shared<RingAnalyser>(mixer_->played());
}

std::shared_ptr<voice::BufferSource> AudioEngine::bufferSource(std::vector<float> samples,
                                                               int sampleRate) {
  double durationS = static_cast<double>(samples.size()) / sampleRate;
  auto resampled = resampleMono(samples, sampleRate, kSampleRateHz);
  // Entries whose source has been freed are pruned on each new source. The map holds only weak
  // pointers, so it never keeps a source alive. Ids only increase and are not reused.
  std::erase_if(sources_, [](const auto& entry) { return entry.second.expired(); });
  auto id = nextSourceId_++;
  auto source = std::make_shared<Source>(*this, id, std::move(resampled), durationS);
  sources_[id] = source;
  return source;
}

void AudioEngine::sourcesEnded(std::vector<std::uint64_t> ids) {
  for (auto id : ids) {
    auto entry = sources_.find(id);
    if (entry == sources_.end()) continue;
    auto source = entry->second.lock();
    // The entry is erased before onEnded runs, so each id is ended at most once; unknown ids and
    // freed sources are skipped.
    sources_.erase(entry);
    if (source) source->ended();
  }
}

int AudioEngine::outputBufferMs() { return kOutputBufferMs; }

void AudioEngine::onAudioThread(std::function<void()> task) {
  // Once closing_ is set, tasks are dropped so that nothing is posted to the audio thread as it
  // shuts down.
  if (closing_) return;
  QMetaObject::invokeMethod(audioSide_, std::move(task), Qt::QueuedConnection);
}

void AudioEngine::onMainThread(std::function<void()> task) {
  // Runs the task on the thread that owns mainSide_, after the events already queued there.
  QMetaObject::invokeMethod(&mainSide_, std::move(task), Qt::QueuedConnection);
}

bool audioEncoderSupports(std::string_view mimeType) { return mimeType == voice::kWebmOpus; }

voice::AudioContextSource windowAudioContext() {
  // The holder is shared by every copy of the returned function, so all of them share one engine,
  // which is created on the first call.
  auto shared = std::make_shared<std::shared_ptr<AudioEngine>>();
  return [shared]() -> std::shared_ptr<voice::AudioContext> {
    if (!*shared) *shared = std::make_shared<AudioEngine>();
    return *shared;
  };
}

}  // namespace tomlet::shell
