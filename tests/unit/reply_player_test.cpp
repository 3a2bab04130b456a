/*
 * Tests ReplyPlayer, which decodes base64 chunks of signed 16-bit little-endian PCM into float
 * samples, plays each chunk on a source of an audio context it gets lazily through a port, and
 * sends output trouble to a second report port. The fixture wires the context port to one shared
 * FakeAudioContext and counts how often it is asked for. The report port appends to a log.
 * Promises returned by play settle when their source ends, when stop cuts the queue, or when a
 * chunk is refused. VirtualLoop::settle runs the pending callbacks so tests can check which
 * promises have finished.
 */
#include "voice/reply_player.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_audio_context.h"

namespace tomlet::voice {
namespace {

using support::FakeAudioContext;

std::string base64(const std::string& bytes) {
  // sodium_base64_ENCODED_LEN counts a terminating NUL, so the buffer is sized with it. The
  // original variant gives padded output, the form the player accepts.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// `frames` samples of silence as a chunk.
std::string silence(std::size_t frames) { return base64(std::string(frames * 2, '\0')); }

// One call to the report port: the error's name and the code passed with it. The defaulted
// equality lets whole report logs be compared with EXPECT_EQ.
struct Reported {
  std::string name;
  std::string code;
  bool operator==(const Reported&) const = default;
};

class ReplyPlayerTest : public ::testing::Test {
 protected:
  // The context port hands back the fixture's fake each time and counts the calls. This lets the
  // level test prove that no context exists until the first chunk plays.
  ReplyPlayerTest()
      : player_(ReplyPlayer::Ports{[this]() -> std::shared_ptr<AudioContext> {
                                     ++contextsMade_;
                                     return context_;
                                   },
                                   [this](const base::Error& error, std::string_view code) {
                                     reports_.push_back({error.name(), std::string(code)});
                                   }}) {}

  base::VirtualLoop loop_;
  std::shared_ptr<FakeAudioContext> context_ = std::make_shared<FakeAudioContext>();
  int contextsMade_ = 0;
  std::vector<Reported> reports_;
  // Declared last, so the loop, the fake context and the logs its ports touch are built before it
  // and destroyed after it.
  ReplyPlayer player_;
};

TEST_F(ReplyPlayerTest, OddBytesAreCarriedIntoTheNextChunk) {
  // 3 bytes: one sample, the third byte waits; 5 more: joined to 6, three samples.
  auto first = player_.play(base64(std::string("\x00\x40\x01", 3)), 24000);
  // Worked bytes: the carried 0x01 pairs with 0x80 as 0x8001 = -32767; ff 7f is 0x7fff = 32767;
  // the trailing 00 80 is 0x8000 = -32768, which scales to exactly -1. Each sample is divided by
  // 32768, and the first chunk's 00 40 gives 0x4000 / 32768 = 0.5.
  auto second = player_.play(base64(std::string("\x80\xff\x7f\x00\x80", 5)), 24000);
  ASSERT_EQ(context_->sources.size(), 2u);
  EXPECT_EQ(context_->sources[0]->samples, (std::vector<float>{0.5f}));
  EXPECT_EQ(context_->sources[1]->samples,
            (std::vector<float>{-32767.0f / 32768, 32767.0f / 32768, -1.0f}));
  EXPECT_EQ(context_->sources[1]->sampleRate, 24000);

  // A single byte plays nothing and resolves at once; it is carried.
  auto lone = player_.play(base64(std::string("\x10", 1)), 24000);
  loop_.settle();
  EXPECT_TRUE(lone.settled());
  EXPECT_EQ(context_->sources.size(), 2u);
  player_.play(base64(std::string("\x20", 1)), 24000);
  ASSERT_EQ(context_->sources.size(), 3u);
  // The carried 0x10 is the low byte and the new 0x20 the high byte, so the sample is 0x2010 /
  // 32768.
  EXPECT_EQ(context_->sources[2]->samples, (std::vector<float>{0x2010 / 32768.0f}));

  // stop forgets a carried byte.
  player_.play(base64(std::string("\x01\x02\x03", 3)), 24000);
  // The 0x03 left over by the three-byte chunk is dropped here. Without that, the next 00 01 would
  // shift to 03 00 01 and give a different first sample.
  player_.stop();
  player_.play(base64(std::string("\x00\x01", 2)), 24000);
  EXPECT_EQ(context_->sources.back()->samples, (std::vector<float>{256.0f / 32768}));
}

TEST_F(ReplyPlayerTest, ChunksQueueBackToBackAfterALeadOnAnIdleQueue) {
  // Timing: 4800 frames at 24000 Hz last 0.2 s and 1600 frames at 16000 Hz last 0.1 s. With a 0.1
  // s lead from 2.0 the starts are 2.1, 2.3 and 2.5, and the queue runs until 2.6.
  context_->time = 2.0;
  auto first = player_.play(silence(4800), 24000);
  auto second = player_.play(silence(4800), 24000);
  auto third = player_.play(silence(1600), 16000);
  ASSERT_EQ(context_->sources.size(), 3u);
  EXPECT_DOUBLE_EQ(*context_->sources[0]->startedAt, 2.1);
  EXPECT_DOUBLE_EQ(*context_->sources[1]->startedAt, 2.3);
  EXPECT_DOUBLE_EQ(*context_->sources[2]->startedAt, 2.5);

  // Each resolves when its own source ends, in any order.
  context_->sources[1]->end();
  loop_.settle();
  EXPECT_FALSE(first.settled());
  EXPECT_TRUE(second.settled());
  context_->sources[0]->end();
  context_->sources[2]->end();
  loop_.settle();
  EXPECT_TRUE(first.settled() && third.settled());

  // The queue ran dry at 2.6: a chunk arriving later starts 0.1 s after it.
  context_->time = 2.61;
  // The queue ended at 2.6, which is before the arrival at 2.61. The start is therefore 2.61 +
  // 0.1, not 2.6.
  player_.play(silence(10), 24000);
  EXPECT_DOUBLE_EQ(*context_->sources[3]->startedAt, 2.71);
  context_->time = 7.25;
  // 10 frames last well under a millisecond, so by 7.25 the queue is long idle and the lead
  // applies again.
  player_.play(silence(10), 24000);
  EXPECT_DOUBLE_EQ(*context_->sources[4]->startedAt, 7.35);
  EXPECT_TRUE(reports_.empty());
}

// 2400 frames at 24000 Hz are 0.1 s each, so the three chunks queue at 1.1, 1.2 and 1.3. Stop at
// 1.2 stops all three sources and resolves their promises successfully, not with an error.
TEST_F(ReplyPlayerTest, StopCutsEveryChunkAtOnce) {
  context_->time = 1.0;
  std::vector<base::Promise<void>> plays;
  for (int i = 0; i < 3; ++i) plays.push_back(player_.play(silence(2400), 24000));
  context_->time = 1.2;
  player_.stop();
  loop_.settle();
  for (auto& play : plays) EXPECT_TRUE(play.settled() && play.ok());
  for (auto& source : context_->sources) EXPECT_TRUE(source->stopped);

  // The next chunk starts 0.1 s after its arrival, not behind the cut queue.
  player_.play(silence(2400), 24000);
  EXPECT_DOUBLE_EQ(*context_->sources.back()->startedAt, 1.3);
  // A late end of a cut source changes nothing.
  context_->sources[0]->end();
  loop_.settle();
}

TEST_F(ReplyPlayerTest, BadChunksReject) {
  // "AAA" has a length that is not a multiple of four; its rejection is checked below, though its
  // error name is not. Refused chunks reject their own promise and are not reported.
  auto notBase64 = player_.play("not base64!", 24000);
  auto unpadded = player_.play("AAA", 24000);
  auto badRate = player_.play(silence(10), 4000);
  loop_.settle();
  for (auto* play : {&notBase64, &unpadded, &badRate}) {
    ASSERT_TRUE(play->settled());
    EXPECT_FALSE(play->ok());
  }
  EXPECT_EQ(notBase64.error().name(), "InvalidCharacterError");
  EXPECT_EQ(badRate.error().name(), "NotSupportedError");
  EXPECT_TRUE(reports_.empty());
}

// When output is not running and the queue is idle, play calls resume once and reports, yet still
// schedules the chunk with the usual 0.1 s lead.
TEST_F(ReplyPlayerTest, SuspendedOutputIsReportedOncePerEpisodeAndResumed) {
  context_->stateName = "suspended";
  context_->time = 5.0;
  auto first = player_.play(silence(2400), 24000);
  EXPECT_EQ(context_->resumes, 1);
  EXPECT_EQ(reports_, (std::vector<Reported>{{"AudioSuspended", "audio_stopped"}}));
  EXPECT_DOUBLE_EQ(*context_->sources[0]->startedAt, 5.1);
  loop_.settle();
  EXPECT_FALSE(first.settled());  // resumed: it plays

  // Later chunks of the reply (output running again) make no report.
  player_.play(silence(2400), 24000);
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(context_->resumes, 1);

  // Not running while the queue is busy: the chunk just joins the queue.
  context_->stateName = "interrupted";
  player_.play(silence(2400), 24000);
  EXPECT_EQ(context_->resumes, 1);
  EXPECT_DOUBLE_EQ(*context_->sources[2]->startedAt, 5.3);

  // Idle and stopped again after running was seen: a new episode, named after the state.
  context_->time = 9.0;
  player_.play(silence(10), 24000);
  EXPECT_EQ(reports_.back(), (Reported{"AudioInterrupted", "audio_stopped"}));
}

// In each case, resume fails to bring output back in a different way. Both queued chunks are then
// stopped and resolve successfully, and a second report follows: AudioStillStopped when the state
// stays stopped, or the name of the rejected or thrown error.
TEST_F(ReplyPlayerTest, OutputThatStaysStoppedIsCut) {
  struct Case {
    FakeAudioContext::Resume answer;
    std::vector<Reported> reports;
  };
  for (const auto& c : std::vector<Case>{
           {FakeAudioContext::Resume::kStaysStopped,
            {{"AudioSuspended", "audio_stopped"}, {"AudioStillStopped", "audio_stopped"}}},
           {FakeAudioContext::Resume::kRejects,
            {{"AudioSuspended", "audio_stopped"}, {"InvalidStateError", "audio_stopped"}}},
           {FakeAudioContext::Resume::kThrows,
            {{"AudioSuspended", "audio_stopped"}, {"InvalidStateError", "audio_stopped"}}},
       }) {
    // A fresh context per case resets the resume count and source list. The local player keeps
    // each case's episode state apart, and player_ is left unused here.
    context_ = std::make_shared<FakeAudioContext>();
    reports_.clear();
    ReplyPlayer player(ReplyPlayer::Ports{[this] { return context_; },
                                          [this](const base::Error& error, std::string_view code) {
                                            reports_.push_back({error.name(), std::string(code)});
                                          }});
    context_->stateName = "suspended";
    context_->resumeAnswer = c.answer;
    auto first = player.play(silence(2400), 24000);
    auto second = player.play(silence(2400), 24000);  // queued behind, before the answer
    loop_.settle();
    EXPECT_TRUE(first.settled() && first.ok());
    EXPECT_TRUE(second.settled() && second.ok());
    EXPECT_TRUE(context_->sources[0]->stopped && context_->sources[1]->stopped);
    EXPECT_EQ(reports_, c.reports);

    // The same episode goes on: another try is made but not reported again.
    auto third = player.play(silence(2400), 24000);
    loop_.settle();
    EXPECT_TRUE(third.settled());
    EXPECT_EQ(reports_.size(), 2u);
    EXPECT_EQ(context_->resumes, 2);

    // stop ends the episode.
    player.stop();
    player.play(silence(2400), 24000);
    loop_.settle();
    EXPECT_EQ(reports_.size(), 4u);
  }
}

// level answers 0 without creating a context. After the first play, the output has an analyser
// window of 1024 samples.
TEST_F(ReplyPlayerTest, LevelIsZeroWithoutAContextThenReadsTheNewestOutput) {
  EXPECT_EQ(player_.level(), 0);
  EXPECT_EQ(contextsMade_, 0);
  player_.play(silence(10), 24000);
  EXPECT_EQ(contextsMade_, 1);
  ASSERT_NE(context_->output, nullptr);
  EXPECT_EQ(context_->output->window, 1024u);
  EXPECT_EQ(player_.level(), 0);
  auto& heard = context_->output->heard;
  heard.assign(5000, 1.0f);
  // Only the newest 1024 samples count: 5000 samples of 1.0 followed by 1024 of -0.25 give a level
  // of 0.25, the magnitude of the latest window.
  heard.insert(heard.end(), 1024, -0.25f);
  EXPECT_NEAR(player_.level(), 0.25, 1e-9);
  // A second play reuses the context already made.
  player_.play(silence(10), 24000);
  EXPECT_EQ(contextsMade_, 1);
}

}  // namespace
}  // namespace tomlet::voice
