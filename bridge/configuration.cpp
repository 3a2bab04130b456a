/*
 * Turns the raw build values into a Configuration, requiring the service addresses and the auth
 * key to be non-empty after trailing slashes are cut.
 */
#include "bridge/configuration.h"

#include "base/error.h"
#include "build_config.h"

namespace tomlet::bridge {

std::string setting(std::string_view name, std::string_view value) {
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (value.empty()) {
    throw base::Error("MissingSetting", "the build setting " + std::string(name) + " is missing");
  }
  return std::string(value);
}

Configuration readConfiguration(const ConfigurationValues& values) {
  Configuration configuration;
  configuration.supabaseUrl = setting("supabaseUrl", values.supabaseUrl);
  configuration.supabasePublishableKey =
      setting("supabasePublishableKey", values.supabasePublishableKey);
  configuration.apiUrl = setting("apiUrl", values.apiUrl);
  // The DSN skips setting, so it may be empty and keeps any trailing slash.
  configuration.sentryDsn = std::string(values.sentryDsn);
  configuration.updates = values.updates;
  return configuration;
}

ConfigurationValues builtInValues() {
  return {buildconfig::kSupabaseUrl, buildconfig::kSupabasePublishableKey, buildconfig::kApiUrl,
          buildconfig::kSentryDsn, buildconfig::kUpdates};
}

std::string releaseName() { return "tomlet-desktop@" + std::string(buildconfig::kVersion); }

}  // namespace tomlet::bridge
