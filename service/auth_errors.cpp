/*
 * Formats the auth endpoints' answers in one of two shapes, chosen per request by the API version
 * header, and checks the publishable key. datedApi picks the shape. sendAuthError builds a body to
 * match and echoes the fixed version value, while sendAuthJson only adds that header. checkApiKey
 * answers 401 itself, with a different message for a missing key and a wrong one.
 */
#include "service/auth_errors.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "build_config.h"
#include "service/http_util.h"

namespace tomlet::service {

namespace {

constexpr std::string_view kVersion20240101 = "2024-01-01";

// Whether the request asks for the dated API: a valid date on or after
// 2024-01-01 (dates compare as text in this form).
bool datedApi(const httplib::Request& request) {
  const std::string value = request.get_header_value(std::string(kApiVersionHeader).c_str());
  static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
  // A later date such as 2025-06-30 still gets 2024-01-01 echoed back. A malformed value such as
  // 2024-1-1 fails the pattern and gets the older shape.
  return std::regex_match(value, kDate) && value >= kVersion20240101;
}

}  // namespace

void sendAuthError(const httplib::Request& request, httplib::Response& response, int status,
                   std::string_view errorCode, std::string_view message) {
  nlohmann::ordered_json body;
  if (datedApi(request)) {
    response.set_header(std::string(kApiVersionHeader), std::string(kVersion20240101));
    body = {{"code", errorCode}, {"message", message}};
  } else {
    body = {{"code", status}, {"error_code", errorCode}, {"msg", message}};
  }
  sendJson(response, status, body.dump());
}

void sendAuthJson(const httplib::Request& request, httplib::Response& response, int status,
                  const std::string& body) {
  if (datedApi(request)) {
    response.set_header(std::string(kApiVersionHeader), std::string(kVersion20240101));
  }
  sendJson(response, status, body);
}

bool checkApiKey(const httplib::Request& request, httplib::Response& response) {
  std::string key = request.get_header_value("apikey");
  // The header takes precedence; the query parameter is read only when the header is absent or
  // empty.
  if (key.empty() && request.has_param("apikey")) key = request.get_param_value("apikey");
  if (key == buildconfig::kSupabasePublishableKey) return true;
  nlohmann::ordered_json body;
  if (key.empty()) {
    body = {{"message", "No API key found in request"},
            {"hint", "No `apikey` request header or url param was found."}};
  } else {
    body = {{"message", "Invalid API key"},
            {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
  }
  sendJson(response, 401, body.dump());
  return false;
}

}  // namespace tomlet::service
