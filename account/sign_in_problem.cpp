/*
 * Maps each sign-in problem to its code name and back through one table, so both directions agree.
 */
#include "account/sign_in_problem.h"

#include <array>
#include <utility>

namespace tomlet::account {

namespace {

constexpr std::array<std::pair<SignInProblem, std::string_view>, 6> kNames = {{
    {SignInProblem::bad_email, "bad_email"},
    {SignInProblem::bad_code, "bad_code"},
    {SignInProblem::too_many_requests, "too_many_requests"},
    {SignInProblem::offline, "offline"},
    {SignInProblem::provider_failed, "provider_failed"},
    {SignInProblem::unknown, "unknown"},
}};

}  // namespace

std::string_view nameOf(SignInProblem problem) {
  for (const auto& [value, name] : kNames) {
    if (value == problem) return name;
  }
  // A value outside the table, such as a cast integer, is named "unknown".
  return "unknown";
}

std::optional<SignInProblem> signInProblemNamed(std::string_view code) {
  for (const auto& [value, name] : kNames) {
    // Matching is exact and case-sensitive, so "Bad_Code" gives nullopt.
    if (name == code) return value;
  }
  return std::nullopt;
}

}  // namespace tomlet::account
