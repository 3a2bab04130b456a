/*
 * Tests account onboarding: stepFor routing, OnboardingFlow through email-code and provider
 * sign-in, loading failures, the subscription watch, the microphone setup, and
 * MainWindowAnnouncer. The fixture builds the flow on first use from fake ports that log each
 * outbound call in calls_ and each shown screen in screens_. Service answers come from deques, so
 * a test queues them in the order the flow will ask. Retries, polls and try limits run on the
 * virtual loop, which tests move with advance() or settle().
 */
#include "account/onboarding_flow.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "account/main_window_announcer.h"
#include "account/setup_mark.h"
#include "account/step_for.h"
#include "base/virtual_loop.h"
#include "support/memory_store.h"

namespace tomlet::account {
namespace {

using base::Promise;
using voice::ApiResult;
using voice::Failure;
using voice::Me;

using fakes::MemoryStore;

// Stop resolves at once and counts its calls, so tests can check that a microphone was closed
// exactly once.
class FakeRecording : public voice::Recording {
 public:
  double level() override { return 0.5; }
  // SetupTest expects flow().level() to read 0.25 while listening, this value rather than level's
  // 0.5.
  double levelNow() override { return 0.25; }
  Promise<voice::AudioBlob> stop() override {
    ++stops;
    return Promise<voice::AudioBlob>::resolved({"x", "audio/webm;codecs=opus"});
  }
  int stops = 0;
};

class FakeRecorder : public voice::RecorderPort {
 public:
  // Each start makes and keeps a recording, even one that reports a problem, so recordings and
  // pending share indexes.
  Promise<voice::RecorderStart> start() override {
    Promise<voice::RecorderStart> started;
    auto recording = std::make_shared<FakeRecording>();
    recordings.push_back(recording);
    // With a problem set, the start resolves with no recording and the problem text; with atOnce
    // false, it stays open until answer().
    if (problem.empty() && atOnce) started.resolve({recording, {}});
    if (!problem.empty()) started.resolve({nullptr, problem});
    pending.push_back(started);
    return started;
  }
  // Lets a test release the key or click again before the recorder has started.
  void answer(std::size_t i) { pending.at(i).resolve({recordings.at(i), {}}); }
  std::vector<std::shared_ptr<FakeRecording>> recordings;
  std::vector<Promise<voice::RecorderStart>> pending;
  std::string problem;
  bool atOnce = true;
};

// entitled and pair decide the step, as StepForTest shows; the learner id is fixed.
Me me(bool entitled, std::optional<std::string> pair, bool firstContact = false) {
  Me record;
  record.learnerId = "l-1";
  record.firstContact = firstContact;
  record.entitled = entitled;
  record.pair = std::move(pair);
  return record;
}

const Failure kUnreachable{"unreachable", "The service cannot be reached."};
const Failure kUnauthorized{"unauthorized", "Please sign in again."};
const voice::LanguagePairs kPairs{{{"fr-en", "English", "French"}}};

// Logs the call, then serves the next queued answer. An empty queue gives a promise that never
// settles, so an unplanned call leaves its operation open and run's ASSERT fails.
template <class T>
Promise<T> next(std::deque<T>& answers, std::vector<std::string>& calls, std::string call) {
  calls.push_back(std::move(call));
  if (answers.empty()) return Promise<T>();  // never answers
  T value = std::move(answers.front());
  answers.pop_front();
  return Promise<T>::resolved(std::move(value));
}

class OnboardingFlowTest : public ::testing::Test {
 protected:
  OnboardingFlowTest() {
    // Any rejection nobody handles in this realm fails the test.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // Built on first use so a test can set signedIn_, mes_ or openAtLogin_ before the flow exists;
  // later calls return the same flow.
  OnboardingFlow& flow() {
    if (flow_) return *flow_;
    // The mark keeps the set-up state in store_, which tests read under "set-up".
    auto mark = std::make_shared<SetupMark>(store_);
    OnboardingPorts ports;
    ports.auth = AuthPort{
        .isSignedIn =
            [this] {
              calls_.push_back("isSignedIn");
              // A cleared signedIn_ makes the check reject with NetworkError, standing for an
              // unreachable auth service.
              return signedIn_ ? Promise<bool>::resolved(*signedIn_)
                               : Promise<bool>::rejected(base::namedError("NetworkError"));
            },
        .sendCode = [this](std::string email) { return next(problems_, calls_, "send " + email); },
        .verifyCode =
            [this](std::string email, std::string code) {
              // sendCode, verifyCode and finishWith share problems_, where a nullopt entry means
              // the step succeeded.
              return next(problems_, calls_, "verify " + email + " " + code);
            },
        .startWith =
            [this](Provider provider) {
              calls_.push_back("start " + std::string(nameOf(provider)));
              return Promise<std::string>::resolved("https://auth/" +
                                                    std::string(nameOf(provider)));
            },
        .finishWith =
            [this](std::string code) { return next(problems_, calls_, "finish " + code); },
        .signOut =
            [this] {
              calls_.push_back("signOut");
              return Promise<void>::resolved();
            },
    };
    // me and choosePair share mes_, so answers must be queued in call order.
    ports.api = ApiPort{
        .me = [this] { return next(mes_, calls_, "me"); },
        .languages = [this] { return next(pairs_, calls_, "languages"); },
        .choosePair = [this](std::string pair) { return next(mes_, calls_, "choose " + pair); },
    };
    ports.show = [this](const OnboardingScreen& screen) { screens_.push_back(screen); };
    ports.after = loop_.ports().after;
    // openAtLogin_ stays empty unless a test sets one.
    ports.setup = SetupPorts{recorder_, [mark] { return mark->isSetUp(); },
                             [mark] { mark->markSetUp(); }, openAtLogin_};
    ports.shell = FlowShellPorts{
        .openInBrowser =
            [this](std::string url) {
              calls_.push_back("open " + url);
              return browserWorks_ ? Promise<void>::resolved()
                                   : Promise<void>::rejected(base::namedError("OpenFailed"));
            },
        .signedInWith =
            [this](SignInMethod method) {
              calls_.push_back("signedInWith " + std::string(nameOf(method)));
              return Promise<void>::resolved();
            },
        .signingInAgain =
            [this] {
              calls_.push_back("signingInAgain");
              // signingInAgain always rejects, so its failure shows up only in reports_.
              return Promise<void>::rejected(base::namedError("EmitFailed"));
            },
        .cameBack =
            [this] {
              calls_.push_back("cameBack");
              return Promise<void>::resolved();
            },
    };
    ports.strings = &i18n::english();
    ports.report = [this](const base::Error& error, std::string_view code) {
      // Each report is logged as "<error name>/<code>".
      reports_.push_back(error.name() + "/" + std::string(code));
    };
    ports.subscribe = [this] {
      calls_.push_back("billing");
      return Promise<std::optional<Failure>>::resolved(std::nullopt);
    };
    flow_ = std::make_unique<OnboardingFlow>(std::move(ports));
    return *flow_;
  }

  const OnboardingScreen& screen() const { return screens_.back(); }
  // Both read the latest screen, so they need at least one screen to have been shown.
  Step step() const { return screens_.back().step; }
  void run(Promise<void> operation) {
    // Runs every pending callback without moving time, then requires the operation to have
    // finished; the ASSERT returns only from run.
    loop_.settle();
    ASSERT_TRUE(operation.settled());
  }
  // Signed in, at the code-less email screen.
  void atEmail() {
    // No stored sign-in, so start lands on the email screen; calls_ is cleared so tests see only
    // their own calls.
    signedIn_ = false;
    run(flow().start());
    ASSERT_EQ(step(), Step::email);
    calls_.clear();
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  // Declared after realm_ so the scope receives a built realm for the fixture's lifetime.
  base::RealmScope inRealm_{realm_};
  base::VirtualLoop loop_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::function<Promise<void>()> openAtLogin_;
  std::optional<bool> signedIn_ = true;
  bool browserWorks_ = true;
  std::deque<std::optional<SignInProblem>> problems_;
  std::deque<ApiResult<Me>> mes_;
  std::deque<ApiResult<voice::LanguagePairs>> pairs_;
  std::vector<std::string> calls_;
  std::vector<OnboardingScreen> screens_;
  std::vector<std::string> reports_;
  // Declared last, so the flow is destroyed before the members its port lambdas use.
  std::unique_ptr<OnboardingFlow> flow_;
};

TEST(StepForTest, PairFirstThenSubscriptionThenSetUp) {
  // Checks run in order: a missing pair wins even for an entitled learner, then entitlement, then
  // the set-up mark.
  EXPECT_EQ(stepFor(me(true, std::nullopt), true), Step::languages);
  EXPECT_EQ(stepFor(me(false, "fr-en"), true), Step::subscribe);
  EXPECT_EQ(stepFor(me(true, "fr-en"), false), Step::setup);
  EXPECT_EQ(stepFor(me(true, "fr-en"), true), Step::signedIn);
}

TEST_F(OnboardingFlowTest, StartRoutesAStoredSignInByTheRecord) {
  mes_ = {ApiResult<Me>::success(me(false, "fr-en", true))};
  run(flow().start());
  // A stored sign-in is checked, then the record is loaded; the loading screen comes first.
  EXPECT_EQ(calls_, (std::vector<std::string>{"isSignedIn", "me"}));
  ASSERT_EQ(screens_.size(), 2u);
  EXPECT_EQ(screens_[0].step, Step::loading);
  EXPECT_EQ(step(), Step::subscribe);
  EXPECT_TRUE(screen().back);
}

TEST_F(OnboardingFlowTest, WithoutNetworkAStoredSignInFailsAndRetriesEvery15Seconds) {
  signedIn_.reset();  // the auth service is unreachable
  mes_ = {ApiResult<Me>::failed(kUnreachable), ApiResult<Me>::failed(kUnreachable),
          ApiResult<Me>::success(me(true, std::nullopt))};
  pairs_ = {ApiResult<voice::LanguagePairs>::success(kPairs)};
  run(flow().start());
  // A rejected sign-in check still leads to loading the record, whose first answer fails.
  EXPECT_EQ(step(), Step::apiFailed);
  EXPECT_EQ(screen().failure, kUnreachable);
  loop_.advance(kFailureRetryMs - 1);
  EXPECT_EQ(step(), Step::apiFailed);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "me"), 1);
  loop_.advance(1);
  // The retry fires exactly kFailureRetryMs after the failure, and the second answer fails too.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "me"), 2);
  // Back online: loads at once; a learner without a pair goes to the languages.
  run(flow().online());
  EXPECT_EQ(step(), Step::languages);
  EXPECT_EQ(screen().pairs, kPairs.pairs);
  // Leaving the failure screen stopped its retry.
  loop_.advance(kFailureRetryMs * 2);
  // online() loaded the third answer at once, and leaving the failure screen cancelled the retry,
  // so no fourth load comes.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "me"), 3);
}

TEST_F(OnboardingFlowTest, AnAddressIsTrimmedAndLoweredAndOneWithoutAtIsNeverSent) {
  atEmail();
  run(flow().submitEmail("  ada.example.com "));
  EXPECT_EQ(screen().problem, SignInProblem::bad_email);
  // Surrounding spaces are trimmed first; an address without "@" is refused before any call.
  EXPECT_TRUE(calls_.empty());

  problems_ = {std::nullopt};
  run(flow().submitEmail(" \tAda@Example.COM\n"));
  EXPECT_EQ(calls_, std::vector<std::string>{"send ada@example.com"});
  // The busy screen just before the code screen shows the send was awaited.
  EXPECT_EQ(screens_[screens_.size() - 2].busy, true);
  EXPECT_EQ(step(), Step::code);
  EXPECT_EQ(screen().email, "ada@example.com");
}

TEST_F(OnboardingFlowTest, TooManyRequestsKeepsTheCodeScreenOnlyForTheSameAddress) {
  atEmail();
  problems_ = {std::nullopt, SignInProblem::too_many_requests};
  run(flow().submitEmail("ada@example.com"));
  flow().changeEmail();
  run(flow().submitEmail("ada@example.com"));
  EXPECT_EQ(step(), Step::code);
  // A refusal for the address the code was just sent to keeps the code screen.
  EXPECT_EQ(screen().problem, SignInProblem::too_many_requests);

  problems_ = {SignInProblem::too_many_requests};
  flow().changeEmail();
  run(flow().submitEmail("bob@example.com"));
  EXPECT_EQ(step(), Step::email);
  // For a new address, the same refusal leaves the flow on the email screen.
  EXPECT_EQ(screen().problem, SignInProblem::too_many_requests);
}

TEST_F(OnboardingFlowTest, SixDigitsAreSentAtOnceAndFewerNever) {
  atEmail();
  problems_ = {std::nullopt};
  run(flow().submitEmail("ada@example.com"));
  calls_.clear();

  run(flow().submitCode("12345"));
  EXPECT_EQ(screen().problem, SignInProblem::bad_code);
  // Five digits are refused locally, without a verify call.
  EXPECT_TRUE(calls_.empty());

  EXPECT_EQ(flow().enterCode("12-34"), "1234");
  problems_ = {SignInProblem::bad_code};
  // Only digits are kept, and of a longer run only the last six, which go out at once.
  EXPECT_EQ(flow().enterCode("1299345678"), "345678");
  // A verification under way: another six digits are not sent.
  EXPECT_EQ(flow().enterCode("111111"), "111111");
  loop_.settle();
  // The first verification was still pending when 111111 came in, so only one verify was sent.
  EXPECT_EQ(calls_, std::vector<std::string>{"verify ada@example.com 345678"});
  EXPECT_EQ(screen().problem, SignInProblem::bad_code);

  problems_ = {std::nullopt};
  mes_ = {ApiResult<Me>::success(me(true, "fr-en"))};
  store_->set("set-up", "");
  EXPECT_EQ(flow().enterCode("12 34 56"), "123456");
  loop_.settle();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"verify ada@example.com 345678",
                                      "verify ada@example.com 123456", "signedInWith code", "me"}));
  EXPECT_EQ(step(), Step::signedIn);
}

