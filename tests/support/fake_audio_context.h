// An audio context for tests: its clock, state and resume answer are set by the
// test, the microphone opens or fails as told, and every chain, encoder and
// buffer source it makes is kept for inspection.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "voice/audio_context.h"

namespace tomlet::support {

// A test appends to heard; each read reports the newest samples and counts the read.
class FakeAnalyser : public voice::Analyser {
 public:
  explicit FakeAnalyser(std::size_t window) : window(window) {}
  // The samples heard so far, oldest first.
  std::vector<float> heard;
  std::size_t window;
  int reads = 0;

  // Fills out right-aligned: zeros first, then the last min(out.size(), heard.size()) samples. An
  // out of 4 with heard {1,2} reads {0,0,1,2}; with heard {1,2,3,4,5} it reads {2,3,4,5}.
  void read(std::span<float> out) override {
    ++reads;
    std::fill(out.begin(), out.end(), 0.0f);
    std::size_t n = std::min(out.size(), heard.size());
    std::copy(heard.end() - static_cast<std::ptrdiff_t>(n), heard.end(), out.end() - n);
  }
};

// Counts stop calls, so a test can check that the microphone was released and how often.
class FakeMicrophone : public voice::Microphone {
 public:
  int stops = 0;
  void stop() override { ++stops; }
};

// Records start and stop requests; the throw flags make either call fail with an InvalidStateError
// before any state changes.
class FakeEncoder : public voice::Encoder {
 public:
  bool started = false;
  bool stopAsked = false;
  bool stopThrows = false;
  bool startThrows = false;

  void start() override {
    if (startThrows) throw base::Error("InvalidStateError", "cannot start");
    started = true;
  }
  void stop() override {
    if (stopThrows) throw base::Error("InvalidStateError", "cannot stop");
    stopAsked = true;
  }
  // Reports inactive before start and from the moment stop is asked, not only after stopped()
  // runs.
  bool inactive() const override { return !started || stopAsked; }

  // Delivers output and the stop, as the platform does after a stop.
  void deliver(std::vector<std::string> chunks) {
    for (auto& chunk : chunks) {
      // The handler is copied before the call, so the callable being run stays alive even if it
      // replaces or clears onData.
      auto onDataNow = onData;
      if (onDataNow) onDataNow(chunk);
    }
  }
  // Clears started first and then runs a copy of onStop, so the handler already sees the encoder
  // inactive.
  void stopped() {
    started = false;
    auto onStopNow = onStop;
    if (onStopNow) onStopNow();
  }
};

class FakeChain : public voice::CaptureChain {
 public:
  // analyserNode is declared after settings and so built after it; its initialiser reads
  // this->settings, the moved-in copy, not the moved-from parameter, and reordering the members
  // would break that.
  FakeChain(voice::CaptureSettings settings, int& disconnectCount)
      : settings(std::move(settings)),
        analyserNode(this->settings.analyserWindowSamples),
        disconnectCount(disconnectCount) {}
  voice::CaptureSettings settings;
  FakeAnalyser analyserNode;
  FakeEncoder encoderNode;
  int disconnects = 0;
  int& disconnectCount;  // of all chains of the context, which outlives them

  voice::Analyser& analyser() override { return analyserNode; }
  voice::Encoder& encoder() override { return encoderNode; }
  // Bumps both this chain's own count and the total shared by every chain of the context.
  void disconnect() override {
    ++disconnects;
    ++disconnectCount;
  }
};

class FakeSource : public voice::BufferSource {
 public:
  FakeSource(std::vector<float> samples, int sampleRate)
      : samples(std::move(samples)), sampleRate(sampleRate) {}
  std::vector<float> samples;
  int sampleRate;
  std::optional<double> startedAt;
  bool stopped = false;

  // start stores the requested start time; end() fires onEnded through a copy, as the encoder's
  // events do.
  void start(double when) override { startedAt = when; }
  void stop() override { stopped = true; }
  void end() {
    auto onEndedNow = onEnded;
    if (onEndedNow) onEndedNow();
  }
};

class FakeAudioContext : public voice::AudioContext {
 public:
  // kRuns resolves and sets the state to running, kStaysStopped resolves but leaves stateName as
  // it is, kRejects returns a rejected promise, and kThrows throws synchronously instead of
  // returning a promise.
  enum class Resume { kRuns, kStaysStopped, kRejects, kThrows };

  std::string stateName = "running";
  double time = 0;
  double rate = 48000;
  Resume resumeAnswer = Resume::kRuns;
  int resumes = 0;
  // The microphone opens unless this is set.
  std::optional<base::Error> microphoneFailure;
  bool captureThrows = false;
  bool encoderStartThrows = false;
  int chainDisconnects = 0;
  int microphoneOpens = 0;

  std::vector<std::shared_ptr<FakeMicrophone>> microphones;
  std::vector<FakeChain*> chains;  // owned by their recordings: valid while those live
  std::vector<std::shared_ptr<FakeSource>> sources;
  std::shared_ptr<FakeAnalyser> output;

  std::string state() const override { return stateName; }
  double currentTime() const override { return time; }
  double sampleRate() const override { return rate; }

  base::Promise<void> resume() override {
    ++resumes;
    switch (resumeAnswer) {
      case Resume::kRuns:
        stateName = "running";
        return base::Promise<void>::resolved();
      case Resume::kStaysStopped:
        return base::Promise<void>::resolved();
      case Resume::kRejects:
        return base::Promise<void>::rejected(base::Error("InvalidStateError", "no output"));
      case Resume::kThrows:
        break;
    }
    // Only kThrows reaches here, by breaking out of the switch.
    throw base::Error("InvalidStateError", "closed");
  }

  base::Promise<std::shared_ptr<voice::Microphone>> openMicrophone() override {
    // Counts every attempt, failed ones included; only a success is kept in microphones.
    ++microphoneOpens;
    if (microphoneFailure) {
      return base::Promise<std::shared_ptr<voice::Microphone>>::rejected(*microphoneFailure);
    }
    auto microphone = std::make_shared<FakeMicrophone>();
    microphones.push_back(microphone);
    return base::Promise<std::shared_ptr<voice::Microphone>>::resolved(microphone);
  }

  std::unique_ptr<voice::CaptureChain> capture(std::shared_ptr<voice::Microphone>,
                                               voice::CaptureSettings settings) override {
    // The microphone argument is ignored; encoderStartThrows is read at capture time, so changing
    // it later leaves chains already made unaffected.
    if (captureThrows) throw base::Error("NotSupportedError", "no chain");
    auto chain = std::make_unique<FakeChain>(std::move(settings), chainDisconnects);
    chain->encoderNode.startThrows = encoderStartThrows;
    chains.push_back(chain.get());
    return chain;
  }

  std::shared_ptr<voice::Analyser> outputAnalyser(std::size_t windowSamples) override {
    // Each call replaces output, so it holds only the latest analyser.
    output = std::make_shared<FakeAnalyser>(windowSamples);
    return output;
  }

  std::shared_ptr<voice::BufferSource> bufferSource(std::vector<float> samples,
                                                    int sampleRate) override {
    // Rates from 8000 to 96000 inclusive are accepted; any other rate throws NotSupportedError and
    // records no source.
    if (sampleRate < 8000 || sampleRate > 96000) {
      throw base::Error("NotSupportedError", "rate out of range");
    }
    auto source = std::make_shared<FakeSource>(std::move(samples), sampleRate);
    sources.push_back(source);
    return source;
  }
};

}  // namespace tomlet::support
