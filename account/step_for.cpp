/*
 * Routes a learner's record to an onboarding step, and gives the text names of steps and sign-in
 * methods.
 */
#include "account/step_for.h"

namespace tomlet::account {

Step stepFor(const voice::Me& me, bool isSetUp) {
  // A missing pair is checked first, so an entitled learner without a pair still goes to
  // languages.
  if (!me.pair) return Step::languages;
  if (me.entitled) return isSetUp ? Step::signedIn : Step::setup;
  return Step::subscribe;
}

std::string_view nameOf(Step step) {
  switch (step) {
    case Step::loading:
      return "loading";
    case Step::email:
      return "email";
    case Step::code:
      return "code";
    case Step::languages:
      return "languages";
    case Step::subscribe:
      return "subscribe";
    case Step::setup:
      return "setup";
    case Step::signedIn:
      return "signedIn";
    case Step::apiFailed:
      return "apiFailed";
  }
  // Reached only for a value outside the enum, which is named like loading.
  return "loading";
}

std::string_view nameOf(SignInMethod method) {
  switch (method) {
    case SignInMethod::code:
      return "code";
    case SignInMethod::google:
      return "google";
    case SignInMethod::apple:
      return "apple";
  }
  // Likewise, an out-of-range method is named "code".
  return "code";
}

}  // namespace tomlet::account