TEST_F(OnboardingFlowTest, AProviderLinkCountsOnlyWhileThatSignInIsPending) {
  atEmail();
  run(flow().openedLink("tomlet://signed-in?code=early"));  // nothing pending
  // With no provider sign-in pending, a link is ignored.
  EXPECT_TRUE(calls_.empty());

  run(flow().signInWith(Provider::google));
  EXPECT_EQ(calls_, (std::vector<std::string>{"start google", "open https://auth/google"}));
  EXPECT_EQ(step(), Step::email);
  problems_ = {std::nullopt};
  mes_ = {ApiResult<Me>::success(me(true, "fr-en"))};
  run(flow().openedLink("tomlet://other?code=abc"));  // not a sign-in link
  run(flow().openedLink("tomlet://signed-in?code=abc"));
  run(flow().openedLink("tomlet://signed-in?code=abc"));  // a second copy
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"start google", "open https://auth/google", "cameBack",
                                      "finish abc", "signedInWith google", "me"}));
  EXPECT_EQ(step(), Step::setup);
}

TEST_F(OnboardingFlowTest, ACodeSignInAfterAProviderStartDropsTheProvider) {
  atEmail();
  run(flow().signInWith(Provider::apple));
  problems_ = {std::nullopt, std::nullopt};
  mes_ = {ApiResult<Me>::success(me(true, "fr-en")), ApiResult<Me>::failed(kUnauthorized)};
  run(flow().submitEmail("ada@example.com"));
  run(flow().submitCode("123456"));
  ASSERT_EQ(step(), Step::setup);
  // Signed out by an unauthorized refusal, back at the email screen: a late link is ignored.
  run(flow().signOut());
  EXPECT_EQ(step(), Step::email);
  calls_.clear();
  run(flow().openedLink("tomlet://signed-in?code=late"));
  // The code sign-in dropped the pending Apple start, so the late link does nothing.
  EXPECT_TRUE(calls_.empty());
  // The one report comes from signingInAgain, the only port that rejects with EmitFailed.
  EXPECT_EQ(reports_, std::vector<std::string>{"EmitFailed/shell_failed"});
}

