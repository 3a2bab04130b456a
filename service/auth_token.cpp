// POST /auth/v1/token: the PKCE code exchange (grant_type=pkce) and the
// refresh (grant_type=refresh_token, each refresh token usable once);
// POST /auth/v1/logout?scope=local ends the sign-in the access token names.
#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "service/auth_errors.h"
#include "service/auth_tokens.h"
#include "service/http_util.h"
#include "service/service.h"

namespace tomlet::service {

namespace {

using json = nlohmann::json;

// A provider sign-in must be exchanged within five minutes of its consent.
constexpr std::int64_t kFlowLifetimeS = 300;

// Yields the member only when the body is an object and the member is a JSON string; a number,
// null or missing member all read as empty, which callers treat as absent.
std::string textMember(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string()
             ? body[name].get<std::string>()
             : std::string();
}

// The unpadded base64url SHA-256 of the verifier (the S256 method).
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_encoded_len(sizeof digest, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), digest, sizeof digest, variant);
  // sodium_base64_encoded_len counts a trailing NUL, so the string is cut back to the written
  // text, 43 characters for a 32-byte digest.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The lookup, the removal of the code, the checks and the sign-in all happen in one state change;
// the outcome then picks the reply.
void exchangeCode(Service& service, const httplib::Request& request, httplib::Response& response,
                  const json& body) {
  const std::string authCode = textMember(body, "auth_code");
  const std::string verifier = textMember(body, "code_verifier");
  if (authCode.empty() || verifier.empty()) {
    sendAuthError(request, response, 400, "validation_failed",
                  "invalid request: both auth code and code verifier should be non-empty");
    return;
  }
  enum class Outcome { signedIn, notFound, expired, mismatch };
  std::string session;
  const int tokenSeconds = service.options.tokenSeconds;
  const Outcome outcome = service.state.change([&](StateData& data) {
    const auto flow = data.flows.find(authCode);
    if (flow == data.flows.end()) return Outcome::notFound;
    // The code is spent whatever the outcome.
    const ProviderFlow used = flow->second;
    data.flows.erase(flow);
    // E.g. a flow made at 1000 s can be exchanged through 1300 s; at 1301 the difference is 301
    // and it is expired.
    if (nowSeconds() - used.createdAtS > kFlowLifetimeS) return Outcome::expired;
    // With plain the verifier itself must equal the stored challenge; otherwise its S256 form
    // must.
    const std::string expected = used.method == "plain" ? verifier : s256(verifier);
    if (expected != used.challenge) return Outcome::mismatch;
    // An account already known for the address is reused; otherwise one is made recording this
    // provider.
    const Account& account = accountForEmail(data, used.email, used.provider);
    // session is filled only here, so only the signedIn case below sends it.
    session = startSignIn(data, account, tokenSeconds);
    return Outcome::signedIn;
  });
  // Because the code was erased before the expiry and verifier checks, a late or wrong attempt
  // also spends it, and any retry gets flow_state_not_found.
  switch (outcome) {
    case Outcome::notFound:
      sendAuthError(request, response, 404, "flow_state_not_found",
                    "invalid flow state, no valid flow state found");
      return;
    case Outcome::expired:
      sendAuthError(request, response, 403, "flow_state_expired",
                    "invalid flow state, flow state has expired");
      return;
    case Outcome::mismatch:
      sendAuthError(request, response, 403, "bad_code_verifier",
                    "code challenge does not match previously saved code verifier");
      return;
    case Outcome::signedIn:
      service.log.note("auth: signed in through a provider");
      sendAuthJson(request, response, 200, session);
      return;
  }
}

// Each exchange marks the presented grant used and issues a new access and refresh pair for the
// same sign-in.
void refresh(Service& service, const httplib::Request& request, httplib::Response& response,
             const json& body) {
  const std::string token = textMember(body, "refresh_token");
  if (token.empty()) {
    sendAuthError(request, response, 400, "validation_failed", "Refresh Token is required");
    return;
  }
  enum class Outcome { renewed, notFound, used };
  std::string session;
  const int tokenSeconds = service.options.tokenSeconds;
  const Outcome outcome = service.state.change([&](StateData& data) {
    const auto grant = data.refreshGrants.find(token);
    // A grant whose sign-in has already ended is treated as unknown.
    if (grant == data.refreshGrants.end() || !data.signIns.contains(grant->second.signInId)) {
      return Outcome::notFound;
    }
    if (grant->second.used) {
      // A refresh token used twice may have been stolen: the sign-in ends.
      const std::string signInId = grant->second.signInId;
      data.signIns.erase(signInId);
      // Every grant of that sign-in is dropped, including the newest unused one, so no token of it
      // can refresh again.
      std::erase_if(data.refreshGrants,
                    [&](const auto& entry) { return entry.second.signInId == signInId; });
      return Outcome::used;
    }
    // The grant is kept, only marked, so a replay of this token is caught by the used check above.
    grant->second.used = true;
    session = renewSignIn(data, grant->second.signInId, tokenSeconds);
    return Outcome::renewed;
  });
  switch (outcome) {
    case Outcome::notFound:
      sendAuthError(request, response, 400, "refresh_token_not_found",
                    "Invalid Refresh Token: Refresh Token Not Found");
      return;
    case Outcome::used:
      sendAuthError(request, response, 400, "refresh_token_already_used",
                    "Invalid Refresh Token: Already Used");
      return;
    case Outcome::renewed:
      sendAuthJson(request, response, 200, session);
      return;
  }
}

// The API key is checked first; the grant type comes from the query string, while both grants need
// a JSON object body.
void token(Service& service, const httplib::Request& request, httplib::Response& response) {
  if (!checkApiKey(request, response)) return;
  const std::string grantType = request.get_param_value("grant_type");
  // With exceptions off, bad or empty input parses to a discarded value, which is not an object
  // and so gets bad_json.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    sendAuthError(request, response, 400, "bad_json", "Could not parse request body as JSON");
    return;
  }
  if (grantType == "pkce") {
    exchangeCode(service, request, response, body);
  } else if (grantType == "refresh_token") {
    refresh(service, request, response, body);
  } else {
    sendAuthError(request, response, 400, "validation_failed", "unsupported_grant_type");
  }
}

