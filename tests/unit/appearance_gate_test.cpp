/*
 * Tests AppearanceGate against ports that only append their names to a log, under a virtual loop
 * whose settle() runs pending work, so each test can pin the exact order of greet, leave, hide,
 * signOut and announce calls. Asynchronous ports hand back promises the test holds, so a test can
 * leave a check or a hide pending and see what the gate does while it waits. The realm fails the
 * test on any unhandled rejection, so every rejected promise needs a watcher. The table test at
 * the end runs appearanceCheck through eight combinations of sign-in, me result, pair, entitlement
 * and setup.
 */
#include "companion/appearance_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/virtual_loop.h"

namespace tomlet::companion {
namespace {

using base::Promise;
using Log = std::vector<std::string>;

// Marks a promise as looked after, for a test that reads its outcome later.
template <class T>
Promise<T> watched(Promise<T> promise) {
  // The empty handler counts as handling, so a rejection read later never reaches the realm's
  // onUnhandled.
  promise.onSettled([](const Promise<T>&) {});
  return promise;
}

class AppearanceGateTest : public ::testing::Test {
 protected:
  AppearanceGateTest() {
    // Any rejection that nobody handles fails the current test, with its name and message.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // Every port logs its name; the asynchronous ones answer what the test put
  // in place, or at once.
  AppearanceGate& gate() {
    // Built on first use, so a test can set mayAppear_, hide_ and the others beforehand; resetting
    // gate_ rebuilds it with the values current at that time.
    if (!gate_) {
      auto step = [this](std::string name) { return [this, name] { log_.push_back(name); }; };
      gate_ = std::make_unique<AppearanceGate>(AppearanceGatePorts{
          .mayAppear = [this] { return mayAppear_; },
          .signOut =
              [this] {
                log_.push_back("signOut");
                if (signOutFails_) return Promise<void>::rejected(base::namedError("NetworkError"));
                return Promise<void>::resolved();
              },
          .call = step("call"),
          .hide =
              [this] {
                // The "(here)" suffix would show the gate still reporting isHere during hide;
                // every expected log has plain "hide", which pins that the gate has left before it
                // hides.
                log_.push_back(std::string("hide") + (gate_->isHere() ? " (here)" : ""));
                // Returns the promise as it stands now, so a test that sets a pending hide_ keeps
                // the leave waiting until the test settles it.
                return hide_;
              },
          .talkedEnough =
              [this] {
                log_.push_back("talkedEnough");
                return talkedEnough_;
              },
          .sayTalkedEnough = step("sayTalkedEnough"),
          .announceSignedOut =
              [this] {
                log_.push_back("announceSignedOut");
                return Promise<void>::resolved();
              },
          .turn = {.greet = step("greet"),
                   .leave = step("leave"),
                   .keyDown = step("keyDown"),
                   .keyUp = step("keyUp"),
                   .click = step("click")},
      });
    }
    return *gate_;
  }

  // Returns the log so far and empties it, so each check sees only the calls made since the
  // previous one.
  Log log() { return std::exchange(log_, {}); }

  void enter() {
    gate().signedIn();
    // Drops the greet from the log, so later checks see only what follows entry.
    log();
  }

  // realm_ is declared before scope_, so scope_ is built from an already constructed realm.
  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  Promise<bool> mayAppear_ = Promise<bool>::resolved(true);
  bool signOutFails_ = false;
  Promise<void> hide_ = Promise<void>::resolved();
  Promise<bool> talkedEnough_ = Promise<bool>::resolved(false);
  std::unique_ptr<AppearanceGate> gate_;
  Log log_;
};

TEST_F(AppearanceGateTest, StartGreetsOnlyWhenTheCheckPasses) {
  mayAppear_ = Promise<bool>::resolved(false);
  auto started = gate().start();
  loop_.settle();
  EXPECT_TRUE(started.ok());
  EXPECT_FALSE(gate().isHere());
  EXPECT_TRUE(log().empty());

  // A later sign-in in the main window brings the gate here.
  gate().signedIn();
  EXPECT_TRUE(gate().isHere());
  EXPECT_EQ(log(), (Log{"greet"}));

  gate_.reset();
  mayAppear_ = Promise<bool>::resolved(true);
  started = gate().start();
  loop_.settle();
  EXPECT_TRUE(gate().isHere());
  EXPECT_EQ(log(), (Log{"greet"}));
}

TEST_F(AppearanceGateTest, ACheckOutlivedByASignOutOrSignInNeededDoesNotGreet) {
  for (const bool signOut : {true, false}) {
    gate_.reset();
    // A default promise stays pending, so the check is still open when the sign-out or
    // sign-in-needed arrives.
    mayAppear_ = Promise<bool>();
    auto started = gate().start();
    auto away = signOut ? gate().signOut() : gate().signInNeeded();
    loop_.settle();
    // The check passes only after the gate was sent away; the expectations below show that it then
    // neither greets nor logs.
    mayAppear_.resolve(true);
    loop_.settle();
    EXPECT_TRUE(started.ok());
    EXPECT_FALSE(gate().isHere()) << signOut;
    EXPECT_TRUE(log().empty()) << signOut;
    // A sign-in afterwards brings the pet as usual.
    gate().signedIn();
    EXPECT_EQ(log(), (Log{"greet"}));
  }
}

TEST_F(AppearanceGateTest, AFailedCheckFailsTheStart) {
  mayAppear_ = watched(Promise<bool>::rejected(base::namedError("AuthBroken")));
  auto started = watched(gate().start());
  loop_.settle();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().name(), "AuthBroken");
  EXPECT_FALSE(gate().isHere());
  EXPECT_TRUE(log().empty());
}

TEST_F(AppearanceGateTest, EachEntryGreetsOnce) {
  gate().signedIn();
  gate().signedIn();
  EXPECT_EQ(log(), (Log{"greet"}));
  auto leaving = gate().signInNeeded();
  loop_.settle();
  EXPECT_TRUE(leaving.ok());
  EXPECT_EQ(log(), (Log{"leave", "hide"}));
  gate().signedIn();
  EXPECT_EQ(log(), (Log{"greet"}));
}

TEST_F(AppearanceGateTest, SignInNeededCompletesWithTheHideAndIgnoresItsFailure) {
  enter();
  hide_ = Promise<void>();
  auto leaving = gate().signInNeeded();
  loop_.settle();
  EXPECT_FALSE(gate().isHere());
  // The leave has already happened, but the returned promise waits for the hide.
  EXPECT_FALSE(leaving.settled());
  hide_.reject(base::namedError("LeaveFailed"));
  loop_.settle();
  EXPECT_TRUE(leaving.ok());

  // Not here: nothing happens.
  leaving = gate().signInNeeded();
  loop_.settle();
  EXPECT_TRUE(leaving.ok());
  EXPECT_EQ(log(), (Log{"leave", "hide"}));
}

TEST_F(AppearanceGateTest, SignOutLeavesThenSignsOutThenAnnouncesWhateverFails) {
  enter();
  hide_ = Promise<void>();
  signOutFails_ = true;
  auto out = gate().signOut();
  loop_.settle();
  // The gate has left before it waits: the talk key is dropped meanwhile.
  gate().keyDown();
  gate().call();
  EXPECT_EQ(log(), (Log{"leave", "hide"}));
  hide_.reject(base::namedError("LeaveFailed"));
  loop_.settle();
  EXPECT_TRUE(out.ok());
  // signOut runs only after the hide settles, and announceSignedOut follows even though signOut
  // rejected; out is still ok.
  EXPECT_EQ(log(), (Log{"signOut", "announceSignedOut"}));
}

TEST_F(AppearanceGateTest, SignOutWhileNotHereDoesNothingAtAll) {
  auto out = gate().signOut();
  loop_.settle();
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(log().empty());
}

TEST_F(AppearanceGateTest, CallOnlyWhileHereAndTheDaysEndOnlyWhileStillHere) {
  gate().call();
  loop_.settle();
  EXPECT_TRUE(log().empty());  // no usage event, no service call

  enter();
  gate().call();
  loop_.settle();
  // Each call while here asks talkedEnough; a false answer ends there.
  EXPECT_EQ(log(), (Log{"call", "talkedEnough"}));

  talkedEnough_ = Promise<bool>::resolved(true);
  gate().call();
  loop_.settle();
  EXPECT_EQ(log(), (Log{"call", "talkedEnough", "sayTalkedEnough"}));

  talkedEnough_ = Promise<bool>();
  gate().call();
  auto leaving = gate().signInNeeded();
  // talkedEnough answers true only after the gate was sent away, so sayTalkedEnough is not logged.
  talkedEnough_.resolve(true);
  loop_.settle();
  EXPECT_EQ(log(), (Log{"call", "talkedEnough", "leave", "hide"}));
}

TEST_F(AppearanceGateTest, TheTalkKeyAndButtonPassOnlyWhileHere) {
  gate().keyDown();
  gate().keyUp();
  gate().click();
  EXPECT_TRUE(log().empty());
  enter();
  gate().keyDown();
  gate().keyUp();
  gate().click();
  EXPECT_EQ(log(), (Log{"keyDown", "keyUp", "click"}));
}

// --- appearanceCheck

enum class SignIn { yes, no, offline, broken };

// One row of the table; meCalls is how often me should be asked, which is zero unless the sign-in
// answer is yes.
struct CheckCase {
  const char* name;
  SignIn signIn;
  bool meOk;
  bool pair;
  bool entitled;
  bool setUp;
  std::optional<bool> answer;  // none: the check fails
  int meCalls;
};

// Only the first row answers true. An Offline rejection of isSignedIn reads as not signed in,
// while any other rejection fails the check; a failed me result gives false rather than an error.
TEST(AppearanceCheckTest, ReadyOnlyWhenSignedInWithAPairEntitledAndSetUp) {
  auto realm = std::make_shared<base::Realm>();
  realm->onUnhandled = [](const base::Error& error) {
    ADD_FAILURE() << "unhandled " << error.name();
  };
  base::RealmScope scope(realm);
  base::VirtualLoop loop;
  const std::vector<CheckCase> cases = {
      {"ready", SignIn::yes, true, true, true, true, true, 1},
      {"not signed in", SignIn::no, true, true, true, true, false, 0},
      {"auth offline", SignIn::offline, true, true, true, true, false, 0},
      {"auth broken", SignIn::broken, true, true, true, true, std::nullopt, 0},
      {"me failed", SignIn::yes, false, true, true, true, false, 1},
      {"no pair", SignIn::yes, true, false, true, true, false, 1},
      {"not entitled", SignIn::yes, true, true, false, true, false, 1},
      {"not set up", SignIn::yes, true, true, true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int meCalls = 0;
    // Watched, since the broken row rejects and its outcome is read only after settle.
    auto checking = watched(appearanceCheck({
        .isSignedIn =
            [&] {
              switch (c.signIn) {
                case SignIn::yes:
                  return Promise<bool>::resolved(true);
                case SignIn::no:
                  return Promise<bool>::resolved(false);
                case SignIn::offline:
                  return Promise<bool>::rejected(base::namedError("Offline"));
                case SignIn::broken:
                  // Broken falls out of the switch to the rejection below.
                  break;
              }
              return Promise<bool>::rejected(base::namedError("Broken"));
            },
        .isOffline = [](const base::Error& error) { return error.name() == "Offline"; },
        .me =
            [&] {
              ++meCalls;
              voice::Me me;
              me.entitled = c.entitled;
              // Without a pair the Me has none set; the "no pair" row expects false.
              if (c.pair) me.pair = "fr-en";
              return Promise<voice::ApiResult<voice::Me>>::resolved(
                  c.meOk ? voice::ApiResult<voice::Me>::success(me)
                         : voice::ApiResult<voice::Me>::failed({"unreachable", "offline"}));
            },
        .isSetUp = [&] { return c.setUp; },
    }));
    loop.settle();
    ASSERT_TRUE(checking.settled());
    if (c.answer) {
      ASSERT_TRUE(checking.ok());
      EXPECT_EQ(checking.value(), *c.answer);
    } else {
      ASSERT_FALSE(checking.ok());
      EXPECT_EQ(checking.error().name(), "Broken");
    }
    EXPECT_EQ(meCalls, c.meCalls);
  }
}

}  // namespace
}  // namespace tomlet::companion