TEST_F(OnboardingFlowTest, ALinkWithAnErrorOrABrowserThatWillNotOpenShowsTheProblem) {
  atEmail();
  run(flow().signInWith(Provider::google));
  run(flow().openedLink("tomlet://signed-in?error=access_denied"));
  EXPECT_EQ(screen().problem, SignInProblem::provider_failed);

  browserWorks_ = false;
  run(flow().signInWith(Provider::apple));
  // A browser that will not open shows an unknown problem, and each failure is reported.
  EXPECT_EQ(screen().problem, SignInProblem::unknown);
  run(flow().openTerms());
  EXPECT_EQ(calls_.back(), "open " + i18n::english().pages.terms);
  // Opening the terms page goes through the same browser port and keeps the problem shown.
  EXPECT_EQ(screen().problem, SignInProblem::unknown);
  EXPECT_EQ(reports_,
            (std::vector<std::string>{"OpenFailed/shell_failed", "OpenFailed/shell_failed"}));
}

TEST_F(OnboardingFlowTest, AfterTheBillingPageOpensTheAccountIsWatchedEvery3Seconds) {
  mes_ = {ApiResult<Me>::success(me(false, "fr-en"))};
  run(flow().start());
  run(flow().subscribe());
  EXPECT_TRUE(screen().waiting);
  EXPECT_FALSE(screen().back);
  const auto mesAsked = [this] { return std::count(calls_.begin(), calls_.end(), "me"); };
  for (int i = 0; i < kSubscriptionPollCount; ++i)
    mes_.push_back(ApiResult<Me>::success(me(false, "fr-en")));
  loop_.advance(kSubscriptionPollMs * kSubscriptionPollCount);
  // One load at start, then one per poll; after kSubscriptionPollCount polls the waiting ends.
  EXPECT_EQ(mesAsked(), 1 + kSubscriptionPollCount);
  EXPECT_FALSE(screen().waiting);
  loop_.advance(kSubscriptionPollMs * 10);
  // Ten more intervals bring no more polls.
  EXPECT_EQ(mesAsked(), 1 + kSubscriptionPollCount);
  // Focus still checks, and an entitled account moves on.
  mes_ = {ApiResult<Me>::success(me(true, "fr-en"))};
  // A refresh still loads the record, and an entitled learner moves on to setup.
  run(flow().refresh());
  EXPECT_EQ(step(), Step::setup);
}

