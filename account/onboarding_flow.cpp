/*
 * Drives the main window's onboarding screens. Each public method forwards to a coroutine on a
 * shared Core, which calls the auth and service ports and ends by publishing an OnboardingScreen.
 * Core::publish is the one place where the current step and busy flag change. It also stops
 * subscription polling when leaving the subscribe step, re-arms the timed reload on failure
 * screens and closes the setup microphone when not on the setup step. Coroutines check `closed`,
 * and often the step, after each await, so an answer that arrives after the screen has moved on is
 * dropped. The setup step is handed to SetupFlow, which publishes through the same Core.
 */
#include "account/onboarding_flow.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <utility>

#include "account/sign_in_link.h"
#include "account/step_for.h"

namespace tomlet::account {

using base::Error;
using base::Promise;
using voice::ApiResult;
using voice::Failure;
using voice::Me;

namespace {

// Unicode white space, plus U+FEFF.
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0xFEFF; }

// Without surrounding white space, in lower case.
std::string normalAddress(const std::string& text) {
  icu::UnicodeString address = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0;
  int32_t end = address.length();
  while (start < end && isSpace(address.char32At(start))) start = address.moveIndex32(start, 1);
  while (end > start && isSpace(address.char32At(address.moveIndex32(end, -1)))) {
    end = address.moveIndex32(end, -1);
  }
  icu::UnicodeString trimmed(address, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

// Keeps only ASCII digits, so "123 456" and "123-456" both give "123456".
std::string digitsOf(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

}  // namespace

struct OnboardingFlow::Core {
  OnboardingPorts ports;
  std::unique_ptr<SetupFlow> setup;
  bool closed = false;

  // Mirrors the last published screen; only publish writes it.
  Step step = Step::loading;
  bool busy = false;
  // True while a code verification is being sent, so enterCode does not submit the same code
  // twice.
  bool codeBusy = false;
  std::string address;
  // The address the last code went to. A rate limit on this same address keeps the code screen.
  std::string lastSentAddress;
  // The provider whose page was opened; openedLink accepts a link only while this is set.
  std::optional<Provider> pendingProvider;
  // Blocks a second provider start while one is still opening.
  bool providerStarting = false;
  std::vector<voice::LanguagePair> pairs;
  // Whether the subscribe screen may go back to languages; route takes it from the account's
  // firstContact.
  bool backAllowed = false;
  base::Cancel cancelPoll = [] {};
  // Incremented by stopPolling; a pending poll carrying an older value ends without checking.
  std::uint64_t pollGeneration = 0;
  // Cancels the timed reload scheduled on the apiFailed step.
  base::Cancel cancelRetry = [] {};

  void report(const Error& error, std::string_view code) const {
    if (!closed && ports.report) ports.report(error, code);
  }
  void reportCurrent(std::string_view code) const {
    report(Error::fromException(std::current_exception()), code);
  }

  void stopPolling() {
    ++pollGeneration;
    std::exchange(cancelPoll, [] {})();
  }

  void publish(const OnboardingScreen& screen);

  void publishEmail(bool isBusy, std::optional<SignInProblem> problem = std::nullopt) {
    OnboardingScreen screen;
    screen.step = Step::email;
    screen.busy = isBusy;
    screen.problem = problem;
    publish(screen);
  }
  void publishCode(bool isBusy, std::optional<SignInProblem> problem = std::nullopt,
                   bool resent = false) {
    OnboardingScreen screen;
    screen.step = Step::code;
    screen.email = address;
    screen.busy = isBusy;
    screen.problem = problem;
    screen.resent = resent;
    publish(screen);
  }
  void publishLanguages(bool isBusy, std::optional<std::string> message = std::nullopt) {
    OnboardingScreen screen;
    screen.step = Step::languages;
    screen.pairs = pairs;
    screen.busy = isBusy;
    screen.message = std::move(message);
    publish(screen);
  }
  void publishSubscribe(bool isBusy, std::optional<std::string> message = std::nullopt,
                        bool waiting = false) {
    OnboardingScreen screen;
    screen.step = Step::subscribe;
    screen.busy = isBusy;
    screen.message = std::move(message);
    screen.waiting = waiting;
    screen.back = backAllowed;
    publish(screen);
  }
  void publishFailed(Failure failure) {
    OnboardingScreen screen;
    screen.step = Step::apiFailed;
    screen.failure = std::move(failure);
    publish(screen);
  }

  // Calls a shell port whose failure is only reported.
  void tellShell(const std::function<Promise<void>()>& call) {
    // The port may throw at once or reject later. Both end as a kShellFailed report, the later one
    // only while Core is still alive.
    try {
      auto told = call();
      told.onSettled([weak = self](const Promise<void>& settled) {
        if (settled.ok()) return;
        const Error error = settled.error();
        if (auto alive = weak.lock()) alive->report(error, telemetry::kShellFailed);
      });
    } catch (...) {
      reportCurrent(telemetry::kShellFailed);
    }
  }

  // Set by the constructor, so timers and callbacks can reach Core without keeping it alive.
  std::weak_ptr<Core> self;
};

namespace {

using Core = OnboardingFlow::Core;
using CorePtr = std::shared_ptr<Core>;

Promise<void> load(CorePtr core);
Promise<void> signOutOf(CorePtr core);

// An auth call that fails outright counts as `unknown`, reported.
Promise<std::optional<SignInProblem>> guarded(
    CorePtr core, std::function<Promise<std::optional<SignInProblem>>()> call) {
  // Catches both a call that throws and a promise that rejects.
  try {
    auto calling = call();
    std::optional<SignInProblem> problem = co_await calling;
    co_return problem;
  } catch (...) {
    core->reportCurrent(telemetry::kSignInFailed);
    co_return SignInProblem::unknown;
  }
}

// Loads the language pairs; with a guard, the answer counts only while the
// step is still that one.
Promise<void> loadLanguages(CorePtr core, std::optional<Step> guard) {
  auto loading = core->ports.api.languages();
  ApiResult<voice::LanguagePairs> result = co_await loading;
  // Without a guard, only `closed` stops the answer from being shown.
  if (core->closed || (guard && core->step != *guard)) co_return;
  if (!result.ok) {
    core->publishFailed(result.failure);
    co_return;
  }
  core->pairs = result.value.pairs;
  core->publishLanguages(false);
}

Promise<void> route(CorePtr core, Me me) {
  // Publishes the step that stepFor picks from the account and whether setup is done. The setup
  // step hands the account to SetupFlow, which publishes its own screens. Steps not matched here
  // load the language pairs.
  switch (stepFor(me, core->ports.setup.isSetUp())) {
    case Step::signedIn: {
      OnboardingScreen screen;
      screen.step = Step::signedIn;
      screen.me = std::move(me);
      core->publish(screen);
      co_return;
    }
    case Step::setup:
      core->setup->start(std::move(me));
      co_return;
    case Step::subscribe:
      core->backAllowed = me.firstContact;
      core->publishSubscribe(false);
      co_return;
    default: {
      auto loading = loadLanguages(core, std::nullopt);
      co_await loading;
    }
  }
}

Promise<void> load(CorePtr core) {
  // Publishes a default screen first, then asks the service who the learner is.
  core->publish(OnboardingScreen{});
  auto asking = core->ports.api.me();
  ApiResult<Me> result = co_await asking;
  if (core->closed) co_return;
  if (result.ok) {
    auto routing = route(core, std::move(result.value));
    co_await routing;
  } else if (result.failure.code == voice::kUnauthorized) {
    auto signingOut = signOutOf(core);
    co_await signingOut;
  } else {
    core->publishFailed(result.failure);
  }
}

Promise<void> signOutOf(CorePtr core) {
  // Setup is let go before signing out. A failed auth sign-out is reported, but the flow still
  // moves to the email step.
  core->setup->letGo();
  try {
    auto signingOut = core->ports.auth.signOut();
    co_await signingOut;
  } catch (...) {
    core->reportCurrent(telemetry::kSignInFailed);
  }
  if (core->closed) co_return;
  core->tellShell(core->ports.shell.signingInAgain);
  core->publishEmail(false);
}

Promise<void> signedIn(CorePtr core, SignInMethod method) {
  // Clears any pending provider, tells the shell how the learner signed in, and reloads the
  // account, which routes to the next step.
  core->pendingProvider.reset();
  core->tellShell([core, method] { return core->ports.shell.signedInWith(method); });
  auto loading = load(core);
  co_await loading;
}

Promise<void> startOf(CorePtr core) {
  // Starts optimistic: a rejected isSignedIn counts as signed in so that load can find out. Only a
  // clear no goes to the email step.
  bool signedInNow = true;
  try {
    auto asking = core->ports.auth.isSignedIn();
    signedInNow = co_await asking;
  } catch (...) {
    // Unreachable: a stored sign-in may still exist, and loading will tell.
    signedInNow = true;
  }
  if (core->closed) co_return;
  if (signedInNow) {
    auto loading = load(core);
    co_await loading;
  } else {
    core->publishEmail(false);
  }
}

Promise<void> submitEmailOf(CorePtr core, std::string text) {
  const std::string address = normalAddress(text);
  core->address = address;
  // Only the presence of an @ is checked here; the service judges the rest of the address.
  if (address.find('@') == std::string::npos) {
    core->publishEmail(false, SignInProblem::bad_email);
    co_return;
  }
  core->publishEmail(true);
  auto sending = guarded(core, [core, address] { return core->ports.auth.sendCode(address); });
  const std::optional<SignInProblem> problem = co_await sending;
  if (core->closed) co_return;
  if (!problem) {
    core->lastSentAddress = address;
    core->address = address;
    core->publishCode(false);
  } else if (*problem == SignInProblem::too_many_requests && address == core->lastSentAddress) {
    core->address = address;
    core->publishCode(false, problem);  // the code sent before stays usable
  } else {
    core->publishEmail(false, problem);
  }
}

Promise<void> submitCodeOf(CorePtr core, std::string text) {
  const std::string digits = digitsOf(text);
  // Non-digits are dropped first, so spaces or dashes in a pasted code do not count against its
  // length.
  if (digits.size() != kCodeLength) {
    core->publishCode(false, SignInProblem::bad_code);
    co_return;
  }
  core->publishCode(true);
  // Copied so that a later change of address does not alter what this call verifies.
  const std::string address = core->address;
  auto verifying = guarded(
      core, [core, address, digits] { return core->ports.auth.verifyCode(address, digits); });
  const std::optional<SignInProblem> problem = co_await verifying;
  if (core->closed) co_return;
  if (problem) {
    core->publishCode(false, problem);
    co_return;
  }
  auto done = signedIn(core, SignInMethod::code);
  co_await done;
}

Promise<void> resendCodeOf(CorePtr core) {
  // Stays on the code screen throughout. Success shows the resent hint and failure shows the
  // problem.
  core->publishCode(true);
  const std::string address = core->address;
  auto sending = guarded(core, [core, address] { return core->ports.auth.sendCode(address); });
  const std::optional<SignInProblem> problem = co_await sending;
  if (core->closed) co_return;
  if (problem) {
    core->publishCode(false, problem);
  } else {
    core->publishCode(false, std::nullopt, true);
  }
}

Promise<void> signInWithOf(CorePtr core, Provider provider) {
  // Ignored unless the email step is idle and no provider start is under way.
  if (core->step != Step::email || core->busy || core->providerStarting) co_return;
  core->pendingProvider.reset();
  core->providerStarting = true;
  std::optional<std::string> url;
  try {
    auto starting = core->ports.auth.startWith(provider);
    url = co_await starting;
  } catch (...) {
    core->reportCurrent(telemetry::kSignInFailed);
  }
  bool opened = false;
  if (url && !core->closed) {
    try {
      auto opening = core->ports.shell.openInBrowser(*url);
      co_await opening;
      opened = true;
    } catch (...) {
      core->reportCurrent(telemetry::kShellFailed);
    }
  }
  if (core->closed) co_return;
  core->providerStarting = false;
  // If another action moved off the email step meanwhile, nothing is shown and no provider is left
  // waiting.
  if (core->step != Step::email) co_return;
  if (!opened) {
    core->publishEmail(false, SignInProblem::unknown);
  } else {
    // Only a page that actually opened arms openedLink for this provider.
    core->pendingProvider = provider;
  }
}

Promise<void> openedLinkOf(CorePtr core, std::string url) {
  const auto link = parseSignInLink(url);
  // Ignores links that arrive unasked, late or while busy. The pending provider is consumed before
  // anything else, so a second link cannot finish the same start again.
  if (!link || !core->pendingProvider || core->step != Step::email || core->busy) co_return;
  const Provider provider = *std::exchange(core->pendingProvider, std::nullopt);
  core->tellShell(core->ports.shell.cameBack);
  if (link->problem) {
    core->publishEmail(false, link->problem);
    co_return;
  }
  core->publishEmail(true);
  const std::string code = *link->code;
  auto finishing = guarded(core, [core, code] { return core->ports.auth.finishWith(code); });
  const std::optional<SignInProblem> problem = co_await finishing;
  if (core->closed) co_return;
  if (problem) {
    core->publishEmail(false, problem);
    co_return;
  }
  auto done =
      signedIn(core, provider == Provider::apple ? SignInMethod::apple : SignInMethod::google);
  co_await done;
}

// A failure shows the unknown problem only when the email step is idle; on any other step it is
// only reported.
Promise<void> openPage(CorePtr core, std::string url) {
  try {
    auto opening = core->ports.shell.openInBrowser(url);
    co_await opening;
  } catch (...) {
    core->reportCurrent(telemetry::kShellFailed);
    if (!core->closed && core->step == Step::email && !core->busy) {
      core->publishEmail(false, SignInProblem::unknown);
    }
  }
}

Promise<void> choosePairOf(CorePtr core, std::string pair) {
  core->publishLanguages(true);
  auto choosing = core->ports.api.choosePair(pair);
  ApiResult<Me> result = co_await choosing;
  // The step must still be languages; backing out or signing out meanwhile drops the answer.
  if (core->closed || core->step != Step::languages) co_return;
  if (result.ok) {
    auto routing = route(core, std::move(result.value));
    co_await routing;
  } else if (result.failure.code == voice::kUnauthorized) {
    auto signingOut = signOutOf(core);
    co_await signingOut;
  } else {
    // Other failures stay on the languages screen and show the service's message.
    core->publishLanguages(false, result.failure.message);
  }
}

// Moves on only once the account is entitled. Any other answer leaves the subscribe screen as it
// is, except unauthorized, which signs out.
Promise<void> refreshOf(CorePtr core) {
  if (core->step != Step::subscribe) co_return;
  auto asking = core->ports.api.me();
  ApiResult<Me> result = co_await asking;
  if (core->closed || core->step != Step::subscribe) co_return;
  if (result.ok && result.value.entitled) {
    auto routing = route(core, std::move(result.value));
    co_await routing;
  } else if (!result.ok && result.failure.code == voice::kUnauthorized) {
    auto signingOut = signOutOf(core);
    co_await signingOut;
  }
}

void poll(const CorePtr& core, int left, std::uint64_t generation);

// Schedules the next check only while the same poll generation is still on the subscribe step.
Promise<void> pollOnce(CorePtr core, int left, std::uint64_t generation) {
  auto refreshing = refreshOf(core);
  co_await refreshing;
  if (core->closed || core->pollGeneration != generation || core->step != Step::subscribe) {
    co_return;
  }
  poll(core, left - 1, generation);
}

// Checks the account every 3 s until it is entitled or `left` checks are
// spent; then the waiting hint goes.
void poll(const CorePtr& core, int left, std::uint64_t generation) {
  // Cancels any earlier timer, so at most one poll is pending. With no checks left, republishing
  // subscribe clears the waiting hint.
  std::exchange(core->cancelPoll, [] {})();
  if (left == 0) {
    core->publishSubscribe(false);
    return;
  }
  std::weak_ptr<Core> weak = core;
  core->cancelPoll = core->ports.after(kSubscriptionPollMs, [weak, left, generation] {
    auto alive = weak.lock();
    if (!alive || alive->closed || alive->pollGeneration != generation) return;
    pollOnce(alive, left, generation);
  });
}

Promise<void> subscribeOf(CorePtr core) {
  // A missing subscribe port counts as success. A thrown one becomes an internal error with the
  // localized message.
  core->publishSubscribe(true);
  std::optional<Failure> failure;
  try {
    if (core->ports.subscribe) {
      auto opening = core->ports.subscribe();
      failure = co_await opening;
    }
  } catch (...) {
    core->reportCurrent(telemetry::kShellFailed);
    failure = Failure{std::string(voice::kInternalError),
                      core->ports.strings->apiProblems.internal_error};
  }
  if (core->closed || core->step != Step::subscribe) co_return;
  if (failure && failure->code == voice::kUnauthorized) {
    auto signingOut = signOutOf(core);
    co_await signingOut;
  } else if (failure) {
    core->publishSubscribe(false, failure->message);
  } else {
    core->publishSubscribe(false, std::nullopt, true);
    // Success restarts polling from the full count under a new generation.
    core->stopPolling();
    poll(core, kSubscriptionPollCount, core->pollGeneration);
  }
}

}  // namespace

void OnboardingFlow::Core::publish(const OnboardingScreen& screen) {
  // Ignored once closed. Every publish cancels the pending reload and apiFailed re-arms it, so
  // only the latest failure screen reloads after kFailureRetryMs.
  if (closed) return;
  step = screen.step;
  busy = screen.busy;
  codeBusy = step == Step::code && busy;
  // Leaving subscribe stops polling; republishing subscribe leaves the poll running.
  if (step != Step::subscribe) stopPolling();
  std::exchange(cancelRetry, [] {})();
  if (step == Step::apiFailed) {
    cancelRetry = ports.after(kFailureRetryMs, [weak = self] {
      auto alive = weak.lock();
      if (!alive || alive->closed || alive->step != Step::apiFailed) return;
      load(alive);
    });
  }
  if (step != Step::setup) setup->closeMicrophone();
  ports.show(screen);
}

AuthPort authPortOf(std::shared_ptr<AuthAdapter> auth) {
  // Adapts AuthAdapter to the flow's function ports. Each lambda shares ownership of the adapter.
  return AuthPort{
      .isSignedIn = [auth] { return auth->isSignedIn(); },
      .sendCode = [auth](std::string email) { return auth->sendCode(std::move(email)); },
      .verifyCode =
          [auth](std::string email, std::string code) {
            return auth->verifyCode(std::move(email), std::move(code));
          },
      .startWith = [auth](Provider provider) { return auth->startWith(provider); },
      .finishWith = [auth](std::string code) { return auth->finishWith(std::move(code)); },
      .signOut = [auth] { return auth->signOut(); },
  };
}

ApiPort apiPortOf(std::shared_ptr<const voice::ServiceApi> api) {
  // Adapts the service API to the flow's function ports, each lambda sharing ownership of it.
  return ApiPort{
      .me = [api] { return api->me(); },
      .languages = [api] { return api->languages(); },
      .choosePair = [api](std::string pair) { return api->choosePair(std::move(pair)); },
  };
}

OnboardingFlow::OnboardingFlow(OnboardingPorts ports) : core_(std::make_shared<Core>()) {
  const auto& auth = ports.auth;
  const auto& api = ports.api;
  // Checks every required port before anything else; subscribe and report may be empty.
  if (!auth.isSignedIn || !auth.sendCode || !auth.verifyCode || !auth.startWith ||
      !auth.finishWith || !auth.signOut || !api.me || !api.languages || !api.choosePair ||
      !ports.show || !ports.after || !ports.strings || !ports.shell.openInBrowser ||
      !ports.shell.signedInWith || !ports.shell.signingInAgain || !ports.shell.cameBack) {
    throw std::invalid_argument("OnboardingFlow is missing a port");
  }
  core_->self = core_;
  std::weak_ptr<Core> weak = core_;
  // Setup gets copies of its ports, the timer and the reporter before the rest is moved into Core.
  // It reaches Core only through weak callbacks.
  auto setupPorts = ports.setup;
  auto after = ports.after;
  auto report = ports.report;
  core_->ports = std::move(ports);
  core_->setup = std::make_unique<SetupFlow>(
      std::move(setupPorts),
      [weak](const OnboardingScreen& screen) {
        if (auto alive = weak.lock()) alive->publish(screen);
      },
      [weak] {
        auto alive = weak.lock();
        // Once Core is closed or gone, setup sees the loading step.
        return alive && !alive->closed ? alive->step : Step::loading;
      },
      std::move(after), std::move(report));
}

OnboardingFlow::~OnboardingFlow() {
  // Stops the timers and marks Core closed, so late answers publish nothing, then lets setup go.
  // Coroutines still running keep Core alive.
  core_->stopPolling();
  std::exchange(core_->cancelRetry, [] {})();
  core_->closed = true;
  core_->setup->letGo();
}

Promise<void> OnboardingFlow::start() { return startOf(core_); }

Promise<void> OnboardingFlow::submitEmail(std::string text) {
  return submitEmailOf(core_, std::move(text));
}

Promise<void> OnboardingFlow::signInWith(Provider provider) {
  return signInWithOf(core_, provider);
}

Promise<void> OnboardingFlow::openTerms() {
  return openPage(core_, core_->ports.strings->pages.terms);
}

Promise<void> OnboardingFlow::openPrivacyNotice() {
  return openPage(core_, core_->ports.strings->pages.privacy);
}

Promise<void> OnboardingFlow::openedLink(std::string url) {
  return openedLinkOf(core_, std::move(url));
}

std::string OnboardingFlow::enterCode(std::string text) {
  std::string digits = digitsOf(text);
  // Keeps at most the last kCodeLength digits, so typing past the end shifts the code. It submits
  // automatically once the code is complete on an idle code step, and returns the digits for the
  // field to show.
  if (digits.size() > kCodeLength) digits = digits.substr(digits.size() - kCodeLength);
  if (digits.size() == kCodeLength && core_->step == Step::code && !core_->codeBusy) {
    submitCodeOf(core_, digits);
  }
  return digits;
}

Promise<void> OnboardingFlow::submitCode(std::string text) {
  return submitCodeOf(core_, std::move(text));
}

Promise<void> OnboardingFlow::resendCode() { return resendCodeOf(core_); }

// Returns to the email screen without any network call.
void OnboardingFlow::changeEmail() { core_->publishEmail(false); }

Promise<void> OnboardingFlow::choosePair(std::string pair) {
  return choosePairOf(core_, std::move(pair));
}

Promise<void> OnboardingFlow::subscribe() { return subscribeOf(core_); }

Promise<void> OnboardingFlow::backToLanguages() {
  // Only the subscribe step with back allowed reloads languages, and the answer is guarded to that
  // step.
  if (core_->step != Step::subscribe || !core_->backAllowed) return Promise<void>::resolved();
  return loadLanguages(core_, Step::subscribe);
}

Promise<void> OnboardingFlow::refresh() { return refreshOf(core_); }

// Reloads from any step.
Promise<void> OnboardingFlow::retry() { return load(core_); }

Promise<void> OnboardingFlow::online() {
  // Reloads only from the failure screen; on any other step, going online changes nothing.
  if (core_->step != Step::apiFailed) return Promise<void>::resolved();
  return load(core_);
}

Promise<void> OnboardingFlow::signOut() { return signOutOf(core_); }

Promise<void> OnboardingFlow::testMicrophone() { return core_->setup->testMicrophone(); }

Promise<void> OnboardingFlow::clickToTry() { return core_->setup->clickToTry(); }

Promise<void> OnboardingFlow::talkKeyDown() { return core_->setup->talkKeyDown(); }

void OnboardingFlow::talkKeyUp() { core_->setup->talkKeyUp(); }

double OnboardingFlow::level() const { return core_->setup->level(); }

Promise<void> OnboardingFlow::finishSetup() { return core_->setup->finishSetup(); }

Step OnboardingFlow::step() const { return core_->step; }

}  // namespace tomlet::account
