/*
 * Parses the link the browser returns after sign-in. The part before the first '?' or '#' must
 * equal the sign-in address, with or without one trailing slash. The query and the fragment are
 * then each split into form-decoded name and value pairs. Any error parameter gives the shared
 * provider_failed result. Otherwise exactly one valid code, taken from the query only, gives a
 * success.
 */
#include "account/sign_in_link.h"

#include <utility>
#include <vector>

namespace tomlet::account {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as browsers read query strings: '+' is a space, "%XX" a byte,
// and a '%' not followed by two hex digits stays as it is.
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // For example, "%2B" gives 2 * 16 + 11 = 43, the byte '+'. Decoding is done once, so that
      // '+' is not turned into a space.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

Parameters parametersOf(std::string_view query) {
  Parameters parameters;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The explicit empty view is needed because npos + 1 wraps to 0, and substr(0) would hand back
    // the whole last pair forever.
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    // Empty pairs, as in "a&&b" or after a trailing '&', are skipped.
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
      // A bare name such as "error" counts as present with an empty value.
      parameters.emplace_back(formDecode(pair), std::string());
    } else {
      // The name and the value are decoded separately after the split, so an encoded '=' or '&'
      // stays inside its part.
      parameters.emplace_back(formDecode(pair.substr(0, equals)),
                              formDecode(pair.substr(equals + 1)));
    }
  }
  return parameters;
}

bool has(const Parameters& parameters, std::string_view name) {
  for (const auto& [key, value] : parameters) {
    if (key == name) return true;
  }
  return false;
}

bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isValidCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxLinkCodeLength) return false;
  for (const char c : code) {
    if (!isCodeCharacter(c)) return false;
  }
  return true;
}

// Every refused link answers this one value: no code, with the problem provider_failed.
const SignInLink kFailed{std::nullopt, SignInProblem::provider_failed};

}  // namespace

std::optional<SignInLink> parseSignInLink(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  const std::string_view base = url.substr(0, cut);
  if (base != kSignInLink && base != std::string(kSignInLink) + "/") return std::nullopt;

  std::string_view query;
  std::string_view fragment;
  if (cut != std::string_view::npos) {
    std::string_view rest = url.substr(cut);
    if (rest.front() == '?') {
      const auto hash = rest.find('#');
      // For "?a=1#b", hash is 4, so the query is rest.substr(1, 3) = "a=1" and the fragment is
      // "b".
      query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
      if (hash != std::string_view::npos) fragment = rest.substr(hash + 1);
    } else {
      fragment = rest.substr(1);
    }
  }
  const Parameters inQuery = parametersOf(query);
  const Parameters inFragment = parametersOf(fragment);
  if (has(inQuery, "error") || has(inFragment, "error")) return kFailed;

  std::vector<std::string> codes;
  for (const auto& [key, value] : inQuery) {
    // Codes are gathered rather than found, so two code parameters, even equal ones, are refused
    // below, and so is none.
    if (key == "code") codes.push_back(value);
  }
  if (codes.size() != 1 || !isValidCode(codes.front())) return kFailed;
  return SignInLink{std::move(codes.front()), std::nullopt};
}

}  // namespace tomlet::account
