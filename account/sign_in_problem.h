// The closed list of problems the e-mail and code screens can show, one code
// per case the learner can act on; the screens look up their texts by code.
#pragma once

#include <optional>
#include <string_view>

namespace tomlet::account {

enum class SignInProblem {
  bad_email,
  bad_code,
  too_many_requests,
  offline,
  provider_failed,
  unknown
};

std::string_view nameOf(SignInProblem problem);

// The problem named `code`, or nullopt for a name outside the list.
std::optional<SignInProblem> signInProblemNamed(std::string_view code);

}  // namespace tomlet::account
