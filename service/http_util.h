// Small pieces every route uses: JSON and failure answers in the service
// API's form, the bearer token of a request, and HTML pages.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace tomlet::service {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kStreamType = "application/x-ndjson";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

void sendJson(httplib::Response& response, int status, const std::string& body);
// A service API failure body {code, message}.
void sendFailure(httplib::Response& response, int status, std::string_view code,
                 std::string_view message);
void sendHtml(httplib::Response& response, int status, std::string_view title,
              std::string_view bodyHtml);

// The token of an "Authorization: Bearer <token>" header.
std::optional<std::string> bearerToken(const httplib::Request& request);

std::string escapeHtml(std::string_view text);
// Percent-encodes all but unreserved characters (a query value).
std::string encodeQueryValue(std::string_view text);

}  // namespace tomlet::service
