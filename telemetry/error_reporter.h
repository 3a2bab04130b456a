// Error reports: each report becomes one Sentry event posted at once, in the
// background, to the error-report service. Only the error's type, its stack
// positions, the report code and the window leave the machine, never its
// message. Reporting never throws; its own failures go to the console port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fetcher.h"
#include "telemetry/envelope.h"
#include "telemetry/report_codes.h"

namespace tomlet::telemetry {

// A diagnostic line for the program's log: `what` then `reason`.
using Console = std::function<void(std::string_view what, std::string_view reason)>;

inline constexpr std::string_view kReportFailed = "report_failed";
inline constexpr std::string_view kSenderName = "tomlet.desktop";
inline constexpr std::int64_t kPostTimeLimitMs = 5000;
inline constexpr int kMaxReportsPerCode = 10;

struct ReporterPorts {
  base::Fetcher fetcher;
  std::function<std::int64_t()> today;  // wall-clock milliseconds since the epoch
  std::function<std::string()> uuid;    // event ids; randomEventId when not given
  Console console;
};

struct SenderOptions {
  std::string sender;
  std::vector<std::string> byPlace;  // codes the service groups by stack trace
  std::string release;
  std::string environment;
};

// Builds and posts one envelope per call. An empty DSN disables it silently;
// one that cannot be read says so on the console once, here, and disables it.
class EnvelopeSender {
 public:
  EnvelopeSender(std::string_view dsn, SenderOptions options, ReporterPorts ports);

  // Returns at once; the post goes on in the background.
  void send(const base::Error& error, const Tags& tags) const;
  bool enabled() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct ReporterSettings {
  std::string dsn;
  std::string window;  // "pet" or "main"
  std::string release;
  std::string environment;
};

// A window's reporter: sends at most kMaxReportsPerCode reports per code for
// as long as it lives (one window, one run).
class ErrorReporter {
 public:
  ErrorReporter(ReporterSettings settings, ReporterPorts ports);

  void report(const base::Error& error, std::string_view code) const;
  // The report port for the window's modules; it shares this reporter's counts
  // and stays valid after the reporter object is gone.
  Report port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tomlet::telemetry
