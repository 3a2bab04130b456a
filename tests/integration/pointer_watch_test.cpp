// The pointer watch against a real X server: xdotool moves the pointer, and
// the test window stands where the pet window would.
#include "shell/pointer_watch.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QWidget>
#include <chrono>
#include <memory>
#include <vector>

#include "shell/native_commands.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

// The test window's place and size in screen pixels; positions are sent relative to its top-left
// corner, so the pointer at (kLeft + 20, kTop + 30) is sent as [20.0,30.0].
constexpr int kLeft = 300;
constexpr int kTop = 200;
constexpr int kWidth = 220;
constexpr int kHeight = 170;

// One payload sent through the commands' port, with the moment it arrived, so the pacing between
// sends can be measured.
struct Sent {
  std::chrono::steady_clock::time_point at;
  std::string payload;
};

class PointerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    pet_ = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::Tool);
    pet_->setGeometry(kLeft, kTop, kWidth, kHeight);
    pet_->show();
    // show() returns before the window is mapped and placed, so this waits until it is visible at
    // kLeft.
    ASSERT_TRUE(support::waitUntil([&] { return pet_->isVisible() && pet_->pos().x() == kLeft; }));
    QWidget* window = pet_.get();
    // The first port yields the pet window, or null once a test clears hasPet_; the second records
    // every payload with its arrival time.
    commands_ = std::make_unique<NativeCommands>(
        NativeCommands::Ports{[this, window]() -> QWidget* { return hasPet_ ? window : nullptr; },
                              [this](const std::string& payload) {
                                sent_.push_back({std::chrono::steady_clock::now(), payload});
                              }});
  }
  void TearDown() override {
    // Turns the watch off after each test so none outlives the window; skipped when SetUp skipped
    // before commands_ existed.
    if (commands_) watch(false);
  }

  // Passes "on" as raw JSON so tests can also send wrong types, and waits for the answer to
  // settle.
  base::Promise<nlohmann::json> watch(nlohmann::json on) {
    auto answer = commands_->invoke("watch_pointer", {{"on", on}});
    EXPECT_TRUE(support::waitFor(answer));
    return answer;
  }
  void start() {
    auto answer = watch(true);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }
  // Warps next to the place, then moves one pixel as a device would: a warp
  // alone is no motion of the pointer device and the watch does not see it.
  static void moveTo(int x, int y) {
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", QString::number(x - 1), QString::number(y),
                                            "mousemove_relative", "--", "1", "0"}),
              0);
  }
  // Waits for the payload `expected` to be the last one sent.
  bool lastIs(const std::string& expected) {
    return support::waitUntil([&] { return !sent_.empty() && sent_.back().payload == expected; });
  }

  std::unique_ptr<QWidget> pet_;
  bool hasPet_ = true;
  std::vector<Sent> sent_;
  std::unique_ptr<NativeCommands> commands_;
};

TEST_F(PointerWatchTest, StartingTellsWhereThePointerIs) {
  moveTo(10, 10);
  ASSERT_NO_FATAL_FAILURE(start());
  // Starting sends one payload at once: null while the pointer is outside the window, a relative
  // point while inside.
  ASSERT_EQ(sent_.size(), 1u) << "the forced move is sent at once";
  EXPECT_EQ(sent_[0].payload, "null");
  watch(false);

  moveTo(kLeft + 20, kTop + 30);
  sent_.clear();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].payload, "[20.0,30.0]");
}

TEST_F(PointerWatchTest, LeavingSendsOneNullAndComingBackAPoint) {
  moveTo(kLeft + 5, kTop + 5);
  ASSERT_NO_FATAL_FAILURE(start());
  moveTo(kLeft + 6, kTop + 7);
  ASSERT_TRUE(lastIs("[6.0,7.0]"));
  // kLeft + kWidth is the first column past the window (300 + 220 = 520), so the area is
  // half-open: 300 is inside, 520 outside.
  moveTo(kLeft + kWidth, kTop + 7);
  ASSERT_TRUE(lastIs("null")) << "the right edge is outside";
  const auto sentBefore = sent_.size();
  // Three moves outside the window; after the first null, no further payload is expected for them.
  for (int x : {50, 60, 70}) moveTo(x, 40);
  support::runFor(100);
  EXPECT_EQ(sent_.size(), sentBefore) << "nothing while the pointer stays outside";
  moveTo(kLeft, kTop);
  EXPECT_TRUE(lastIs("[0.0,0.0]")) << "the top-left corner is inside";
}

TEST_F(PointerWatchTest, ABurstIsPacedAndEndsOnTheNewestPosition) {
  moveTo(kLeft + 1, kTop + 1);
  ASSERT_NO_FATAL_FAILURE(start());
  QStringList burst;
  // 39 relative moves of (1, 1) from (kLeft + 1, kTop + 1) end at offset (40, 40), which must be
  // the last payload sent.
  for (int i = 2; i <= 40; ++i)
    burst << "mousemove_relative"
          << "--"
          << "1"
          << "1";
  ASSERT_EQ(QProcess::execute("xdotool", burst), 0);
  ASSERT_TRUE(lastIs("[40.0,40.0]"));
  support::runFor(100);
  EXPECT_EQ(sent_.back().payload, "[40.0,40.0]");
  // Every gap between consecutive sends must be at least 15.5 ms, however fast xdotool moved the
  // pointer.
  for (std::size_t i = 1; i < sent_.size(); ++i) {
    // The pacer's own clock keeps 16 ms; ours reads a moment after each send.
    EXPECT_GE(sent_[i].at - sent_[i - 1].at, std::chrono::microseconds(15'500)) << i;
  }
}

TEST_F(PointerWatchTest, OnTwiceKeepsOneWatchAndOffStopsEverything) {
  moveTo(kLeft + 5, kTop + 5);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(sent_.size(), 1u) << "a second start sends nothing";
  // A position left pending when the watch stops is never sent.
  moveTo(kLeft + 8, kTop + 8);
  moveTo(kLeft + 9, kTop + 9);
  ASSERT_TRUE(watch(false).ok());
  // Stopping a watch that is already off still answers ok.
  ASSERT_TRUE(watch(false).ok());
  EXPECT_FALSE(commands_->watchingPointer());
  const auto sentBefore = sent_.size();
  moveTo(kLeft + 30, kTop + 30);
  support::runFor(100);
  EXPECT_EQ(sent_.size(), sentBefore);
}

// A missing key, a wrong type and a missing window are each refused, and none of them starts the
// watch or sends a payload.
TEST_F(PointerWatchTest, RefusalsLeaveTheWatchOff) {
  auto missing = commands_->invoke("watch_pointer", nlohmann::json::object());
  ASSERT_TRUE(support::waitFor(missing));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "invalid args `on` for command `watch_pointer`: missing required key on");
  auto wrongType = watch(1);
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().message(),
            "invalid args `on` for command `watch_pointer`: invalid type: number, expected a "
            "boolean");

  // With hasPet_ false the window port yields null, so starting is refused with "no pet window".
  hasPet_ = false;
  auto noPet = watch(true);
  ASSERT_FALSE(noPet.ok());
  EXPECT_FALSE(noPet.error().isObject());
  EXPECT_EQ(noPet.error().message(), "no pet window");
  EXPECT_FALSE(commands_->watchingPointer());
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace tomlet::shell
