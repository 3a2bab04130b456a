// E-mail sign-in: POST /auth/v1/otp "mails" a six-digit code (the service
// writes it to its log; tests read it at /test/otp), POST /auth/v1/verify
// trades it for a sign-in, making the account on first sign-in.
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "service/auth_errors.h"
#include "service/auth_tokens.h"
#include "service/service.h"

namespace tomlet::service {

namespace {

using json = nlohmann::json;

// A code is valid for an hour after sending. verifyCode already treats the moment equal to
// expiresAtS as expired.
constexpr std::int64_t kCodeLifetimeS = 3600;
// The auth service lets an address ask for a new code once a minute.
constexpr std::int64_t kResendIntervalS = 60;
// randombytes_uniform draws 0 to 999,999 without modulo bias. %06u zero-pads the result, so 42
// becomes "000042".
constexpr std::uint32_t kCodeRange = 1'000'000;

std::string sixDigits() {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", randombytes_uniform(kCodeRange));
  return text;
}

bool validEmail(const std::string& email) {
  // At least one dot must follow the @, so user@localhost fails. The 254-character limit is
  // checked on the lower-cased address.
  static const std::regex kEmail(R"(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)+$)");
  return email.size() <= 254 && std::regex_match(email, kEmail);
}

// Addresses on a reserved top-level domain cannot receive mail.
bool undeliverable(const std::string& email) {
  // Checked after the format check, so these addresses get email_address_invalid rather than
  // validation_failed.
  return email.ends_with(".invalid") || email.ends_with(".test") || email.ends_with(".localhost");
}

std::optional<json> jsonBody(const httplib::Request& request) {
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object.
  // Arrays and scalars are refused the same way.
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void sendCode(Service& service, const httplib::Request& request, httplib::Response& response) {
  if (!checkApiKey(request, response)) return;
  const auto body = jsonBody(request);
  if (!body) {
    sendAuthError(request, response, 400, "bad_json", "Could not parse request body as JSON");
    return;
  }
  if (!body->contains("email") || !(*body)["email"].is_string() ||
      (*body)["email"].get<std::string>().empty()) {
    sendAuthError(request, response, 400, "validation_failed",
                  "Only an email address or phone number should be provided");
    return;
  }
  const std::string email = lowerCased((*body)["email"].get<std::string>());
  if (!validEmail(email)) {
    sendAuthError(request, response, 400, "validation_failed",
                  "Unable to validate email address: invalid format");
    return;
  }
  if (undeliverable(email)) {
    sendAuthError(request, response, 400, "email_address_invalid",
                  "Email address \"" + email + "\" is invalid");
    return;
  }
  // create_user defaults to true. Only an explicit boolean false stops sign-up for an unknown
  // address; any non-boolean value counts as true.
  const bool createUser = !body->contains("create_user") || !(*body)["create_user"].is_boolean() ||
                          (*body)["create_user"].get<bool>();
  const std::int64_t now = nowSeconds();
  enum class Outcome { sent, tooSoon, noUser };
  std::string code;
  std::int64_t waitS = 0;
  const Outcome outcome = service.state.change([&](StateData& data) {
    // An unknown address with create_user false gets 422 before any rate check or code.
    if (!createUser && !data.learnerByEmail(email)) return Outcome::noUser;
    const auto previous = data.codes.find(email);
    // Example: a code sent at 1000 and another asked for at 1045 gives 429 with 60 − 45 = 15
    // seconds to wait. At 1060 a new code replaces the old one.
    if (previous != data.codes.end() && now - previous->second.sentAtS < kResendIntervalS) {
      waitS = kResendIntervalS - (now - previous->second.sentAtS);
      return Outcome::tooSoon;
    }
    // The new code overwrites the previous entry, so only the latest code can be verified.
    code = sixDigits();
    data.codes[email] = {code, now, now + kCodeLifetimeS};
    return Outcome::sent;
  });
  switch (outcome) {
    case Outcome::noUser:
      sendAuthError(request, response, 422, "otp_disabled", "Signups not allowed for otp");
      return;
    case Outcome::tooSoon:
      sendAuthError(request, response, 429, "over_email_send_rate_limit",
                    "For security purposes, you can only request this after " +
                        std::to_string(waitS) + " seconds.");
      return;
    case Outcome::sent:
      service.log.note("otp: the code for " + email + " is " + code);
      sendAuthJson(request, response, 200, "{}");
      return;
  }
}

void verifyCode(Service& service, const httplib::Request& request, httplib::Response& response) {
  if (!checkApiKey(request, response)) return;
  const auto body = jsonBody(request);
  if (!body) {
    sendAuthError(request, response, 400, "bad_json", "Could not parse request body as JSON");
    return;
  }
  // Missing or non-string fields read as empty, and the checks below then refuse them.
  auto text = [&](const char* name) {
    return body->contains(name) && (*body)[name].is_string() ? (*body)[name].get<std::string>()
                                                             : std::string();
  };
  const std::string type = text("type");
  if (type != "email" && type != "magiclink" && type != "signup") {
    sendAuthError(request, response, 400, "validation_failed",
                  "Verify requires a verification type");
    return;
  }
  const std::string email = lowerCased(text("email"));
  const std::string token = text("token");
  if (email.empty() || token.empty()) {
    sendAuthError(request, response, 400, "validation_failed",
                  "Verify requires either a token or a token hash");
    return;
  }
  const int tokenSeconds = service.options.tokenSeconds;
  const auto session = service.state.change([&](StateData& data) -> std::optional<std::string> {
    const auto pending = data.codes.find(email);
    // Unknown, expired and wrong codes all get the same 403. A wrong token leaves the code in
    // place for another try until it expires.
    if (pending == data.codes.end() || pending->second.expiresAtS <= nowSeconds() ||
        pending->second.code != token) {
      return std::nullopt;
    }
    // The code is erased before signing in, so each code signs in at most once.
    data.codes.erase(pending);
    const Account& account = accountForEmail(data, email, "email");
    return startSignIn(data, account, tokenSeconds);
  });
  if (!session) {
    sendAuthError(request, response, 403, "otp_expired", "Token has expired or is invalid");
    return;
  }
  service.log.note("auth: signed in by code");
  // The session text from startSignIn is sent as the body unchanged, with the version header when
  // the request named one.
  sendAuthJson(request, response, 200, *session);
}

}  // namespace

void addAuthOtpRoutes(Router& server, Service& service) {
  server.Post("/auth/v1/otp",
              [&service](const httplib::Request& request, httplib::Response& response) {
                sendCode(service, request, response);
              });
  server.Post("/auth/v1/verify",
              [&service](const httplib::Request& request, httplib::Response& response) {
                verifyCode(service, request, response);
              });
}

}  // namespace tomlet::service