void logout(Service& service, const httplib::Request& request, httplib::Response& response) {
  if (!checkApiKey(request, response)) return;
  // Without a scope parameter the logout is global.
  const std::string scope =
      request.has_param("scope") ? request.get_param_value("scope") : "global";
  if (scope != "local" && scope != "global" && scope != "others") {
    sendAuthError(request, response, 400, "validation_failed",
                  "Unsupported logout scope \"" + scope + "\"");
    return;
  }
  const auto token = bearerToken(request);
  if (!token) {
    sendAuthError(request, response, 401, "no_authorization",
                  "This endpoint requires a Bearer token");
    return;
  }
  // Verifying the token and removing sign-ins happen in one state change, so the sign-in checked
  // is the one ended.
  const bool ended = service.state.change([&](StateData& data) {
    const auto claims = verifyAccessToken(data, *token);
    if (!claims) return false;
    // local ends only the token's sign-in, others ends the learner's remaining sign-ins, global
    // ends all of the learner's including this one.
    auto ends = [&](const std::string& signInId) {
      if (scope == "local") return signInId == claims->signInId;
      if (scope == "others")
        return signInId != claims->signInId &&
               data.signIns.at(signInId).learnerId == claims->learnerId;
      return data.signIns.at(signInId).learnerId == claims->learnerId;
    };
    // IDs are gathered first and erased afterwards, so the loop over data.signIns never runs while
    // entries are being removed.
    std::set<std::string> ending;
    for (const auto& [id, signIn] : data.signIns) {
      if (ends(id)) ending.insert(id);
    }
    std::erase_if(data.signIns, [&](const auto& entry) { return ending.contains(entry.first); });
    // The refresh grants of every ended sign-in go too, so none of them can renew it.
    std::erase_if(data.refreshGrants,
                  [&](const auto& entry) { return ending.contains(entry.second.signInId); });
    return true;
  });
  // A bad signature, a past expiry or an ended sign-in all give this single 403.
  if (!ended) {
    sendAuthError(request, response, 403, "bad_jwt",
                  "invalid JWT: unable to parse or verify signature, token is expired");
    return;
  }
  // Success answers 204 with no body.
  response.status = 204;
}

}  // namespace

// Both handlers capture the service by reference, so it must outlive the router.
void addAuthTokenRoutes(Router& server, Service& service) {
  server.Post("/auth/v1/token",
              [&service](const httplib::Request& request, httplib::Response& response) {
                token(service, request, response);
              });
  server.Post("/auth/v1/logout",
              [&service](const httplib::Request& request, httplib::Response& response) {
                logout(service, request, response);
              });
}

}  // namespace tomlet::service
