/*
 * Parses an https project address into its public key and envelope URL, using a reduced form of
 * URL parsing. It strips blanks, accepts either slash, splits the authority at its last '@', and
 * lowercases the host while dropping a default port. Any step that does not fit rejects with
 * nullopt, so a URL is built only from a non-empty user, a checked host and an all-digit path.
 */
#include "telemetry/dsn.h"

#include <algorithm>
#include <cctype>

namespace tomlet::telemetry {

namespace {

constexpr unsigned kDefaultHttpsPort = 443;
constexpr unsigned kMaxPort = 65535;

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isSlash(char c) { return c == '/' || c == '\\'; }

// Empty text is not all digits, so an empty project id rejects.
bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isDigit);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// URLs ignore surrounding spaces and controls, and tabs or line breaks inside.
std::string cleaned(std::string_view text) {
  // Every byte at or below space counts as blank at the ends. Inside the text only tab, line feed
  // and carriage return are removed, and an inner space stays.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// A registered name or IPv4 address: no characters a host may not hold.
// Non-ASCII (international) names are not accepted.
bool validHostName(std::string_view host) {
  // Only forbidden characters are checked, so dots, label lengths and IPv4 forms get no further
  // validation.
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return !host.empty() && std::ranges::all_of(host, [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && kForbidden.find(c) == std::string_view::npos;
  });
}

// Only the character set is checked; a bracketed host keeps its brackets in the URL.
bool validIpv6(std::string_view inside) {
  return !inside.empty() &&
         std::ranges::all_of(inside, [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

// "host", "host:port", "[v6]" or "[v6]:port" -> "host" or "host:port", with
// the default port left out as a URL writes it; nullopt when malformed.
std::optional<std::string> hostWithPort(std::string_view authority) {
  std::string_view host;
  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // For "[]", close is 1, so the inside is empty and the address rejects.
    if (close == std::string_view::npos || !validIpv6(authority.substr(1, close - 1))) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    afterHost = authority.substr(close + 1);
    // Anything after ']' other than a port, such as "[::1]x", rejects.
    if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // Without a colon the whole authority is the host and there is no port.
    afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!validHostName(host)) return std::nullopt;
  }
  std::string out = lowered(host);
  if (afterHost.empty() || afterHost.size() == 1) return out;  // no port, or "host:"
  const std::string_view port = afterHost.substr(1);
  if (!allDigits(port)) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    // The bound is checked after each digit, so a long port cannot overflow. Leading zeros are
    // allowed: "0443" reads as 443 and is dropped, while "00080" becomes ":80".
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  if (value != kDefaultHttpsPort) out += ":" + std::to_string(value);
  return out;
}

}  // namespace

std::optional<Dsn> parseDsn(std::string_view dsn) {
  const std::string text = cleaned(dsn);
  std::string_view rest = text;

  const auto colon = rest.find(':');
  // The scheme must start with a letter and cannot be empty.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(rest.front())) return std::nullopt;
  const std::string_view scheme = rest.substr(0, colon);
  const bool schemeChars = std::ranges::all_of(
      scheme, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
  // The scheme is compared lowercased, so "HTTPS" passes.
  if (!schemeChars || lowered(scheme) != "https") return std::nullopt;
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);

  // Any number of slashes or backslashes after the scheme were skipped, even none, so
  // "https:k@h/1" parses. The authority ends at the first slash, backslash, '?' or '#'.
  const auto authorityEnd = std::min(rest.find_first_of("/\\?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd);

  // The user information runs to the last '@'; the user part to its first ':'.
  const auto at = authority.rfind('@');
  // With no '@' there is no public key.
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userInfo = authority.substr(0, at);
  // Only the text before the first ':' becomes the key, so "k:s@h" gives key "k" and the part
  // after the colon is dropped.
  const std::string_view user = userInfo.substr(0, userInfo.find(':'));
  if (user.empty()) return std::nullopt;
  const auto host = hostWithPort(authority.substr(at + 1));
  if (!host) return std::nullopt;

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  while (!path.empty() && isSlash(path.front())) path.remove_prefix(1);
  if (!allDigits(path)) return std::nullopt;

  return Dsn{std::string(user), "https://" + *host + "/api/" + std::string(path) + "/envelope/"};
}

}  // namespace tomlet::telemetry