TEST_F(OnboardingFlowTest, SigningOutStopsTheWatch) {
  mes_ = {ApiResult<Me>::success(me(false, "fr-en")), ApiResult<Me>::success(me(false, "fr-en"))};
  run(flow().start());
  run(flow().subscribe());
  loop_.advance(kSubscriptionPollMs);
  run(flow().signOut());
  EXPECT_EQ(step(), Step::email);
  loop_.advance(kSubscriptionPollMs * 10);
  // One load at start and one poll; signing out stopped all later polls.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "me"), 2);
}

class SetupTest : public OnboardingFlowTest {
 protected:
  void SetUp() override {
    mes_ = {ApiResult<Me>::success(me(true, "fr-en"))};
    // Entitled with a pair but no set-up mark in store_, so start lands on setup.
    run(flow().start());
    ASSERT_EQ(step(), Step::setup);
    ASSERT_EQ(screen().microphone, kMicrophoneUntested);
  }
};

TEST_F(SetupTest, ATryEndsByItselfAfterItsLimit) {
  run(flow().clickToTry());
  EXPECT_TRUE(screen().listening);
  EXPECT_EQ(flow().level(), 0.25);
  // A click try stops by itself after kClickTryLimitMs, closing its recording once.
  loop_.advance(kClickTryLimitMs);
  EXPECT_FALSE(screen().listening);
  EXPECT_TRUE(screen().tried);
  EXPECT_EQ(recorder_->recordings[0]->stops, 1);

  run(flow().talkKeyDown());
  EXPECT_TRUE(screen().listening);
  loop_.advance(kKeyTryLimitMs - 1);
  EXPECT_TRUE(screen().listening);
  // A key try lasts exactly kKeyTryLimitMs, and the level reads 0 once listening ends.
  loop_.advance(1);
  EXPECT_FALSE(screen().listening);
  EXPECT_EQ(flow().level(), 0.0);
}

