// The logic of the main window: from launch until the learner is signed in,
// has a language pair, a subscription in force and has tried the microphone,
// it decides which screen shows, publishing one OnboardingScreen per change;
// the screens call its operations. Then it rests at `signedIn`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_adapter.h"
#include "account/onboarding_screen.h"
#include "account/setup_flow.h"
#include "base/loop.h"
#include "base/promise.h"
#include "i18n/strings.h"
#include "telemetry/report_codes.h"
#include "voice/service_api.h"
#include "voice/wire_records.h"

namespace tomlet::account {

inline constexpr std::int64_t kSubscriptionPollMs = 3000;
inline constexpr int kSubscriptionPollCount = 100;
inline constexpr std::int64_t kFailureRetryMs = 15000;
inline constexpr std::size_t kCodeLength = 6;

// What the flow uses of the auth adapter.
struct AuthPort {
  std::function<base::Promise<bool>()> isSignedIn;
  std::function<base::Promise<std::optional<SignInProblem>>(std::string email)> sendCode;
  std::function<base::Promise<std::optional<SignInProblem>>(std::string email, std::string code)>
      verifyCode;
  std::function<base::Promise<std::string>(Provider provider)> startWith;
  std::function<base::Promise<std::optional<SignInProblem>>(std::string code)> finishWith;
  std::function<base::Promise<void>()> signOut;
};

AuthPort authPortOf(std::shared_ptr<AuthAdapter> auth);

// What the flow uses of the service client.
struct ApiPort {
  std::function<base::Promise<voice::ApiResult<voice::Me>>()> me;
  std::function<base::Promise<voice::ApiResult<voice::LanguagePairs>>()> languages;
  std::function<base::Promise<voice::ApiResult<voice::Me>>(std::string pair)> choosePair;
};

ApiPort apiPortOf(std::shared_ptr<const voice::ServiceApi> api);

// The shell's part. A failure of the last three is reported and ignored.
struct FlowShellPorts {
  std::function<base::Promise<void>(std::string url)> openInBrowser;
  std::function<base::Promise<void>(SignInMethod method)> signedInWith;
  std::function<base::Promise<void>()> signingInAgain;
  // The browser had the foreground: show the main window and focus it.
  std::function<base::Promise<void>()> cameBack;
};

struct OnboardingPorts {
  AuthPort auth;
  ApiPort api;
  std::function<void(const OnboardingScreen&)> show;
  std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
  SetupPorts setup;
  FlowShellPorts shell;
  // The table in force: the terms and privacy pages, the text of a failed billing call.
  const i18n::Strings* strings = nullptr;
  // Optional.
  telemetry::Report report;
  // Opens the billing page: nothing, or the failure that kept it closed. By
  // default it opens nothing and yields nothing.
  std::function<base::Promise<std::optional<voice::Failure>>()> subscribe;
};

class OnboardingFlow {
 public:
  // Throws std::invalid_argument when a required port is missing.
  explicit OnboardingFlow(OnboardingPorts ports);
  // Abandons whatever is under way: nothing is published afterwards.
  ~OnboardingFlow();
  OnboardingFlow(const OnboardingFlow&) = delete;
  OnboardingFlow& operator=(const OnboardingFlow&) = delete;

  base::Promise<void> start();
  base::Promise<void> submitEmail(std::string text);
  base::Promise<void> signInWith(Provider provider);
  base::Promise<void> openTerms();
  base::Promise<void> openPrivacyNotice();
  base::Promise<void> openedLink(std::string url);
  // Keeps the last six digits of `text`; six of them are sent at once.
  std::string enterCode(std::string text);
  base::Promise<void> submitCode(std::string text);
  base::Promise<void> resendCode();
  void changeEmail();
  base::Promise<void> choosePair(std::string pair);
  base::Promise<void> subscribe();
  base::Promise<void> backToLanguages();
  base::Promise<void> refresh();
  base::Promise<void> retry();
  base::Promise<void> online();
  base::Promise<void> signOut();

  base::Promise<void> testMicrophone();
  base::Promise<void> clickToTry();
  base::Promise<void> talkKeyDown();
  void talkKeyUp();
  double level() const;
  base::Promise<void> finishSetup();

  // The step of the last publication.
  Step step() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::account
