/*
 * Turns reported errors into envelopes posted to the error service, with a per-code cap in front.
 * ErrorReporter::State counts reports by code and hands each one under the cap to its
 * EnvelopeSender. The sender builds an event from the error's type and stack frames, the injected
 * id and clock ports and the fixed options, then posts it without waiting for the answer. Both
 * classes keep their data behind a shared pointer, so the Report function from port() keeps the
 * counts and the sender alive on its own. Failures along the way are caught and written to the
 * console port instead of being thrown.
 */
#include "telemetry/error_reporter.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/promise.h"
#include "telemetry/dsn.h"
#include "telemetry/stack_frames.h"

namespace tomlet::telemetry {

namespace {

constexpr std::string_view kDsnUnreadable = "SentryDsnUnreadable";
constexpr std::string_view kContentType = "application/x-sentry-envelope";
constexpr std::string_view kAuthPrefix =
    "Sentry sentry_version=7, sentry_client=tomlet.desktop/1, sentry_key=";

// The console must not become a way for reporting to throw.
void tellConsole(const Console& console, std::string_view reason) noexcept {
  // An empty console function is allowed; calling it would throw std::bad_function_call, so it is
  // skipped.
  if (!console) return;
  // Whatever the console itself throws is swallowed, so a caller already inside a catch block
  // cannot be made to throw again.
  try {
    console(kReportFailed, reason);
  } catch (...) {
  }
}

// Only meaningful inside a catch handler, where std::current_exception names the exception being
// handled; the console gets its type.
std::string thrownType() {
  return base::errorType(base::Error::fromException(std::current_exception()));
}

// Posts one envelope and discards the answer unread; never rejects.
base::Promise<void> post(base::Fetcher fetcher, base::FetchRequest request, Console console) {
  // The fetcher call sits inside the try too, so a fetcher that throws before returning a promise
  // also ends on the console.
  try {
    auto answer = fetcher(std::move(request));
    const base::FetchResponse response = co_await answer;
    // The body is cancelled rather than read, since only the status is used.
    if (response.body) response.body->cancel();
    // Any status outside 200–299 is named on the console, e.g. 429 becomes SentryHttp429; the
    // event is not sent again.
    if (response.status < 200 || response.status > 299) {
      tellConsole(console, "SentryHttp" + std::to_string(response.status));
    }
  } catch (...) {
    tellConsole(console, thrownType());
  }
}

}  // namespace

// Held as shared_ptr<const State>: filled once in the constructor and only read afterward, so
// copies of a sender share it.
struct EnvelopeSender::State {
  std::optional<Dsn> dsn;
  SenderOptions options;
  ReporterPorts ports;
};

EnvelopeSender::EnvelopeSender(std::string_view dsn, SenderOptions options, ReporterPorts ports) {
  auto state = std::make_shared<State>();
  state->dsn = parseDsn(dsn);
  state->options = std::move(options);
  state->ports = std::move(ports);
  // Event ids fall back to randomEventId, but the today port has no fallback: left empty, its call
  // throws inside send and each report ends on the console.
  if (!state->ports.uuid) state->ports.uuid = randomEventId;
  // The unreadable-DSN warning comes only when a DSN was given, and only once, from the
  // constructor.
  if (!dsn.empty() && !state->dsn) tellConsole(state->ports.console, kDsnUnreadable);
  state_ = std::move(state);
}

bool EnvelopeSender::enabled() const { return state_->dsn.has_value(); }

void EnvelopeSender::send(const base::Error& error, const Tags& tags) const {
  if (!state_->dsn) return;
  const auto& options = state_->options;
  const auto& ports = state_->ports;
  try {
    Event event;
    event.exceptionType = base::errorType(error);
    event.frames = stackFrames(error);
    event.eventId = ports.uuid();
    event.timestampMs = ports.today();
    event.release = options.release;
    event.environment = options.environment;
    event.tags = tags;
    // Codes listed in byPlace get no fingerprint; any other code is grouped by code and error
    // type, e.g. playback_failed with a TypeError gets {playback_failed, TypeError}.
    if (std::ranges::find(options.byPlace, tags.code) == options.byPlace.end()) {
      event.fingerprint = {tags.code, event.exceptionType};
    }
    event.sender = options.sender;

    base::FetchRequest request;
    request.method = "POST";
    request.url = state_->dsn->envelopeUrl;
    request.headers = {{"Content-Type", std::string(kContentType)},
                       {"X-Sentry-Auth", std::string(kAuthPrefix) + state_->dsn->publicKey}};
    // The envelope carries the event id and timestamp alongside the event JSON built from the same
    // event.
    request.body = envelopeText(event.eventId, event.timestampMs, eventJson(event));
    request.timeLimitMs = kPostTimeLimitMs;
    // The returned promise is dropped; post catches its own failures, so nothing here waits on it.
    post(ports.fetcher, std::move(request), ports.console);
  } catch (...) {
    // Failures while building the event or the request, including a throwing uuid or today port,
    // end here.
    tellConsole(ports.console, thrownType());
  }
}

struct ErrorReporter::State {
  EnvelopeSender sender;
  std::string window;
  Console console;
  // std::less<> lets find take the string_view code without building a std::string.
  std::map<std::string, int, std::less<>> counts;

  void report(const base::Error& error, std::string_view code) {
    try {
      auto found = counts.find(code);
      // An unseen code starts at zero, so each code, even one outside reportCodes, is capped on
      // its own.
      if (found == counts.end()) found = counts.emplace(code, 0).first;
      // The count rises before sending, so reports made while the sender is disabled still use up
      // the cap; e.g. the 11th report coded unhandled returns here.
      if (found->second >= kMaxReportsPerCode) return;
      ++found->second;
      sender.send(error, Tags{std::string(code), window});
    } catch (...) {
      tellConsole(console, thrownType());
    }
  }
};

ErrorReporter::ErrorReporter(ReporterSettings settings, ReporterPorts ports) {
  // Copied before ports is moved into the sender, since the reporter's own failures need the same
  // console.
  Console console = ports.console;
  // Reports coded unhandled or turn_failed are grouped by stack; all others by code and type.
  SenderOptions options{std::string(kSenderName),
                        {std::string(kUnhandled), std::string(kTurnFailed)},
                        std::move(settings.release),
                        std::move(settings.environment)};
  state_ = std::make_shared<State>(
      State{EnvelopeSender(settings.dsn, std::move(options), std::move(ports)),
            std::move(settings.window),
            std::move(console),
            {}});
}

void ErrorReporter::report(const base::Error& error, std::string_view code) const {
  state_->report(error, code);
}

Report ErrorReporter::port() const {
  // The lambda holds its own reference to the shared State, so the port outlives the reporter and
  // shares its counts.
  return [state = state_](const base::Error& error, std::string_view code) {
    state->report(error, code);
  };
}

}  // namespace tomlet::telemetry
