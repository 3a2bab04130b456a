/*
 * Builds the HTTP answers that routes share: JSON bodies, service API failures wrapped by
 * voice::writeFailure, and full HTML pages. It also reads the Bearer token of a request and offers
 * two text encoders. sendFailure rests on sendJson. sendHtml runs only the title through
 * escapeHtml and puts the body HTML in as given, so callers escape their own text.
 */
#include "service/http_util.h"

#include "voice/wire_records.h"

namespace tomlet::service {

void sendJson(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, std::string(kJsonType));
}

void sendFailure(httplib::Response& response, int status, std::string_view code,
                 std::string_view message) {
  sendJson(response, status,
           voice::writeFailure(voice::Failure{std::string(code), std::string(message)}));
}

void sendHtml(httplib::Response& response, int status, std::string_view title,
              std::string_view bodyHtml) {
  response.status = status;
  // The title is escaped, but bodyHtml is appended unchanged below, so any user text in it must
  // already have gone through escapeHtml.
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
      escapeHtml(title) +
      "</title><style>body{font-family:sans-serif;max-width:32rem;margin:3rem auto;"
      "padding:0 1rem;color:#222}button,a.button{font-size:1rem;padding:.5rem 1rem;"
      "margin:.25rem}</style></head><body>\n";
  page += bodyHtml;
  page += "\n</body></html>\n";
  response.set_content(page, std::string(kHtmlType));
}

std::optional<std::string> bearerToken(const httplib::Request& request) {
  const std::string value = request.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // A value no longer than "Bearer " (7 characters) has no room for a token, so an absent header
  // or a bare "Bearer" gives nullopt.
  if (value.size() <= kScheme.size()) return std::nullopt;
  // The scheme name is case-insensitive.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return std::nullopt;
    }
  }
  std::string token = value.substr(kScheme.size());
  while (!token.empty() && token.back() == ' ') token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string encodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only RFC 3986 unreserved characters pass through. Every other byte becomes %XX in upper-case
    // hex, including each byte of a multi-byte UTF-8 character: a space gives %20 and "é" gives
    // %C3%A9.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace tomlet::service