TEST_F(SetupTest, ReleasingBeforeTheRecorderStartedOpensNoRecording) {
  recorder_->atOnce = false;
  auto down = flow().talkKeyDown();
  flow().talkKeyUp();
  recorder_->answer(0);
  run(down);
  // The recording that arrives after release is closed at once, never shown as listening.
  EXPECT_EQ(recorder_->recordings[0]->stops, 1);
  EXPECT_FALSE(screen().listening);

  auto click = flow().clickToTry();
  run(flow().clickToTry());  // the second click while starting cancels the try
  recorder_->answer(1);
  run(click);
  EXPECT_EQ(recorder_->recordings[1]->stops, 1);
  EXPECT_FALSE(screen().listening);
  // The cancelling second click opened no third recording.
  EXPECT_EQ(recorder_->recordings.size(), 2u);
}

TEST_F(SetupTest, SigningOutDuringATryClosesTheMicrophone) {
  run(flow().clickToTry());
  run(flow().signOut());
  // Signing out closes the open try's recording.
  EXPECT_EQ(recorder_->recordings[0]->stops, 1);
  EXPECT_EQ(step(), Step::email);
}

TEST_F(SetupTest, MeetTomletNeedsAGrantedMicrophoneAndFinishesEvenIfLoginFails) {
  run(flow().finishSetup());
  EXPECT_EQ(step(), Step::setup);
  recorder_->problem = std::string(voice::kMicrophoneDenied);
  run(flow().testMicrophone());
  EXPECT_EQ(screen().microphone, voice::kMicrophoneDenied);
  run(flow().finishSetup());
  // A denied microphone leaves finishSetup on the setup step.
  EXPECT_EQ(step(), Step::setup);
  recorder_->problem.clear();
  run(flow().testMicrophone());
  EXPECT_EQ(screen().microphone, kMicrophoneGranted);
  EXPECT_EQ(recorder_->recordings.back()->stops, 1);
  run(flow().finishSetup());
  EXPECT_EQ(step(), Step::signedIn);
  // Only a granted test lets setup finish; the mark then stores "yes".
  EXPECT_EQ(store_->get("set-up"), "yes");
}

