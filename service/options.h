// The command line of tomlet-local-service: where it listens, where it keeps
// its state, and the daily talk allowance it grants each learner.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tomlet::service {

struct Options {
  int port = 0;
  std::string dataDir;  // empty: the per-user default folder
  double allowanceSeconds = 0;
  int tokenSeconds = 0;  // lifetime of an access token
  // The oldest app version the service API still serves; empty: any.
  std::string minVersion;
  bool help = false;
};

struct OptionsError {
  std::string message;
};

std::variant<Options, OptionsError> parseOptions(const std::vector<std::string>& arguments);

std::string helpText();

// $XDG_DATA_HOME/tomlet-local-service, or ~/.local/share/tomlet-local-service;
// the default profile of the app trusts the certificate kept there.
std::string defaultDataDir();

}  // namespace tomlet::service
