// The release feed (`latest.json`) as the updater reads it, and the semantic
// versions it compares: a feed offers a release only when it announces a
// version newer than the running one, never an older or the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomlet::bridge {

// A feed that cannot be read, or that lacks what an offered release needs.
inline constexpr std::string_view kBadReleaseFeed = "BadReleaseFeed";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after '-'
  std::string build;                    // after '+'; no part in precedence
};

// Reads "1.2.3", "1.2.3-beta.2+build.5" and the like; leading "v"s are
// ignored. Nullopt for anything that is not a semantic version.
std::optional<SemanticVersion> parseVersion(std::string_view text);

// Semantic-version precedence: negative, zero or positive as `a` comes
// before, with or after `b`.
int compareVersions(const SemanticVersion& a, const SemanticVersion& b);

// A newer release, with what it takes to fetch and check it.
struct Release {
  std::string version;  // as the feed announces it, leading "v"s removed
  std::string url;
  std::string signature;  // the minisign signature file's text, as the feed carries it
  friend bool operator==(const Release&, const Release&) = default;
};

// The release `feed` offers to a program at `runningVersion` on `target`
// ("linux-x86_64"): the version comes from `version` (or `name`); the url and
// signature from `platforms[target]`, or from the top level when the feed has
// no `platforms`. Nullopt when the announced version is not newer. Throws
// kBadReleaseFeed naming what is wrong.
std::optional<Release> offeredRelease(std::string_view feed, std::string_view runningVersion,
                                      std::string_view target);

}  // namespace tomlet::bridge
