// The record the main window's screens render: one per publication of the
// onboarding flow, replacing the previous one whole, so a field that is not
// set is absent from the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/sign_in_problem.h"
#include "voice/wire_records.h"

namespace tomlet::account {

enum class Step { loading, email, code, languages, subscribe, setup, signedIn, apiFailed };

std::string_view nameOf(Step step);

// How a sign-in completed, the payload of `signed-in-with`.
enum class SignInMethod { code, google, apple };

std::string_view nameOf(SignInMethod method);

// The microphone of the set-up step: untested, granted, or the recorder's
// problem code (voice::kMicrophoneDenied, kNoMicrophone, kUnsupported).
inline constexpr std::string_view kMicrophoneUntested = "untested";
inline constexpr std::string_view kMicrophoneGranted = "granted";

struct OnboardingScreen {
  Step step = Step::loading;
  // email, code, languages, subscribe, setup: the controls are disabled.
  bool busy = false;
  // email, code.
  std::optional<SignInProblem> problem;
  // code: the address the code went to; `resent` after a second code.
  std::string email;
  bool resent = false;
  // languages.
  std::vector<voice::LanguagePair> pairs;
  // languages, subscribe: a failure's message, shown as it is.
  std::optional<std::string> message;
  // subscribe: the billing page is open and the account is watched; Back is offered.
  bool waiting = false;
  bool back = false;
  // setup.
  std::string microphone;
  bool listening = false;
  bool tried = false;
  bool opensAtLogin = false;
  // signedIn.
  std::optional<voice::Me> me;
  // apiFailed.
  std::optional<voice::Failure> failure;

  friend bool operator==(const OnboardingScreen&, const OnboardingScreen&) = default;
};

}  // namespace tomlet::account
