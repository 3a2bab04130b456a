/*
 * Tests Recorder's start, level reading and stop against a fake audio context that has a switch
 * for each failure. makeRecorder wires three ports: a context factory that counts calls and can
 * throw, a format check over a given list, and a report sink that keeps each error's name and
 * code. Tests then read what the fake saw, such as microphone opens and stops, the chains built
 * with their settings, and encoder nodes whose chunks and stop the test drives by hand.
 */
#include "voice/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_audio_context.h"
#include "voice/meters.h"

namespace tomlet::voice {
namespace {

using support::FakeAudioContext;

struct Reported {
  std::string name;
  std::string code;
};

class RecorderTest : public ::testing::Test {
 protected:
  // Both formats are allowed by default; tests narrow the list to force one pick or none.
  Recorder makeRecorder(std::vector<std::string> supported = {std::string(kWebmOpus),
                                                              std::string(kMp4Audio)}) {
    Recorder::Ports ports;
    // Hands out the shared context_, so tests inspect the same fake the recorder used.
    ports.audioContext = [this]() -> std::shared_ptr<AudioContext> {
      ++contextsMade_;
      if (contextThrows_) throw base::Error("NotSupportedError", "no audio");
      return context_;
    };
    ports.encoderSupports = [supported](std::string_view mime) {
      return std::find(supported.begin(), supported.end(), mime) != supported.end();
    };
    // Only the name and code are kept, which is all the assertions compare.
    ports.report = [this](const base::Error& error, std::string_view code) {
      reports_.push_back({error.name(), std::string(code)});
    };
    return Recorder(ports);
  }

  // Start is expected to settle without any time passing.
  RecorderStart startNow(Recorder& recorder) {
    auto started = recorder.start();
    loop_.settle();
    EXPECT_TRUE(started.settled());
    return started.value();
  }

  base::VirtualLoop loop_;
  std::shared_ptr<FakeAudioContext> context_ = std::make_shared<FakeAudioContext>();
  bool contextThrows_ = false;
  int contextsMade_ = 0;
  std::vector<Reported> reports_;
};

// Without a supported format, start stops before making an audio context, so nothing is opened or
// reported.
TEST_F(RecorderTest, NoSupportedFormatGivesUnsupportedWithoutTouchingTheMicrophone) {
  auto recorder = makeRecorder({"audio/ogg"});
  auto start = startNow(recorder);
  EXPECT_EQ(start.problem, kUnsupported);
  EXPECT_EQ(start.recording, nullptr);
  EXPECT_EQ(contextsMade_, 0);
  EXPECT_EQ(context_->microphoneOpens, 0);
  EXPECT_TRUE(reports_.empty());
}

// Each case arranges one failure on a fresh fake and expects a problem, no recording and exactly
// the listed reports, all coded kRecorderFailed. Refusals and a missing device are not reported,
// while unexpected failures are. Only a failed chain comes after an opened microphone, so only
// that case checks for one stop.
TEST_F(RecorderTest, FailureTable) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string_view problem;
    std::vector<std::string> reportedNames;  // each with code recorder_failed
    bool microphoneReleased;
  };
  std::vector<Case> cases = {
      {"context cannot be made",
       [this] { contextThrows_ = true; },
       kUnsupported,
       {"NotSupportedError"},
       false},
      {"context cannot be resumed",
       [this] { context_->resumeAnswer = FakeAudioContext::Resume::kThrows; },
       kUnsupported,
       {"InvalidStateError"},
       false},
      {"refused",
       [this] {
         context_->microphoneFailure = base::Error("NotAllowedError", "Permission denied");
       },
       kMicrophoneDenied,
       {},
       false},
      {"refused by policy",
       [this] { context_->microphoneFailure = base::Error("SecurityError", "insecure"); },
       kMicrophoneDenied,
       {},
       false},
      {"absent",
       [this] {
         context_->microphoneFailure = base::Error("NotFoundError", "Requested device not found");
       },
       kNoMicrophone,
       {},
       false},
      {"other microphone failure",
       [this] { context_->microphoneFailure = base::Error("NotReadableError", "busy"); },
       kNoMicrophone,
       {"NotReadableError"},
       false},
      {"a failure that is not an error",
       [this] { context_->microphoneFailure = base::Error::notAnObject("NotFoundError"); },
       kNoMicrophone,
       {""},  // no name of its own
       false},
      {"chain cannot be built",
       [this] { context_->captureThrows = true; },
       kUnsupported,
       {"NotSupportedError"},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake keeps the counts and chains of earlier cases out of this one.
    context_ = std::make_shared<FakeAudioContext>();
    contextThrows_ = false;
    reports_.clear();
    c.arrange();
    auto recorder = makeRecorder();
    auto start = startNow(recorder);
    EXPECT_EQ(start.problem, c.problem);
    EXPECT_EQ(start.recording, nullptr);
    std::vector<std::string> names;
    for (auto& r : reports_) {
      names.push_back(r.name);
      EXPECT_EQ(r.code, telemetry::kRecorderFailed);
    }
    EXPECT_EQ(names, c.reportedNames);
    if (c.microphoneReleased) {
      ASSERT_EQ(context_->microphones.size(), 1u);
      EXPECT_EQ(context_->microphones[0]->stops, 1);
    }
  }
}

// A failed encoder start is reported, and it still stops the microphone and disconnects the chain.
TEST_F(RecorderTest, EncoderThatCannotStartReleasesMicrophoneAndChain) {
  context_->encoderStartThrows = true;
  auto recorder = makeRecorder();
  auto start = startNow(recorder);
  EXPECT_EQ(start.problem, kUnsupported);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].name, "InvalidStateError");
  EXPECT_EQ(reports_[0].code, telemetry::kRecorderFailed);
  EXPECT_GE(context_->microphones[0]->stops, 1);
  EXPECT_GE(context_->chainDisconnects, 1);
}

