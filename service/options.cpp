/*
 * Parses the service's command line into Options. It starts from defaults (the built-in port, 600
 * seconds of allowance, one-hour tokens) and checks each value's form and range. An option takes
 * its value after "=" or from the next argument. The first unknown or bad option returns an
 * OptionsError and ends parsing. The data folder falls back to defaultDataDir only after all
 * arguments are read.
 */
#include "service/options.h"

#include <charconv>
#include <cstdlib>

#include "bridge/release_feed.h"

namespace tomlet::service {

namespace {

constexpr double kDefaultAllowanceSeconds = 600;
constexpr int kDefaultTokenSeconds = 3600;
constexpr int kMinTokenSeconds = 1;
constexpr double kMaxAllowanceSeconds = 86400;

// The default port comes from the build's TOMLET_LOCAL_PORT_TEXT. If that text does not parse,
// port stays 0, which later means a free port.
int localPort() {
  int port = 0;
  const std::string_view text = TOMLET_LOCAL_PORT_TEXT;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port;
}

template <class T>
std::optional<T> number(const std::string& text) {
  // Accepts only text that from_chars reads completely. "8080" gives 8080, while "8080x", " 8080",
  // "+8080", "" or an out-of-range number give nullopt.
  T value{};
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::string defaultDataDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require. Without HOME,
  // the folder is relative to the working directory.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/tomlet-local-service";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/tomlet-local-service";
}

std::variant<Options, OptionsError> parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  options.port = localPort();
  options.allowanceSeconds = kDefaultAllowanceSeconds;
  options.tokenSeconds = kDefaultTokenSeconds;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // --help only sets a flag and parsing goes on, so a later bad option still fails.
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    std::string name = argument;
    std::optional<std::string> value;
    // The split is at the first "=": "--port=8080" gives 8080, and "--data-dir=a=b" keeps "a=b" as
    // the value.
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (name != "--port" && name != "--data-dir" && name != "--allowance" &&
        name != "--token-seconds" && name != "--min-version") {
      return OptionsError{"unknown option " + argument + " (see --help)"};
    }
    // Without "=", the next argument is the value even if it looks like an option: "--data-dir
    // --port" makes "--port" the folder.
    if (!value) {
      if (i + 1 >= arguments.size()) return OptionsError{name + " needs a value"};
      value = arguments[++i];
    }
    if (name == "--port") {
      const auto port = number<int>(*value);
      // 0 is allowed here and makes run pick a free port.
      if (!port || *port < 0 || *port > 65535) {
        return OptionsError{"--port must be a number from 0 to 65535, not " + *value};
      }
      options.port = *port;
    } else if (name == "--data-dir") {
      if (value->empty()) return OptionsError{"--data-dir must not be empty"};
      options.dataDir = *value;
    } else if (name == "--min-version") {
      if (!bridge::parseVersion(*value)) {
        return OptionsError{"--min-version must be a version like 0.3.1, not " + *value};
      }
      options.minVersion = *value;
    } else if (name == "--allowance") {
      const auto seconds = number<double>(*value);
      // The allowance may be fractional, such as 90.5, and runs from 0 up to a full day.
      if (!seconds || *seconds < 0 || *seconds > kMaxAllowanceSeconds) {
        return OptionsError{"--allowance must be seconds from 0 to 86400, not " + *value};
      }
      options.allowanceSeconds = *seconds;
    } else {
      const auto seconds = number<int>(*value);
      // There is no upper limit beyond the range of int; anything below 1, or text that does not
      // parse, is refused.
      if (!seconds || *seconds < kMinTokenSeconds) {
        return OptionsError{"--token-seconds must be a whole number of seconds, at least 1"};
      }
      options.tokenSeconds = *seconds;
    }
  }
  if (options.dataDir.empty()) options.dataDir = defaultDataDir();
  return options;
}

std::string helpText() {
  return "Usage: tomlet-local-service [options]\n"
         "\n"
         "The local stand-in for the services Tomlet talks to: the service API\n"
         "(/v1/...), the auth service (/auth/v1/...), the error-report ingest\n"
         "(/api/<project>/envelope/) and the release host (/releases/...), served\n"
         "over HTTPS on 127.0.0.1 only, with a self-signed certificate made on\n"
         "first start. The app's default build talks to it and trusts exactly\n"
         "that certificate.\n"
         "\n"
         "Options:\n"
         "  --port N            port on 127.0.0.1 (default " TOMLET_LOCAL_PORT_TEXT
         "; 0 picks a free\n"
         "                      one and prints it)\n"
         "  --data-dir DIR      state, certificate, signing key and logs (default\n"
         "                      $XDG_DATA_HOME/tomlet-local-service)\n"
         "  --allowance S       talk seconds each learner has per day, reset at local\n"
         "                      midnight (default 600)\n"
         "  --token-seconds S   lifetime of access tokens (default 3600)\n"
         "  --min-version V     the oldest app version the service API serves; older\n"
         "                      ones (by their Tomlet-Version header) are told to update\n"
         "  --help              this text\n"
         "\n"
         "Test-only endpoints under /test/ read the one-time codes, the stored\n"
         "events and error reports, and arm faults; a request can also carry a\n"
         "fault in its Tomlet-Fault header.\n";
}

}  // namespace tomlet::service
