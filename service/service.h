// What every group of routes shares: the options, the service's own origin,
// the state, the log and the engines behind a turn. Each routes file adds its
// endpoints to the server through one add...Routes function.
#pragma once

#include <httplib.h>

#include <regex>
#include <string>
#include <vector>

#include "service/faults.h"
#include "service/options.h"
#include "service/request_log.h"
#include "service/speech.h"
#include "service/state.h"
#include "service/transcriber.h"

namespace tomlet::service {

class Releases;

// The server's routes, kept also in a table of our own: cpp-httplib waits for
// the body of a POST, PATCH or DELETE that names no length (as `curl -X POST`
// sends it) until its read times out, so such requests are served from here
// with an empty body before it starts reading.
class Router {
 public:
  // A fault the pre-routing step picked for the request is answered by the
  // route's wrapper, once cpp-httplib has read the request's body: answering
  // earlier would leave the body on a kept-alive connection.
  // Service API requests from apps older than `minVersion` (when set) are
  // told to update before any route sees them.
  Router(httplib::Server& server, const std::string& origin, std::string minVersion = {})
      : server_(server), origin_(origin), minVersion_(std::move(minVersion)) {}
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  void Patch(const std::string& pattern, httplib::Server::Handler handler);
  void Delete(const std::string& pattern, httplib::Server::Handler handler);

  // Serves a request without Content-Length or chunked body; true when a
  // route took it.
  bool serveWithoutBody(const httplib::Request& request, httplib::Response& response) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    httplib::Server::Handler handler;
  };
  httplib::Server::Handler wrapped(httplib::Server::Handler handler) const;

  httplib::Server& server_;
  const std::string& origin_;
  std::string minVersion_;
  std::vector<Route> routes_;
};

struct Service {
  Options options;
  std::string origin;  // https://127.0.0.1:<port>
  State& state;
  RequestLog& log;
  Faults& faults;
  Speech& speech;
  Transcriber& transcriber;
  Releases& releases;
};

void addAuthOtpRoutes(Router& server, Service& service);
void addAuthTokenRoutes(Router& server, Service& service);
void addAuthProviderRoutes(Router& server, Service& service);
void addAccountRoutes(Router& server, Service& service);
void addBillingRoutes(Router& server, Service& service);
void addSessionRoutes(Router& server, Service& service);
void addIngestRoutes(Router& server, Service& service);
void addReleaseRoutes(Router& server, Service& service);
void addTestRoutes(Router& server, Service& service);

}  // namespace tomlet::service
