// tomlet-local-service: serves the service API, the auth service, the
// error-report ingest and the release host over HTTPS on 127.0.0.1, so that
// the app runs end to end on one machine and its tests talk to a real server.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "build_config.h"
#include "service/faults.h"
#include "service/http_util.h"
#include "service/minisign.h"
#include "service/releases.h"
#include "service/service.h"
#include "service/tls.h"

namespace {

using namespace tomlet::service;
using Clock = std::chrono::steady_clock;

// Passed to set_payload_max_length: 32 MiB is the largest request body the server accepts.
constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;
constexpr const char* kLoopback = "127.0.0.1";

// Set only while listen_after_bind runs, so the signal handler can stop the server; it is null
// before and after.
httplib::Server* runningServer = nullptr;

void onStopSignal(int) {
  if (runningServer != nullptr) runningServer->stop();
}

// Per-thread start time of the request being served. The pre-routing handler sets it, and the
// logger reads it to measure the request's duration in milliseconds.
Clock::time_point& requestStart() {
  thread_local Clock::time_point start;
  return start;
}

int run(const Options& options) {
  const std::filesystem::path dataDir = options.dataDir;
  // A folder made here holds keys and tokens: the user's only. One that was
  // given keeps its modes.
  if (std::filesystem::create_directories(dataDir)) {
    std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  const TlsFiles tls = ensureCertificate(dataDir);
  State state(dataDir / "state.json");
  RequestLog log((dataDir / "requests.log").string());
  Faults faults;
  Speech speech;
  Transcriber transcriber;
  Releases releases(dataDir / "releases", ensureSigningKey(dataDir),
                    std::string(tomlet::buildconfig::kVersion));
  if (!speech.available()) log.note("speech: espeak-ng could not start; turns answer tts_failed");

  // Loads the certificate and key that ensureCertificate found or made; is_valid fails when they
  // cannot be loaded.
  httplib::SSLServer server(tls.certificate.c_str(), tls.privateKey.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "tomlet-local-service: cannot load %s\n", tls.certificate.c_str());
    return 1;
  }
  server.set_payload_max_length(kMaxBodyBytes);
  // service.origin starts empty and is set only after binding, once the real port is known.
  Service service{options, "", state, log, faults, speech, transcriber, releases};

  Router router(server, service.origin, options.minVersion);
  server.set_pre_routing_handler([&service, &router](const httplib::Request& request,
                                                     httplib::Response& response) {
    // Runs before a request's body is read. It resets the per-thread clock and fault so that
    // nothing carries over from an earlier request on this thread.
    requestStart() = Clock::now();
    currentFault().reset();
    std::string error;
    // take reads the Tomlet-Fault header or uses an armed fault. A malformed header leaves no
    // fault but a non-empty error.
    auto fault = service.faults.take(request, &error);
    if (!fault && !error.empty()) {
      // Only a request without a body may be answered before its body is read.
      response.status = 400;
      // Closing the connection keeps an unread request body from being read as the next request on
      // it.
      response.set_header("Connection", "close");
      response.set_content("bad " + std::string(kFaultHeader) + ": " + error + "\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A plain answer waits here; a streamed one pauses itself after its
    // checks, so that a slow turn holds its session the while.
    if (fault && fault->kind == Fault::Kind::slow && !isStreamPath(request.path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      // A slow fault on a plain route is spent here and then dropped, so the route itself sees no
      // fault.
      fault.reset();
    }
    // Routes and streamed answers read the picked fault through currentFault() later, on this same
    // thread.
    currentFault() = fault;
    // When serveWithoutBody answers, the request is done. Otherwise httplib reads the body and
    // dispatches to the registered routes.
    return router.serveWithoutBody(request, response) ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([&log](const httplib::Request& request, const httplib::Response& response) {
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - requestStart()).count();
    log.request(request.method, request.path, response.status, ms);
  });
  // A handler's exception is logged with its what() text, and the client gets only a generic
  // service API internal error.
  server.set_exception_handler(
      [&log](const httplib::Request&, httplib::Response& response, std::exception_ptr thrown) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
          what = error.what();
        } catch (...) {
        }
        log.note("error: " + what);
        sendFailure(response, 500, tomlet::voice::kInternalError,
                    "Something went wrong. Please try again.");
      });
  server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
    // Only a bare 404 with no body from a route is filled in: /v1/ paths get a service API failure
    // body, and other paths get plain text. Answers that routes wrote pass unchanged.
    if (response.status == 404 && response.body.empty()) {
      if (request.path.starts_with("/v1/")) {
        sendFailure(response, 404, tomlet::voice::kNotFound, "There is nothing here.");
      } else {
        response.set_content("Not Found\n", "text/plain");
      }
    }
  });

  addAuthOtpRoutes(router, service);
  addAuthTokenRoutes(router, service);
  addAuthProviderRoutes(router, service);
  addAccountRoutes(router, service);
  addBillingRoutes(router, service);
  addSessionRoutes(router, service);
  addIngestRoutes(router, service);
  addReleaseRoutes(router, service);
  addTestRoutes(router, service);

  int port = options.port;
  if (port == 0) {
    // Port 0 asks for any free port. bind_to_any_port returns the chosen number, or a negative one
    // when binding fails, which the check below catches.
    port = server.bind_to_any_port(kLoopback);
  } else if (!server.bind_to_port(kLoopback, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tomlet-local-service: cannot listen on %s:%d (in use?)\n", kLoopback,
                 options.port);
    return 1;
  }
  // Built from the bound port, which differs from options.port when that was 0.
  service.origin = "https://" + std::string(kLoopback) + ":" + std::to_string(port);
  if (tls.made) log.note("tls: made a new certificate " + tls.certificate);
  log.note("listening on " + service.origin + " with data in " + dataDir.string());
  // The first line on standard output names the address: scripts and tests
  // that asked for a free port read it from there.
  std::cout << service.origin << std::endl;

  runningServer = &server;
  // Zero flags and an empty mask. The handler only calls stop(), which makes listen_after_bind
  // return.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Blocks until stop() or a listening failure; the exit code is 0 only when listening ended
  // normally.
  const bool served = server.listen_after_bind();
  runningServer = nullptr;
  log.note("stopped");
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is the program name and is skipped.
  const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  // Bad options exit with 2, set apart from the 1 of start-up failures.
  if (const auto* error = std::get_if<OptionsError>(&parsed)) {
    std::fprintf(stderr, "tomlet-local-service: %s\n", error->message.c_str());
    return 2;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::cout << helpText();
    return 0;
  }
  // libsodium must be ready before run reads or makes the signing key.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "tomlet-local-service: libsodium cannot start\n");
    return 1;
  }
  // An exception during start-up, such as a damaged signing key, ends with its message and exit
  // code 1.
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tomlet-local-service: %s\n", error.what());
    return 1;
  }
}
