// Provider sign-in: GET /auth/v1/authorize is a local page standing for
// Google's or Apple's; its answer returns the browser to `redirect_to` (the
// API's /signed-in page) with a one-time `code`, or with an `error` when the
// learner cancels. /signed-in hands that on to the app as a tomlet:// link.
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "service/http_util.h"
#include "service/service.h"

namespace tomlet::service {

namespace {

// Only these two names pass; every route below refuses any other provider before using the rest of
// the request.
bool knownProvider(const std::string& provider) {
  return provider == "google" || provider == "apple";
}

// Any value other than "apple" maps to the other display name, so it is only reached after
// knownProvider has passed.
std::string providerName(const std::string& provider) {
  return provider == "apple" ? "Apple" : "Google";
}

// Only the value is HTML-escaped, so the name must be a fixed literal, as it is at every call
// here.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + escapeHtml(value) +
         "\">";
}

// Uses "?" when the URL has no query yet and "&" otherwise, e.g. ".../signed-in" plus "code=x"
// gives ".../signed-in?code=x", while ".../signed-in?a=1" gives "...?a=1&code=x".
std::string withQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// Only the API's own return page may be the target of a sign-in.
bool allowedReturn(const Service& service, const std::string& redirectTo) {
  // An exact string match: a trailing slash, an added query or another host is refused.
  return redirectTo == service.origin + "/signed-in";
}

// Checks provider, return address and code challenge in that order, answering 400 at the first
// failure, then renders a form that posts every checked value back to the consent route.
void authorizePage(Service& service, const httplib::Request& request, httplib::Response& response) {
  const std::string provider = request.get_param_value("provider");
  const std::string redirectTo = request.get_param_value("redirect_to");
  const std::string challenge = request.get_param_value("code_challenge");
  const std::string method = request.get_param_value("code_challenge_method");
  if (!knownProvider(provider)) {
    sendHtml(response, 400, "Sign-in refused",
             "<h1>Sign-in refused</h1><p>Unsupported provider: provider is not enabled.</p>");
    return;
  }
  if (!allowedReturn(service, redirectTo)) {
    sendHtml(response, 400, "Sign-in refused",
             "<h1>Sign-in refused</h1><p>The return address is not allowed.</p>");
    return;
  }
  // A missing challenge reads as empty and fails the length test; lengths outside 43 to 128
  // characters and methods other than s256 (either case) or plain are refused.
  if (challenge.size() < 43 || challenge.size() > 128 ||
      (method != "s256" && method != "S256" && method != "plain")) {
    sendHtml(response, 400, "Sign-in refused",
             "<h1>Sign-in refused</h1><p>This sign-in needs a PKCE code challenge.</p>");
    return;
  }
  const std::string name = providerName(provider);
  // The field is prefilled from the provider name and the build's sample domain; the learner may
  // edit it before posting.
  const std::string email = provider + ".learner@" + std::string(buildconfig::kSampleEmailDomain);
  std::string body =
      "<h1>Sign in with " + name + "</h1>" + "<p>This page of the local service stands for " +
      name + "'s sign-in. Choose the address to sign in with.</p>" +
      "<form method=\"post\" action=\"/auth/v1/authorize/consent\">" +
      hidden("provider", provider) + hidden("redirect_to", redirectTo) +
      hidden("code_challenge", challenge) +
      hidden("code_challenge_method", method == "plain" ? "plain" : "s256") +
      "<p><label>E-mail <input name=\"email\" type=\"email\" value=\"" + escapeHtml(email) +
      "\" required></label></p>" + "<button name=\"choice\" value=\"allow\">Continue</button>" +
      "<button name=\"choice\" value=\"deny\">Cancel</button></form>";
  sendHtml(response, 200, "Sign in with " + name, body);
}

// A cancel redirects with an error; an accept stores a one-time flow under a fresh code and
// redirects with that code.
void consent(Service& service, const httplib::Request& request, httplib::Response& response) {
  const std::string provider = request.get_param_value("provider");
  const std::string redirectTo = request.get_param_value("redirect_to");
  const std::string challenge = request.get_param_value("code_challenge");
  const std::string method = request.get_param_value("code_challenge_method");
  std::string email = request.get_param_value("email");
  // Lowercases byte by byte, so "Ann@Example" and "ann@example" are stored and looked up as the
  // same text.
  for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hidden fields are checked again because this POST can arrive without the page; here the
  // challenge only has to be non-empty.
  if (!knownProvider(provider) || !allowedReturn(service, redirectTo) || challenge.empty()) {
    sendHtml(response, 400, "Sign-in refused",
             "<h1>Sign-in refused</h1><p>The sign-in form was incomplete.</p>");
    return;
  }
  // Any choice other than "allow", including none, counts as a cancel, and the e-mail is not
  // checked on that path.
  if (request.get_param_value("choice") != "allow") {
    response.status = 303;
    response.set_header("Location",
                        withQuery(redirectTo,
                                  "error=access_denied&error_code=provider_denied&"
                                  "error_description=" +
                                      encodeQueryValue("The learner cancelled the sign-in")));
    return;
  }
  if (email.find('@') == std::string::npos || email.size() > 254) {
    sendHtml(response, 400, "Sign-in refused",
             "<h1>Sign-in refused</h1><p>That is not an e-mail address.</p>");
    return;
  }
  // The same random UUID is the code sent to the browser and the key of the stored flow; the
  // creation time lets the exchange enforce its lifetime.
  const std::string authCode = randomUuid();
  service.state.change([&](StateData& data) {
    data.flows[authCode] = {challenge, method, provider, email, nowSeconds()};
  });
  // A 303 makes the browser follow with GET, so the form POST is not replayed at the return page.
  response.status = 303;
  response.set_header("Location", withQuery(redirectTo, "code=" + encodeQueryValue(authCode)));
}

// An error parameter wins over a code; with neither, the app link reports missing_code.
void signedInPage(const httplib::Request& request, httplib::Response& response) {
  const std::string base = std::string(buildconfig::kLinkScheme) + "://signed-in";
  std::string link;
  if (request.has_param("error")) {
    link = base + "?error=" + encodeQueryValue(request.get_param_value("error"));
  } else if (request.has_param("code")) {
    link = base + "?code=" + encodeQueryValue(request.get_param_value("code"));
  } else {
    link = base + "?error=missing_code";
  }
  // Failure is read back from the built link, so both a passed-on error and missing_code give the
  // failure title.
  const bool failed = link.find("?error=") != std::string::npos;
  const std::string title = failed ? "Sign-in did not finish" : "Signed in";
  // An error in the fragment never reaches the server: the page passes it on.
  std::string body = "<h1>" + title + "</h1><p>" +
                     (failed ? "The sign-in did not finish. Return to Tomlet to try again."
                             : "You are signed in. Return to Tomlet to go on.") +
                     "</p><p><a class=\"button\" id=\"back\" href=\"" + escapeHtml(link) +
                     "\">Open Tomlet</a></p><script>(function(){var h=location.hash.slice(1);"
                     "var l=document.getElementById('back').getAttribute('href');"
                     "if(/(^|&)error=/.test(h)){l='" +
                     base +
                     "?'+h;document.getElementById('back').setAttribute('href',l);}"
                     "location.replace(l);})();</script>";
  // The script navigates to the link at once; the anchor offers the same link to open by hand.
  sendHtml(response, 200, title, body);
}

}  // namespace

// The handlers capture the service by reference, so it must outlive the router; /signed-in reads
// no service state.
void addAuthProviderRoutes(Router& server, Service& service) {
  server.Get("/auth/v1/authorize",
             [&service](const httplib::Request& request, httplib::Response& response) {
               authorizePage(service, request, response);
             });
  server.Post("/auth/v1/authorize/consent",
              [&service](const httplib::Request& request, httplib::Response& response) {
                consent(service, request, response);
              });
  server.Get("/signed-in", [](const httplib::Request& request, httplib::Response& response) {
    signedInPage(request, response);
  });
}

}  // namespace tomlet::service
