// Test-only endpoints under /test/: the one-time code last "mailed" to an
// address, the stored usage-event batches and error reports, faults armed
// for the next requests to a path, and publishing a release.
#include <nlohmann/json.hpp>

#include "service/http_util.h"
#include "service/releases.h"
#include "service/service.h"

namespace tomlet::service {

namespace {

using json = nlohmann::json;

// Returns the code stored for an address, for tests that cannot read mail. The address is
// lowercased before the lookup, so Foo@x and foo@x find the same code. It only reads the state and
// never writes the file.
void otp(Service& service, const httplib::Request& request, httplib::Response& response) {
  std::string email = request.get_param_value("email");
  for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto code = service.state.read([&](const StateData& data) -> std::optional<std::string> {
    const auto found = data.codes.find(email);
    if (found == data.codes.end()) return std::nullopt;
    return found->second.code;
  });
  if (!code) {
    sendJson(response, 404, json{{"error", "no code was sent to that address"}}.dump());
    return;
  }
  sendJson(response, 200, json{{"email", email}, {"code", *code}}.dump());
}

void armFault(Service& service, const httplib::Request& request, httplib::Response& response) {
  // Parsing with exceptions off turns a malformed body into a discarded value instead of throwing;
  // faultOfJson's message then becomes the 400 reply.
  const json body = json::parse(request.body, nullptr, false);
  std::string error;
  const auto fault = faultOfJson(body, &error);
  if (!fault) {
    sendJson(response, 400, json{{"error", error}}.dump());
    return;
  }
  const std::string path = body.value("path", "");
  const std::string method = body.value("method", "");
  // A fault without "times" fires once; zero or a negative count is refused below.
  const int times = body.value("times", 1);
  // An empty method is passed on as it stands.
  if (path.empty() || path.front() != '/' || times < 1) {
    sendJson(response, 400,
             json{{"error", "a fault needs a path starting with / and times >= 1"}}.dump());
    return;
  }
  service.faults.arm(*fault, method, path, times);
  response.status = 204;
}

void publish(Service& service, const httplib::Request& request, httplib::Response& response) {
  const std::string version = request.get_param_value("version");
  // Every refusal from publish gets the same 400 reply, which states the expected request shape;
  // notes may be empty.
  if (!service.releases.publish(version, request.body, request.get_param_value("notes"))) {
    sendJson(response, 400,
             json{{"error", "publish needs ?version=x.y.z and the archive as the body"}}.dump());
    return;
  }
  response.status = 204;
}

}  // namespace

// The handlers capture service by reference, so it must outlive the router. The events and reports
// are dumped to text under the state lock, so a reply never shows a half-applied change.
void addTestRoutes(Router& server, Service& service) {
  using httplib::Request;
  using httplib::Response;
  server.Get("/test/otp", [&service](const Request& q, Response& a) { otp(service, q, a); });
  server.Get("/test/events", [&service](const Request&, Response& a) {
    sendJson(a, 200, service.state.read([](const StateData& data) { return data.events.dump(); }));
  });
  server.Get("/test/reports", [&service](const Request&, Response& a) {
    sendJson(a, 200, service.state.read([](const StateData& data) { return data.reports.dump(); }));
  });
  server.Post("/test/faults",
              [&service](const Request& q, Response& a) { armFault(service, q, a); });
  // Removes every armed fault at once.
  server.Delete("/test/faults", [&service](const Request&, Response& a) {
    service.faults.clear();
    a.status = 204;
  });
  server.Post("/test/releases",
              [&service](const Request& q, Response& a) { publish(service, q, a); });
}

}  // namespace tomlet::service