TEST_F(OnboardingFlowTest, AFailingOpenAtLoginIsReportedAndTheSetUpStillFinishes) {
  openAtLogin_ = [] { return Promise<void>::rejected(base::namedError("LoginItemAdd")); };
  mes_ = {ApiResult<Me>::success(me(true, "fr-en"))};
  run(flow().start());
  // opensAtLogin is shown because an openAtLogin port is given.
  EXPECT_TRUE(screen().opensAtLogin);
  run(flow().testMicrophone());
  run(flow().finishSetup());
  EXPECT_EQ(step(), Step::signedIn);
  EXPECT_EQ(store_->get("set-up"), "yes");
  // A rejected open-at-login is reported, but setup still finishes and is marked.
  EXPECT_EQ(reports_, std::vector<std::string>{"LoginItemAdd/shell_failed"});
}

TEST(MainWindowAnnouncerTest, AnnouncesEveryStepAndShowsTheWindowOnlyOnChange) {
  std::vector<std::string> done;
  MainWindowAnnouncer announcer(AnnouncerPorts{[&] {
                                                 done.push_back("show");
                                                 return Promise<void>::resolved();
                                               },
                                               [&] {
                                                 done.push_back("hide");
                                                 return Promise<void>::resolved();
                                               },
                                               [&](std::string name) {
                                                 done.push_back(name);
                                                 return Promise<void>::resolved();
                                               }});
  for (Step step :
       {Step::loading, Step::signedIn, Step::loading, Step::email, Step::code, Step::signedIn}) {
    announcer.update(step);
  }
  // Traced step by step: loading announces nothing; signedIn announces "signed-in"; email
  // announces "sign-in-needed" and shows the window; code announces again without another show;
  // the final signedIn announces and hides the window. The first signedIn hides nothing because
  // the window was never shown.
  EXPECT_EQ(done, (std::vector<std::string>{"signed-in", "sign-in-needed", "show", "sign-in-needed",
                                            "signed-in", "hide"}));
}

}  // namespace
}  // namespace tomlet::account
