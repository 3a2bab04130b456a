// Answers of the auth service in its own form. A request that names API
// version 2024-01-01 or later in X-Supabase-Api-Version gets {code, message}
// and that header back; older requests get {code: <status>, error_code, msg}.
#pragma once

#include <httplib.h>

#include <string_view>

namespace tomlet::service {

inline constexpr std::string_view kApiVersionHeader = "X-Supabase-Api-Version";

void sendAuthError(const httplib::Request& request, httplib::Response& response, int status,
                   std::string_view errorCode, std::string_view message);
// A JSON success answer, with the version header when the request named one.
void sendAuthJson(const httplib::Request& request, httplib::Response& response, int status,
                  const std::string& body);

// The gateway's check of the publishable key (apikey header, or the query
// parameter of a page opened in a browser); answers 401 itself and returns
// false when it fails.
bool checkApiKey(const httplib::Request& request, httplib::Response& response);

}  // namespace tomlet::service
