// The build configuration as the windows read it: the service addresses, the
// auth key, the error-report DSN and the update switch. A missing setting
// stops the start of the window that needs it, naming the setting.
#pragma once

#include <string>
#include <string_view>

namespace tomlet::bridge {

struct Configuration {
  std::string supabaseUrl;
  std::string supabasePublishableKey;
  std::string apiUrl;
  std::string sentryDsn;  // used as given; empty disables reports
  bool updates = false;
};

// The raw values, as baked into the build.
struct ConfigurationValues {
  std::string_view supabaseUrl;
  std::string_view supabasePublishableKey;
  std::string_view apiUrl;
  std::string_view sentryDsn;
  bool updates = false;
};

// A required setting with every trailing '/' removed; throws an Error named
// "MissingSetting" whose message names the setting when it is empty.
std::string setting(std::string_view name, std::string_view value);

Configuration readConfiguration(const ConfigurationValues& values);

// The values of this build.
ConfigurationValues builtInValues();

// "tomlet-desktop@" followed by the app version.
std::string releaseName();

}  // namespace tomlet::bridge
