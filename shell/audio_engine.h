// The audio context of a window on Qt Multimedia: the microphone through
// QAudioSource (analyser ring before the gain, Opus in WebM after it) and the
// output through QAudioSink, fed by a mixer of buffers scheduled on a clock
// that counts the frames the device has taken. Device I/O runs on an audio
// thread of its own; everything the logic sees happens on the main thread.
#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "voice/audio_context.h"

class QAudioSink;
class QIODevice;
class QTimer;

namespace tomlet::shell {

class AudioMixer;

class AudioEngine : public voice::AudioContext {
 public:
  static constexpr int kSampleRateHz = 48000;

  // Starts the audio thread and the output; the state tells whether the
  // output could be opened.
  AudioEngine();
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  std::string state() const override;
  double currentTime() const override;
  double sampleRate() const override { return kSampleRateHz; }
  base::Promise<void> resume() override;

  base::Promise<std::shared_ptr<voice::Microphone>> openMicrophone() override;
  std::unique_ptr<voice::CaptureChain> capture(std::shared_ptr<voice::Microphone> microphone,
                                               voice::CaptureSettings settings) override;

  std::shared_ptr<voice::Analyser> outputAnalyser(std::size_t windowSamples) override;
  std::shared_ptr<voice::BufferSource> bufferSource(std::vector<float> samples,
                                                    int sampleRate) override;

  // The output's buffer, the longest a cut may still be heard.
  static int outputBufferMs();

  // Runs `task` on the audio thread / the main thread (dropped once this
  // engine is gone). For the engine's own parts.
  void onAudioThread(std::function<void()> task);
  void onMainThread(std::function<void()> task);

 private:
  class Source;
  friend class Source;
  void startOutput();  // audio thread
  void feedOutput();   // audio thread
  void sourcesEnded(std::vector<std::uint64_t> ids);

  QThread thread_;
  QObject* audioSide_ = nullptr;    // lives on the audio thread
  QObject mainSide_;                // lives on the main thread
  AudioMixer* mixer_ = nullptr;     // audio thread
  QAudioSink* sink_ = nullptr;      // audio thread
  QIODevice* sinkInput_ = nullptr;  // audio thread
  QTimer* feedTimer_ = nullptr;     // audio thread
  std::vector<float> feedBuffer_;   // audio thread
  std::atomic<bool> running_{false};
  std::atomic<bool> closing_{false};
  std::uint64_t nextSourceId_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Source>> sources_;  // main thread
};

// Whether recordings can be made in `mimeType` here: WebM with Opus only.
bool audioEncoderSupports(std::string_view mimeType);

// A window's audio context, made on the first call and then shared.
voice::AudioContextSource windowAudioContext();

}  // namespace tomlet::shell