// With both formats allowed, kWebmOpus is chosen. The chain gets gain 4 and a 16384-sample window,
// its encoder starts, and the context is resumed once. The second recorder shares the fake, so its
// chain is chains[1], and its blob keeps the kMp4Audio type.
TEST_F(RecorderTest, PicksTheFirstSupportedFormatAndBuildsTheChain) {
  auto both = makeRecorder();
  auto start = startNow(both);
  ASSERT_NE(start.recording, nullptr);
  EXPECT_TRUE(start.problem.empty());
  ASSERT_EQ(context_->chains.size(), 1u);
  auto& settings = context_->chains[0]->settings;
  EXPECT_EQ(settings.mimeType, kWebmOpus);
  EXPECT_EQ(settings.gain, 4);
  EXPECT_EQ(settings.analyserWindowSamples, 16384u);
  EXPECT_TRUE(context_->chains[0]->encoderNode.started);
  EXPECT_EQ(context_->resumes, 1);

  auto mp4Only = makeRecorder({std::string(kMp4Audio)});
  auto second = startNow(mp4Only);
  ASSERT_NE(second.recording, nullptr);
  EXPECT_EQ(context_->chains[1]->settings.mimeType, kMp4Audio);
  auto blob = second.recording->stop();
  context_->chains[1]->encoderNode.stopped();
  loop_.settle();
  EXPECT_EQ(blob.value().mimeType, kMp4Audio);
}

// level() is the RMS of the last 16384 samples, loud and quiet mixed. levelNow() gives 0 until the
// context clock passes 3.0 + 2048/48000: at 2047/48000 it is still 0, and after that it gives the
// quiet RMS of 0.1.
TEST_F(RecorderTest, LevelReadsTheWholeWindowAndLevelNowWaitsForItsWarmUp) {
  context_->time = 3.0;
  auto recorder = makeRecorder();
  auto recording = startNow(recorder).recording;
  auto& heard = context_->chains[0]->analyserNode.heard;
  // Older loud samples, then 2048 quiet ones.
  heard.assign(20000, 0.8f);
  heard.insert(heard.end(), 2048, 0.1f);

  std::vector<float> window(heard.end() - 16384, heard.end());
  EXPECT_NEAR(recording->level(), rms(window), 1e-6);
  EXPECT_EQ(recording->levelNow(), 0);

  context_->time = 3.0 + 2047.0 / 48000;
  EXPECT_EQ(recording->levelNow(), 0);
  context_->time = 3.0 + 2048.0 / 48000;
  EXPECT_NEAR(recording->levelNow(), 0.1, 1e-6);
}

