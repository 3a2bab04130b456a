/*
 * Registers each route with cpp-httplib and also keeps it, with its compiled pattern, in routes_,
 * so serveWithoutBody can dispatch bodiless requests to the same handler. Every handler is wrapped
 * first: a pending fault is answered, then an outdated /v1/ client gets 426, and only then does
 * the route run.
 */
#include "bridge/release_feed.h"
#include "service/http_util.h"
#include "service/service.h"
#include "voice/wire_records.h"

namespace tomlet::service {

namespace {

constexpr std::string_view kApiPrefix = "/v1/";
constexpr int kUpgradeRequiredStatus = 426;

// A missing or unreadable version counts as too old: such a client cannot be
// told apart from one that predates the header.
bool tooOld(const httplib::Request& request, const std::string& minVersion) {
  // With no minimum set, or for a path outside the service API, the check is skipped; a set
  // minVersion must parse, since its result is dereferenced.
  if (minVersion.empty() || !request.path.starts_with(kApiPrefix)) return false;
  const auto sent = bridge::parseVersion(request.get_header_value("Tomlet-Version"));
  // A compareVersions result below zero means the sent version is older than the minimum.
  return !sent || bridge::compareVersions(*sent, *bridge::parseVersion(minVersion)) < 0;
}

}  // namespace

void Router::Get(const std::string& pattern, httplib::Server::Handler handler) {
  handler = wrapped(std::move(handler));
  server_.Get(pattern, handler);
  // The wrapped handler is what gets stored, so requests served from routes_ pass the same fault
  // and version checks.
  routes_.push_back({"GET", std::regex(pattern), std::move(handler)});
}

void Router::Post(const std::string& pattern, httplib::Server::Handler handler) {
  handler = wrapped(std::move(handler));
  server_.Post(pattern, handler);
  routes_.push_back({"POST", std::regex(pattern), std::move(handler)});
}

void Router::Patch(const std::string& pattern, httplib::Server::Handler handler) {
  handler = wrapped(std::move(handler));
  server_.Patch(pattern, handler);
  routes_.push_back({"PATCH", std::regex(pattern), std::move(handler)});
}

void Router::Delete(const std::string& pattern, httplib::Server::Handler handler) {
  handler = wrapped(std::move(handler));
  server_.Delete(pattern, handler);
  routes_.push_back({"DELETE", std::regex(pattern), std::move(handler)});
}

httplib::Server::Handler Router::wrapped(httplib::Server::Handler handler) const {
  return [this, handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
    std::optional<Fault>& fault = currentFault();
    // The fault is cleared only when answerWithFault reports it answered this request; otherwise
    // it stays pending and the checks go on.
    if (fault && answerWithFault(*fault, request, response, origin_)) {
      fault.reset();
      return;
    }
    if (tooOld(request, minVersion_)) {
      sendFailure(response, kUpgradeRequiredStatus, voice::kUpdateRequired,
                  "This version of Tomlet is too old. Please update it to keep talking.");
      return;
    }
    handler(request, response);
  };
}

bool Router::serveWithoutBody(const httplib::Request& request, httplib::Response& response) const {
  if (request.method != "POST" && request.method != "PATCH" && request.method != "DELETE") {
    return false;
  }
  if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
    return false;
  }
  // Routes are tried in registration order; the first whose method matches and whose pattern
  // matches the whole path wins.
  for (const Route& route : routes_) {
    if (route.method != request.method) continue;
    // The copy is needed because matches is filled in place and must point into the same path
    // string it was matched against.
    httplib::Request bodyless = request;
    if (!std::regex_match(bodyless.path, bodyless.matches, route.pattern)) continue;
    route.handler(bodyless, response);
    return true;
  }
  return false;
}

}  // namespace tomlet::service
