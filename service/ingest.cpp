// The error-report ingest: POST /api/<project>/envelope/ checks the sender's
// key in X-Sentry-Auth, reads the envelope (header line, then items of a
// header with a byte length and a payload) and stores each event.
#include <nlohmann/json.hpp>
#include <regex>

#include "build_config.h"
#include "service/http_util.h"
#include "service/service.h"
#include "telemetry/dsn.h"

namespace tomlet::service {

namespace {

using json = nlohmann::json;

// Cap on stored reports: when a new report pushes the count past 1000, the oldest is erased, so
// the list never holds more than 1000.
constexpr std::size_t kMaxStoredReports = 1000;

// Errors on this route are a {"detail": ...} body rather than the service API's {code, message}
// failure.
void sentryError(httplib::Response& response, int status, std::string_view detail) {
  sendJson(response, status, json{{"detail", detail}}.dump());
}

// The sentry_key of an X-Sentry-Auth value.
std::string keyOf(const std::string& header) {
  // sentry_key must open the value or follow a space or comma, so "xsentry_key=" is not taken, and
  // the key ends at the next comma or space. For "Sentry sentry_version=7, sentry_key=abc" the
  // result is "abc".
  static const std::regex kKey(R"((?:^|[\s,])sentry_key=([^,\s]+))");
  std::smatch match;
  return std::regex_search(header, match, kKey) ? match[1].str() : std::string();
}

struct Item {
  json header;
  std::string payload;
};

// The items of an envelope, or an error text.
std::optional<std::vector<Item>> readEnvelope(std::string_view body, json& envelopeHeader,
                                              std::string& error) {
  // Returns one line without its line feed and moves rest past it. A last line with no feed takes
  // the remainder and leaves rest empty.
  auto takeLine = [&](std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view taken = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return taken;
  };
  std::string_view rest = body;
  // Parsing without exceptions turns bad JSON into a discarded value, which then fails the
  // is_object check instead of throwing.
  envelopeHeader = json::parse(takeLine(rest), nullptr, false);
  if (!envelopeHeader.is_object()) {
    error = "the envelope header is not a JSON object";
    return std::nullopt;
  }
  std::vector<Item> items;
  while (!rest.empty()) {
    const std::string_view headerLine = takeLine(rest);
    // Only an empty line at the very end is skipped; an empty line in the middle fails below as an
    // item header.
    if (headerLine.empty() && rest.empty()) break;  // a final line feed
    Item item;
    item.header = json::parse(headerLine, nullptr, false);
    if (!item.header.is_object() || !item.header.contains("type") ||
        !item.header["type"].is_string()) {
      error = "an item header is not a JSON object with a type";
      return std::nullopt;
    }
    if (item.header.contains("length")) {
      if (!item.header["length"].is_number_unsigned()) {
        error = "an item length is not a byte count";
        return std::nullopt;
      }
      const auto length = item.header["length"].get<std::size_t>();
      // With a length, the payload is exactly that many bytes and may hold line feeds. It must be
      // followed by a line feed or the end of the body. For example, length 5 over "hello\n{...}"
      // takes "hello" and drops the feed.
      if (length > rest.size()) {
        error = "an item is shorter than its length";
        return std::nullopt;
      }
      item.payload = std::string(rest.substr(0, length));
      rest.remove_prefix(length);
      if (!rest.empty()) {
        if (rest.front() != '\n') {
          error = "an item is longer than its length";
          return std::nullopt;
        }
        rest.remove_prefix(1);
      }
    } else {
      // Without a length, the payload runs to the next line feed.
      item.payload = std::string(takeLine(rest));
    }
    items.push_back(std::move(item));
  }
  return items;
}

void envelope(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto dsn = telemetry::parseDsn(buildconfig::kSentryDsn);
  static const std::regex kProjectPath(R"(/api/(\d+)/envelope/)");
  std::smatch match;
  const std::string path = request.path;
  // The route pattern already matched this path, so capture 1 is the project number.
  std::regex_match(path, match, kProjectPath);
  const std::string project = match[1].str();
  // Only the project whose number appears in the built-in DSN's envelope URL is served. Any other
  // number, or a DSN that does not parse, answers 404.
  if (!dsn || dsn->envelopeUrl.find("/api/" + project + "/envelope/") == std::string::npos) {
    sentryError(response, 404, "project not found");
    return;
  }
  std::string key = keyOf(request.get_header_value("X-Sentry-Auth"));
  // When the header carries no key, a sentry_key query parameter is used instead.
  if (key.empty() && request.has_param("sentry_key")) key = request.get_param_value("sentry_key");
  if (key.empty()) {
    sentryError(response, 401, "missing authorization information");
    return;
  }
  if (key != dsn->publicKey) {
    sentryError(response, 403, "invalid api key");
    return;
  }
  json header;
  std::string error;
  const auto items = readEnvelope(request.body, header, error);
  if (!items) {
    sentryError(response, 400, "invalid envelope: " + error);
    return;
  }
  std::vector<json> events;
  for (const Item& item : *items) {
    // Items of any other type are checked for framing but not stored.
    if (item.header["type"] != "event") continue;
    json event = json::parse(item.payload, nullptr, false);
    // One bad event rejects the whole envelope. Events are gathered first and stored in a single
    // state change, so nothing from a rejected envelope is kept.
    if (!event.is_object()) {
      sentryError(response, 400, "invalid event: not a JSON object");
      return;
    }
    events.push_back(std::move(event));
  }
  service.state.change([&](StateData& data) {
    for (json& event : events) {
      data.reports.push_back({{"receivedAt", nowSeconds()},
                              {"contentType", request.get_header_value("Content-Type")},
                              {"event", std::move(event)}});
      if (data.reports.size() > kMaxStoredReports) data.reports.erase(data.reports.begin());
    }
  });
  // The answer echoes the envelope header's event_id, or an empty id when there is none.
  const std::string id = header.contains("event_id") && header["event_id"].is_string()
                             ? header["event_id"].get<std::string>()
                             : std::string();
  sendJson(response, 200, json{{"id", id}}.dump());
}

}  // namespace

void addIngestRoutes(Router& server, Service& service) {
  server.Post(R"(/api/(\d+)/envelope/)",
              [&service](const httplib::Request& request, httplib::Response& response) {
                envelope(service, request, response);
              });
}

}  // namespace tomlet::service