// stop asks the encoder to stop but resolves only after the encoder reports that it stopped. The
// delivered chunks are joined in order into one blob, and only then is the microphone stopped and
// the chain disconnected. A second stop returns the same audio.
TEST_F(RecorderTest, StopGivesOneBlobAndReleasesTheMicrophone) {
  auto recorder = makeRecorder();
  auto recording = startNow(recorder).recording;
  auto* chain = context_->chains[0];
  auto blob = recording->stop();
  EXPECT_TRUE(chain->encoderNode.stopAsked);
  EXPECT_FALSE(blob.settled());
  EXPECT_EQ(context_->microphones[0]->stops, 0);

  chain->encoderNode.deliver({"Web", "M-bytes"});
  chain->encoderNode.stopped();
  loop_.settle();
  ASSERT_TRUE(blob.settled());
  EXPECT_EQ(blob.value(), (AudioBlob{"WebM-bytes", std::string(kWebmOpus)}));
  EXPECT_EQ(context_->microphones[0]->stops, 1);
  EXPECT_GE(chain->disconnects, 1);

  // Stopping again is harmless and gives the same audio.
  auto again = recording->stop();
  loop_.settle();
  EXPECT_EQ(again.value(), blob.value());
  EXPECT_TRUE(reports_.empty());
}

// A pending stop still resolves after its handle is reset. Dropping a handle that was never
// stopped stops its microphone, here the second one opened.
TEST_F(RecorderTest, StopOutlivesTheHandleAndDroppingAHandleReleasesTheMicrophone) {
  auto recorder = makeRecorder();
  auto recording = startNow(recorder).recording;
  auto* chain = context_->chains[0];
  auto blob = recording->stop();
  recording.reset();
  chain->encoderNode.deliver({"abc"});
  chain->encoderNode.stopped();
  loop_.settle();
  ASSERT_TRUE(blob.settled());
  EXPECT_EQ(blob.value().bytes, "abc");

  auto dropped = startNow(recorder).recording;
  dropped.reset();
  EXPECT_EQ(context_->microphones[1]->stops, 1);
}

// When asking the encoder to stop throws, the failure is reported and stop resolves with the
// chunks already delivered, still releasing the microphone.
TEST_F(RecorderTest, EncoderThatCannotBeAskedToStopGivesWhatWasCollected) {
  auto recorder = makeRecorder();
  auto recording = startNow(recorder).recording;
  auto* chain = context_->chains[0];
  chain->encoderNode.deliver({"early"});
  chain->encoderNode.stopThrows = true;
  auto blob = recording->stop();
  loop_.settle();
  ASSERT_TRUE(blob.settled());
  EXPECT_EQ(blob.value().bytes, "early");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].code, telemetry::kRecorderFailed);
  EXPECT_EQ(context_->microphones[0]->stops, 1);
}

// An encoder that has already stopped is not asked again, and stop resolves with what it
// delivered.
TEST_F(RecorderTest, EncoderThatStoppedOnItsOwnFinishesAtOnce) {
  auto recorder = makeRecorder();
  auto recording = startNow(recorder).recording;
  auto* chain = context_->chains[0];
  chain->encoderNode.deliver({"all"});
  chain->encoderNode.stopped();  // before anyone asked
  auto blob = recording->stop();
  EXPECT_FALSE(chain->encoderNode.stopAsked);
  loop_.settle();
  EXPECT_EQ(blob.value().bytes, "all");
}

// Each start gets its own chain and microphone, so stopping the first leaves the second one
// recording.
TEST_F(RecorderTest, OverlappingRecordingsHaveTheirOwnChains) {
  auto recorder = makeRecorder();
  auto first = startNow(recorder).recording;
  auto second = startNow(recorder).recording;
  ASSERT_EQ(context_->chains.size(), 2u);
  auto firstBlob = first->stop();
  context_->chains[0]->encoderNode.deliver({"one"});
  context_->chains[0]->encoderNode.stopped();
  loop_.settle();
  EXPECT_EQ(firstBlob.value().bytes, "one");
  EXPECT_EQ(context_->microphones[1]->stops, 0);
  EXPECT_TRUE(context_->chains[1]->encoderNode.started);
}

}  // namespace
}  // namespace tomlet::voice
