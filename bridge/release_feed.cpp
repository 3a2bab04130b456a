/*
 * Parses semantic versions and the release feed's JSON. `parseVersion` strips leading "v"s, cuts
 * off the build after the first '+', then the prerelease after the first '-', and needs exactly
 * three numeric fields in what is left. `compareVersions` orders versions by their numbers, then
 * by their prerelease identifiers. `offeredRelease` parses the running version and the feed, and
 * answers nullopt unless the feed's version is strictly newer. It then reads the url and signature
 * from the target's platform entry or from the top level. Bad input throws a base::Error named
 * kBadReleaseFeed.
 */
#include "bridge/release_feed.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tomlet::bridge {

namespace {

using nlohmann::json;

// Twenty digits may not fit an unsigned 64-bit number; nineteen always do.
constexpr std::size_t kMaxNumberDigits = 19;

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Leading zeros are refused except for "0" itself: "07" gives nullopt, "0" gives 0. Within the
// digit cap, the accumulation cannot overflow.
std::optional<std::uint64_t> numberOf(std::string_view text) {
  if (!isDigits(text) || text.size() > kMaxNumberDigits) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return number;
}

// Always yields at least one part. Empty text gives one empty part and "a..b" gives "a", "", "b",
// so empty identifiers reach isIdentifier and are refused there.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Numeric identifiers sort before alphanumeric ones. Two alphanumeric ones compare by byte value,
// so "Beta" comes before "alpha".
int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool aNumeric = isDigits(a);
  const bool bNumeric = isDigits(b);
  if (aNumeric && bNumeric) {
    // Numeric identifiers have no leading zeros, so the longer one is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (aNumeric != bNumeric) return aNumeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

[[noreturn]] void badFeed(std::string message) {
  throw base::Error(std::string(kBadReleaseFeed), std::move(message));
}

// A text field of `object`, nullopt when absent; any other type is an error.
std::optional<std::string> textField(const json& object, const char* name,
                                     const std::string& where) {
  // A missing field is nullopt, but a present field of any other JSON type, null included, throws.
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) badFeed(where + "'s " + name + " is not a text");
  return found->get<std::string>();
}

std::string withoutLeadingVs(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

std::optional<SemanticVersion> parseVersion(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemanticVersion version;
  // The build is cut off first, so a '-' inside it, as in "1.2.3+a-b", is not read as a
  // prerelease. An empty build, as in "1.2.3+", splits into one empty identifier and is refused.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (const auto identifier : split(build, '.')) {
      if (!isIdentifier(identifier)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // A numeric prerelease identifier must pass numberOf: "1.0.0-01" is refused, while "1.0.0-0a" is
  // kept because it is not all digits.
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    for (const auto identifier : split(text.substr(minus + 1), '.')) {
      if (!isIdentifier(identifier)) return std::nullopt;
      if (isDigits(identifier) && !numberOf(identifier)) return std::nullopt;
      version.prerelease.emplace_back(identifier);
    }
    text = text.substr(0, minus);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = numberOf(numbers[0]);
  const auto minor = numberOf(numbers[1]);
  const auto patch = numberOf(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compareVersions(const SemanticVersion& a, const SemanticVersion& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Example: 1.0.0-alpha comes before 1.0.0-alpha.1 because the shorter list wins on an equal
  // prefix. 1.0.0-alpha.2 comes before 1.0.0-alpha.10 because numeric identifiers compare by
  // length first. The build never takes part.
  const auto common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compareIdentifiers(a.prerelease[i], b.prerelease[i]); order != 0) {
      return order;
    }
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::optional<Release> offeredRelease(std::string_view feed, std::string_view runningVersion,
                                      std::string_view target) {
  const auto running = parseVersion(runningVersion);
  if (!running) {
    throw base::Error(
        std::string(kBadReleaseFeed),
        "the running version " + std::string(runningVersion) + " is not a semantic version");
  }
  // Parsing with exceptions turned off yields a discarded value for invalid JSON, which the next
  // check turns into kBadReleaseFeed.
  const json document = json::parse(feed, nullptr, false);
  if (document.is_discarded()) badFeed("the release feed is not JSON");
  if (!document.is_object()) badFeed("the release feed is not a JSON object");

  const std::string feedName = "the release feed";
  auto announced = textField(document, "version", feedName);
  // `name` is read only when `version` is absent. A `version` that is present but not a text
  // throws rather than falling back.
  if (!announced) announced = textField(document, "name", feedName);
  if (!announced) badFeed("the release feed has no version");
  const auto version = parseVersion(*announced);
  if (!version) badFeed("the release feed's version " + *announced + " is not a semantic version");
  // An equal or older version answers nullopt before platforms, url or signature are looked at, so
  // a feed lacking them still means no update.
  if (compareVersions(*version, *running) <= 0) return std::nullopt;

  const json* entry = &document;
  std::string entryName = feedName;
  // With `platforms` present, the target must be listed there; the top-level url and signature are
  // not used as a fallback.
  if (const auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object()) badFeed("the release feed's platforms is not an object");
    const auto found = platforms->find(std::string(target));
    if (found == platforms->end()) {
      badFeed("the release feed has no entry for " + std::string(target));
    }
    entryName = "the release feed's entry for " + std::string(target);
    if (!found->is_object()) badFeed(entryName + " is not an object");
    entry = &*found;
  }
  const auto url = textField(*entry, "url", entryName);
  // An empty url or signature counts as missing.
  if (!url || url->empty()) badFeed(entryName + " has no url");
  const auto signature = textField(*entry, "signature", entryName);
  if (!signature || signature->empty()) badFeed(entryName + " has no signature");
  // Only leading "v"s are removed; prerelease and build stay, so "v2.0.0-rc.1" is offered as
  // "2.0.0-rc.1".
  return Release{withoutLeadingVs(*announced), *url, *signature};
}

}  // namespace tomlet::bridge
