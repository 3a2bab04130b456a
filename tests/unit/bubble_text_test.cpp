/*
 * Tests BubbleText, which turns TalkView updates and nudge lines into the text of one bubble and
 * tells its show callback only when that text changes. The pieces of a reply are joined with
 * spaces. A problem replaces the reply and stays until something else replaces it. Once the talk
 * is idle with a reply, the reply fades through the after timer 4000 ms later. The nudge line
 * shows whenever there is no talk text. The fixture logs each show with the virtual time.
 */
#include "companion/bubble_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::companion {
namespace {

using voice::TalkState;
using voice::TalkView;
using Shown = std::vector<std::string>;

TalkView viewOf(TalkState state, std::vector<std::string> reply = {},
                std::optional<std::string> problem = std::nullopt) {
  TalkView view;
  view.state = state;
  view.reply = std::move(reply);
  view.problem = std::move(problem);
  return view;
}

class BubbleTextTest : public ::testing::Test {
 protected:
  // What `show` received since the last call, with the time; "-" for none.
  Shown shown() {
    Shown list;
    // Swapping empties the log, so each check covers only what came since the last one.
    list.swap(shown_);
    return list;
  }

  base::VirtualLoop loop_;
  Shown shown_;
  // Declared after loop_ and shown_, which its ports capture.
  BubbleText bubble_{{
      .after = loop_.ports().after,
      .show =
          [this](const std::optional<std::string>& text) {
            shown_.push_back(std::to_string(loop_.now()) + " " + text.value_or("-"));
          },
  }};
};

TEST_F(BubbleTextTest, AReplyGrowsThenFadesFourSecondsAfterTheTurnEnds) {
  bubble_.update(viewOf(TalkState::listening));
  bubble_.update(viewOf(TalkState::thinking, {"Salut !"}));
  loop_.advance(1000);
  bubble_.update(viewOf(TalkState::talking, {"Salut !", "Ça va ?", "Bien."}));
  loop_.advance(1000);
  bubble_.update(viewOf(TalkState::idle, {"Salut !", "Ça va ?", "Bien."}));
  loop_.advance(3999);
  // Listening shows nothing; thinking shows at 0 and talking at 1000. Idle at 2000 starts the
  // fade, so at 5999 it has not yet fired.
  EXPECT_EQ(shown(), (Shown{"0 Salut !", "1000 Salut ! Ça va ? Bien."}));
  loop_.advance(1);
  // The fade fires at 2000 + 4000 = 6000 and leaves nothing shown.
  EXPECT_EQ(shown(), (Shown{"6000 -"}));
  EXPECT_EQ(bubble_.shown(), std::nullopt);
}

TEST_F(BubbleTextTest, ANewUpdateWithinTheFourSecondsCancelsTheFade) {
  bubble_.update(viewOf(TalkState::idle, {"Salut !"}));
  loop_.advance(3000);
  bubble_.update(viewOf(TalkState::idle, {"Salut !"}, "No connection."));
  loop_.advance(10000);
  // A problem stays until something replaces it.
  EXPECT_EQ(shown(), (Shown{"0 Salut !", "3000 No connection."}));
  bubble_.update(viewOf(TalkState::listening));
  EXPECT_EQ(shown(), (Shown{"13000 -"}));
  // A listening view without text clears the problem and leaves no timer.
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(BubbleTextTest, AProblemWinsOverTheReply) {
  bubble_.update(viewOf(TalkState::idle, {"Salut !"}, "The reply could not be played."));
  EXPECT_EQ(shown(), (Shown{"0 The reply could not be played."}));
  // A problem starts no fade timer.
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(BubbleTextTest, TalkTextWinsOverTheNudgeLineWhichShowsAgainAfterTheFade) {
  bubble_.nudge("Shall we talk?");
  bubble_.update(viewOf(TalkState::idle, {"Salut !"}));
  bubble_.nudge("Another line?");
  loop_.advance(4000);
  // The second nudge stays hidden under the reply and shows when the reply fades at 4000.
  EXPECT_EQ(shown(), (Shown{"0 Shall we talk?", "0 Salut !", "4000 Another line?"}));
  bubble_.nudge(std::nullopt);
  EXPECT_EQ(shown(), (Shown{"4000 -"}));
}

TEST_F(BubbleTextTest, ShowIsToldOnlyOfChanges) {
  bubble_.update(viewOf(TalkState::talking, {"Salut !"}));
  bubble_.update(viewOf(TalkState::talking, {"Salut !"}));
  bubble_.nudge("Shall we talk?");  // hidden under the reply
  bubble_.clear();
  bubble_.clear();
  bubble_.update(viewOf(TalkState::listening));  // no talk text: the line stays
  bubble_.nudge("Shall we talk?");
  // The first clear uncovers the nudge. The repeated update, the second clear, the listening view
  // and the same nudge again change nothing and cause no call.
  EXPECT_EQ(shown(), (Shown{"0 Salut !", "0 Shall we talk?"}));
}

TEST_F(BubbleTextTest, ClearCancelsTheFade) {
  bubble_.update(viewOf(TalkState::idle, {"Salut !"}));
  bubble_.clear();
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  // With no nudge set, clear shows nothing and drops the pending fade.
  EXPECT_EQ(shown(), (Shown{"0 Salut !", "0 -"}));
}

TEST_F(BubbleTextTest, AnUpdateFromWithinShowIsNotUndoneByTheOuterOne) {
  base::VirtualLoop loop;
  Shown seen;
  std::unique_ptr<BubbleText> bubble;
  bubble = std::make_unique<BubbleText>(BubbleText::Ports{
      .after = loop.ports().after,
      .show =
          [&](const std::optional<std::string>& text) {
            seen.push_back(text.value_or("-"));
            // Re-enters update from inside show; the outer update must not then show its older
            // text over "Bonjour".
            if (text == "Salut !") bubble->update(viewOf(TalkState::thinking, {"Bonjour"}));
          },
  });
  bubble->update(viewOf(TalkState::idle, {"Salut !"}));
  loop.advance(5000);
  EXPECT_EQ(seen, (Shown{"Salut !", "Bonjour"}));
}

}  // namespace
}  // namespace tomlet::companion
