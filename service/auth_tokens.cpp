/*
 * Issues and checks sign-in tokens held in the shared StateData. startSignIn records a new sign-in
 * and renewSignIn reuses an existing one; both go through sessionBody, which signs an HS256 JWT
 * with data.tokenSecret, stores a fresh unused refresh grant and returns the session JSON.
 * verifyAccessToken reverses the signing: it checks the HMAC, then the claims and expiry, then
 * that the sign-in still exists and belongs to the named learner. None of these functions locks
 * data itself; the callers in auth_token.cpp run them inside service.state.change.
 */
#include "service/auth_tokens.h"

#include <sodium.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tomlet::service {

namespace {

using ojson = nlohmann::ordered_json;

// Each refresh token is made from 24 random bytes.
constexpr std::size_t kRefreshTokenBytes = 24;
constexpr const char* kAudience = "authenticated";

// Encodes as unpadded URL-safe base64; sodium_base64_encoded_len counts a trailing NUL, so the
// string is cut back with strlen, e.g. 3 bytes give 4 characters and 32 bytes give 43.
std::string base64Url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The output buffer is as long as the input, which decoding never exceeds; padding or any
// character outside the URL-safe alphabet makes sodium_base642bin fail and the result nullopt.
std::optional<std::string> fromBase64Url(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// Returns the raw 32-byte HMAC-SHA-256 of the signed part, keyed with the whole secret; callers
// base64url-encode it or compare it as bytes.
std::string signature(const std::string& secret, std::string_view signedPart) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signedPart.data()),
                                signedPart.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// Formats UTC seconds as ISO 8601 with a Z suffix, e.g. 0 gives "1970-01-01T00:00:00Z".
std::string isoTime(std::int64_t seconds) {
  const std::time_t time = seconds;
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Both at() lookups throw if the sign-in or its account is missing; the callers pass a sign-in
// they have just created or just found in the map.
std::string sessionBody(StateData& data, const std::string& signInId, int tokenSeconds) {
  const SignIn& signIn = data.signIns.at(signInId);
  const Account& account = data.accounts.at(signIn.learnerId);
  const std::int64_t now = nowSeconds();
  const std::int64_t expiresAt = now + tokenSeconds;
  const ojson header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // ordered_json keeps the claims in this written order inside the token; role and aud carry the
  // same value.
  const ojson claims = {{"aud", kAudience},         {"exp", expiresAt},       {"iat", now},
                        {"sub", account.learnerId}, {"email", account.email}, {"role", kAudience},
                        {"session_id", signInId},   {"jti", randomUuid()}};
  // The signature covers the encoded "header.claims" text, which is exactly the part
  // verifyAccessToken takes up to the last dot.
  const std::string signedPart = base64Url(header.dump()) + "." + base64Url(claims.dump());
  const std::string accessToken =
      signedPart + "." + base64Url(signature(data.tokenSecret, signedPart));
  const std::string refreshToken = randomToken(kRefreshTokenBytes);
  // Every body adds a new unused grant; earlier grants of the same sign-in stay in the map until
  // refresh or logout removes them.
  data.refreshGrants[refreshToken] = {signInId, false};
  const ojson user = {
      {"id", account.learnerId},
      {"aud", kAudience},
      {"role", kAudience},
      {"email", account.email},
      {"email_confirmed_at", isoTime(account.createdAtS)},
      {"app_metadata", {{"provider", account.provider}, {"providers", {account.provider}}}},
      {"user_metadata", ojson::object()},
      {"created_at", isoTime(account.createdAtS)},
      {"updated_at", isoTime(now)}};
  const ojson body = {{"access_token", accessToken},   {"token_type", "bearer"},
                      {"expires_in", tokenSeconds},    {"expires_at", expiresAt},
                      {"refresh_token", refreshToken}, {"user", user}};
  return body.dump();
}

}  // namespace

std::string startSignIn(StateData& data, const Account& account, int tokenSeconds) {
  const std::string signInId = randomUuid();
  // The sign-in is stored before sessionBody runs, because sessionBody looks it up by ID.
  data.signIns[signInId] = {account.learnerId, nowSeconds()};
  return sessionBody(data, signInId, tokenSeconds);
}

std::string renewSignIn(StateData& data, const std::string& signInId, int tokenSeconds) {
  return sessionBody(data, signInId, tokenSeconds);
}

std::optional<AccessClaims> verifyAccessToken(const StateData& data, const std::string& token) {
  const std::size_t first = token.find('.');
  const std::size_t second = token.rfind('.');
  // A token needs at least two dots; the first and last dot mark where the payload starts and
  // ends.
  if (first == std::string::npos || second == first) return std::nullopt;
  const std::string_view signedPart(token.data(), second);
  const auto given = fromBase64Url(std::string_view(token).substr(second + 1));
  const std::string expected = signature(data.tokenSecret, signedPart);
  // The signature is checked before any claim is parsed; sodium_memcmp's running time does not
  // depend on where the bytes differ, and the size check comes first so it never reads past a
  // shorter MAC.
  if (!given || given->size() != expected.size() ||
      sodium_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto payload = fromBase64Url(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string() ||
      !claims.contains("session_id") || !claims["session_id"].is_string() ||
      !claims.contains("exp") || !claims["exp"].is_number_integer()) {
    return std::nullopt;
  }
  AccessClaims out{claims["sub"].get<std::string>(), claims["session_id"].get<std::string>(),
                   claims["exp"].get<std::int64_t>()};
  // A token whose exp equals the current second already counts as expired, e.g. exp 1000 at now
  // 1000.
  if (out.expiresAtS <= nowSeconds()) return std::nullopt;
  const auto signIn = data.signIns.find(out.signInId);
  // Because the sign-in must still exist, ending it at logout stops every access token issued for
  // it at once, even before expiry.
  if (signIn == data.signIns.end() || signIn->second.learnerId != out.learnerId) {
    return std::nullopt;
  }
  return out;
}

Account& accountForEmail(StateData& data, const std::string& email, const std::string& provider) {
  // A known address returns its account unchanged, so the provider recorded at the first sign-in
  // stays even when another provider is used later.
  if (const auto id = data.learnerByEmail(email)) return data.accounts.at(*id);
  Account account;
  account.learnerId = randomUuid();
  account.email = email;
  account.provider = provider;
  account.createdAtS = nowSeconds();
  // Returns a reference to the copy stored in the map, not to the local.
  return data.accounts[account.learnerId] = account;
}

}  // namespace tomlet::service
