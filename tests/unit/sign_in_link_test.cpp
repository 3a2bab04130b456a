/*
 * Checks how parseSignInLink sorts incoming links into three outcomes. A link that is not the
 * sign-in link gives nullopt. A sign-in link whose query carries one acceptable code and no error
 * gives that code. Any other sign-in link gives kFailed.
 */
#include "account/sign_in_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tomlet::account {
namespace {

// The result every rejected sign-in link must produce: no code and the provider_failed problem.
const SignInLink kFailed{std::nullopt, SignInProblem::provider_failed};

// Builds the result expected for an accepted link, which carries the code and no problem.
SignInLink code(std::string text) { return SignInLink{std::move(text), std::nullopt}; }

TEST(SignInLinkTest, ReadsTheCodeOfTheLinkAndOnlyOfThatLink) {
  EXPECT_EQ(parseSignInLink("tomlet://signed-in?code=abc"), code("abc"));
  EXPECT_EQ(parseSignInLink("tomlet://signed-in/?code=abc"), code("abc"));
  EXPECT_EQ(parseSignInLink("tomlet://signed-in?state=x&code=a_B-9"), code("a_B-9"));
  EXPECT_EQ(parseSignInLink("tomlet://signed-in?code=%61bc"), code("abc"));
  // A fragment without an error does not spoil a good code.
  EXPECT_EQ(parseSignInLink("tomlet://signed-in?code=abc#code=other"), code("abc"));

  // These links are not sign-in links at all, so the result is nullopt rather than kFailed. A
  // longer path, another host or scheme, or a host that only starts with the expected name each
  // rule a link out.
  EXPECT_EQ(parseSignInLink("tomlet://signed-in/extra?code=abc"), std::nullopt);
  EXPECT_EQ(parseSignInLink("tomlet://other?code=abc"), std::nullopt);
  EXPECT_EQ(parseSignInLink("https://signed-in?code=abc"), std::nullopt);
  EXPECT_EQ(parseSignInLink("tomlet://signed-in-later?code=abc"), std::nullopt);
  EXPECT_EQ(parseSignInLink(""), std::nullopt);
}

// An error in the query or the fragment outweighs any code. The code must appear once, be
// non-empty and not exceed the length limit. Characters such as a dot, a plus or an escaped slash
// are refused even after unescaping.
TEST(SignInLinkTest, AnErrorAnywhereOrABadCodeIsAFailedSignIn) {
  for (const std::string& url : std::vector<std::string>{
           "tomlet://signed-in?code=abc#error=access_denied",
           "tomlet://signed-in?error=access_denied&code=abc",
           "tomlet://signed-in#error",
           "tomlet://signed-in#x=1?code=abc",  // the code only counts in the query
           "tomlet://signed-in",
           "tomlet://signed-in?code=a&code=b",
           "tomlet://signed-in?code=",
           "tomlet://signed-in?code",
           "tomlet://signed-in?code=a.b",
           "tomlet://signed-in?code=a+b",
           "tomlet://signed-in?code=a%2Fb",
           "tomlet://signed-in?code=%E2%82%AC",
           "tomlet://signed-in?code=" + std::string(129, 'a'),
       }) {
    EXPECT_EQ(parseSignInLink(url), kFailed) << url;
  }
}

// Cycles through the alphabet up to exactly kMaxLinkCodeLength characters, so the bound itself is
// accepted and letters of both cases, digits, underscore and hyphen all appear.
TEST(SignInLinkTest, AcceptsACodeOfTheLongestLength) {
  std::string longest;
  const std::string alphabet = "ABCxyz019_-";
  while (longest.size() < kMaxLinkCodeLength) longest += alphabet[longest.size() % alphabet.size()];
  EXPECT_EQ(parseSignInLink("tomlet://signed-in?code=" + longest), code(longest));
}

}  // namespace
}  // namespace tomlet::account
