// Reading the `tomlet://signed-in` link through which the browser hands the
// outcome of a Google or Apple sign-in back to the app: the one-time code to
// exchange, or the sign of a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/sign_in_problem.h"

namespace tomlet::account {

inline constexpr std::string_view kSignInLink = "tomlet://signed-in";
// The longest code a link may carry.
inline constexpr std::size_t kMaxLinkCodeLength = 128;

// A sign-in link: exactly one of `code` and `problem` is set.
struct SignInLink {
  std::optional<std::string> code;
  std::optional<SignInProblem> problem;  // only provider_failed

  friend bool operator==(const SignInLink&, const SignInLink&) = default;
};

// nullopt when `url` is not a sign-in link at all. An `error` parameter in the
// query or in the fragment wins over everything else; otherwise the query
// must hold exactly one `code` of 1 to 128 characters of A-Z a-z 0-9 _ -
// (after percent-decoding). The code is never read from the fragment.
std::optional<SignInLink> parseSignInLink(std::string_view url);

}  // namespace tomlet::account
