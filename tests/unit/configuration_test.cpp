/*
 * Tests readConfiguration, which strips trailing slashes from the URL settings and the key, passes
 * the DSN and the updates flag through, and throws MissingSetting naming any empty required
 * setting. Also checks that the built-in values pass and that the pet role comes only from the
 * exact label "pet".
 */
#include "bridge/configuration.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "bridge/window_role.h"

namespace tomlet::bridge {
namespace {

TEST(ConfigurationTest, UrlSettingsLoseEveryTrailingSlash) {
  // The key loses its trailing slash as well, though it is not a URL.
  const ConfigurationValues values{"https://auth.example.com//", "sb_publishable_key/",
                                   "https://api.example.com/", "https://k@h/1", true};
  const Configuration configuration = readConfiguration(values);
  EXPECT_EQ(configuration.supabaseUrl, "https://auth.example.com");
  EXPECT_EQ(configuration.apiUrl, "https://api.example.com");
  EXPECT_EQ(configuration.supabasePublishableKey, "sb_publishable_key");
  EXPECT_EQ(configuration.sentryDsn, "https://k@h/1") << "the DSN is used unchanged";
  EXPECT_TRUE(configuration.updates);
}

TEST(ConfigurationTest, AMissingSettingStopsTheStartNamingIt) {
  // "///" trims to an empty string and so counts as missing; an empty DSN causes no error.
  for (const auto& [values, name] : std::vector<std::pair<ConfigurationValues, std::string>>{
           {{"", "key", "https://api", "", false}, "supabaseUrl"},
           {{"https://auth", "", "https://api", "", false}, "supabasePublishableKey"},
           {{"https://auth", "key", "///", "", false}, "apiUrl"},
       }) {
    try {
      readConfiguration(values);
      ADD_FAILURE() << name << " was not missed";
    } catch (const base::Error& error) {
      EXPECT_EQ(error.name(), "MissingSetting");
      EXPECT_NE(error.message().find(name), std::string::npos) << error.message();
    }
  }
}

TEST(ConfigurationTest, TheBuiltInProfileIsComplete) {
  EXPECT_NO_THROW(readConfiguration(builtInValues()));
  EXPECT_EQ(releaseName(), "tomlet-desktop@0.3.1");
}

TEST(WindowRoleTest, OnlyThePetLabelMakesThePetRole) {
  EXPECT_EQ(roleFromLabel("pet"), WindowRole::pet);
  EXPECT_EQ(roleFromLabel("main"), WindowRole::main);
  // Labels are compared with case; any label other than "pet" gives the main role.
  EXPECT_EQ(roleFromLabel("Pet"), WindowRole::main);
  EXPECT_EQ(labelOf(WindowRole::pet), "pet");
}

}  // namespace
}  // namespace tomlet::bridge
