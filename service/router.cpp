#include "service/service.h"

namespace tomlet::service {

void Router::Get(const std::string& pattern, httplib::Server::Handler handler) {
  handler = wrapped(std::move(handler));
  server_.Get(pattern, handler);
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
    if (fault && answerWithFault(*fault, request, response, origin_)) {
      fault.reset();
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
  for (const Route& route : routes_) {
    if (route.method != request.method) continue;
    httplib::Request bodyless = request;
    if (!std::regex_match(bodyless.path, bodyless.matches, route.pattern)) continue;
    route.handler(bodyless, response);
    return true;
  }
  return false;
}

}  // namespace tomlet::service
