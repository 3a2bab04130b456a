/*
 * Tests parsing and ordering of semantic version strings, then offeredRelease. offeredRelease
 * reads a JSON release feed and returns a Release only when the feed's version outranks the
 * running one. The helper offered fixes the platform to kTarget and the running version to
 * kRunning unless it is given another. A feed that cannot be read throws a base::Error named
 * kBadReleaseFeed whose message says what is wrong.
 */
#include "bridge/release_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tomlet::bridge {
namespace {

using ::testing::HasSubstr;

constexpr const char* kTarget = "linux-x86_64";
constexpr const char* kRunning = "0.3.1";

// A leading lowercase v is accepted, pre-release identifiers are split on dots, build metadata
// stays whole, and a number beyond 64 bits is refused. The bad inputs cover wrong part counts,
// leading zeros, empty identifiers, disallowed characters, surrounding spaces and an uppercase V.
TEST(SemanticVersion, ReadsTheFormAndRefusesEverythingElse) {
  const auto full = parseVersion("v1.20.300-beta.2+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 20u);
  EXPECT_EQ(full->patch, 300u);
  EXPECT_EQ(full->prerelease, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(full->build, "build.5");
  ASSERT_TRUE(parseVersion("1.0.0+exp-sha.5114f85"));
  EXPECT_EQ(parseVersion("1.0.0-x-y.z+a-b")->prerelease, (std::vector<std::string>{"x-y", "z"}));
  EXPECT_EQ(parseVersion("99999999999999999999.0.0"), std::nullopt);  // beyond 64 bits

  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+",
                          "1.2.3-beta..1", "1.2.3-01", "1.2.3-be_ta", "1.2.3+bu!ld", " 1.2.3",
                          "1.2.3 ", "1.2.x", "-1.2.3", "1.2.3-rc.1+", "V1.2.3", "1..3"}) {
    EXPECT_EQ(parseVersion(bad), std::nullopt) << bad;
  }
}

// Every pair is checked both ways. Numeric identifiers compare as numbers and rank below
// alphanumeric ones, the shorter identifier list comes first when the rest match, and a
// pre-release ranks below its release.
TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version comes before the next one.
  const std::vector<std::string> ordered{
      "0.3.0",      "0.3.1-alpha",  "0.3.1-alpha.1", "0.3.1-alpha.beta",
      "0.3.1-beta", "0.3.1-beta.2", "0.3.1-beta.11", "0.3.1-rc.1",
      "0.3.1",      "0.3.2",        "0.9.0",         "0.10.0",
      "1.0.0",      "2.0.0",        "10.0.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      const int order = compareVersions(*parseVersion(ordered[i]), *parseVersion(ordered[j]));
      const int expected = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(order, expected) << ordered[i] << " against " << ordered[j];
    }
  }
  // Build metadata and a leading "v" take no part.
  EXPECT_EQ(compareVersions(*parseVersion("v1.0.0+a"), *parseVersion("1.0.0+b")), 0);
}

// Pins the platform; only the running version may vary.
std::optional<Release> offered(const std::string& feed, const std::string& running = kRunning) {
  return offeredRelease(feed, running, kTarget);
}

// All four feeds give the same release. The platform entry beats the top-level fields, version
// beats name, and a name with a leading v serves when version is absent. A newer pre-release is
// also offered.
TEST(ReleaseFeed, OffersANewerReleaseFromThisPlatformsEntryOrTheTopLevel) {
  const Release expected{"0.4.0", "https://host/tomlet-0.4.0.tar.gz", "SIG"};
  const std::vector<std::string> feeds{
      R"({"version":"0.4.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{
          "darwin-aarch64":{"url":"https://host/mac.tar.gz","signature":"MAC"},
          "linux-x86_64":{"url":"https://host/tomlet-0.4.0.tar.gz","signature":"SIG"}}})",
      R"({"name":"v0.4.0","url":"https://host/tomlet-0.4.0.tar.gz","signature":"SIG"})",
      // `platforms` wins over a top level url.
      R"({"version":"0.4.0","url":"https://host/other","signature":"OTHER","platforms":{
          "linux-x86_64":{"url":"https://host/tomlet-0.4.0.tar.gz","signature":"SIG"}}})",
      // `version` wins over `name`.
      R"({"version":"0.4.0","name":"0.0.1","url":"https://host/tomlet-0.4.0.tar.gz",
          "signature":"SIG"})",
  };
  for (const auto& feed : feeds) EXPECT_EQ(offered(feed), expected) << feed;
  EXPECT_EQ(offered(R"({"version":"0.3.2-rc.1","url":"u","signature":"s"})")->version,
            "0.3.2-rc.1");
}

// An equal version, whatever its v prefix or build metadata, gives no offer, and so does an older
// one. A release does outrank a running pre-release of itself.
TEST(ReleaseFeed, TheRunningVersionAndOlderOnesGiveNoOffer) {
  for (const char* version : {"0.3.1", "v0.3.1", "0.3.1+rebuilt", "0.3.0", "0.3.1-rc.9", "0.2.9"}) {
    const std::string feed =
        std::string(R"({"version":")") + version + R"(","url":"u","signature":"s"})";
    EXPECT_EQ(offered(feed), std::nullopt) << version;
  }
  // Nothing to offer, so a missing entry for this platform does not matter.
  EXPECT_EQ(offered(R"({"version":"0.3.0","platforms":{}})"), std::nullopt);
  EXPECT_TRUE(offered(R"({"version":"0.3.1","url":"u","signature":"s"})", "0.3.1-rc.2"));
}

// Each feed must throw, so reaching ADD_FAILURE means the feed was read; messages are matched as
// substrings. An empty url counts as missing, and the platform checks apply even when a top-level
// url and signature exist.
TEST(ReleaseFeed, AFeedThatCannotBeReadIsRefusedSayingWhy) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "not JSON"},
      {"{\"version\":", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"url":"u","signature":"s"})", "has no version"},
      {R"({"version":4,"url":"u","signature":"s"})", "version is not a text"},
      {R"({"version":"four","url":"u","signature":"s"})",
       "the release feed's version four is not a semantic version"},
      {R"({"version":"0.4.0","signature":"s"})", "the release feed has no url"},
      {R"({"version":"0.4.0","url":"","signature":"s"})", "the release feed has no url"},
      {R"({"version":"0.4.0","url":"u"})", "the release feed has no signature"},
      {R"({"version":"0.4.0","url":"u","signature":7})", "signature is not a text"},
      {R"({"version":"0.4.0","platforms":[]})", "platforms is not an object"},
      {R"({"version":"0.4.0","url":"u","signature":"s","platforms":{"darwin-aarch64":{}}})",
       "has no entry for linux-x86_64"},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":"u"}})",
       "entry for linux-x86_64 is not an object"},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the release feed's entry for linux-x86_64 has no url"},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the release feed's entry for linux-x86_64 has no signature"},
  };
  for (const auto& [feed, message] : cases) {
    try {
      offered(feed);
      ADD_FAILURE() << "read: " << feed;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.name(), kBadReleaseFeed) << feed;
      EXPECT_THAT(error.message(), HasSubstr(message)) << feed;
    }
  }
}

}  // namespace
}  // namespace tomlet::bridge
