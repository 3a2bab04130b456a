// The learner's account: GET, PATCH and DELETE /v1/me, the language pairs of
// GET /v1/languages, and the usage-event batches of POST /v1/events.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/api_learner.h"
#include "service/http_util.h"
#include "service/tutor.h"
#include "telemetry/event_batcher.h"

namespace tomlet::service {

namespace {

// Stored batches beyond this many push out the oldest.
constexpr std::size_t kMaxStoredBatches = 1000;

// Answers 401 through learnerOf when the token names no account. Otherwise it reads the account
// without changing it, so a GET never rolls the usage day; meOf still reports the full allowance
// once the stored day is past.
void getMe(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const voice::Me me = service.state.read([&](const StateData& data) {
    return meOf(data.accounts.at(*learner), service.options.allowanceSeconds);
  });
  sendJson(response, 200, voice::writeMe(me));
}

void choosePair(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const auto pair = voice::readPairChoice(request.body);
  if (!pair) {
    sendFailure(response, 400, voice::kInvalidRequest, "Send the chosen pair as {\"pair\": ...}.");
    return;
  }
  // A pair that parses must also be one findPair knows. On either 400 the account keeps its old
  // pair, and only a pair passing both checks is stored and answered in the updated record.
  if (findPair(*pair) == nullptr) {
    sendFailure(response, 400, voice::kInvalidRequest, "That language pair is not offered.");
    return;
  }
  const voice::Me me = service.state.change([&](StateData& data) {
    Account& account = data.accounts.at(*learner);
    account.pair = *pair;
    return meOf(account, service.options.allowanceSeconds);
  });
  sendJson(response, 200, voice::writeMe(me));
}

void deleteMe(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  // Erasing happens in one change call. The log line carries no id or address, and the 204 has no
  // body.
  service.state.change([&](StateData& data) { data.eraseAccount(*learner); });
  service.log.note("account: an account was deleted");
  response.status = 204;
}

void languages(Service& service, const httplib::Request& request, httplib::Response& response) {
  if (!learnerOf(service, request, response)) return;
  voice::LanguagePairs pairs;
  // Only the names of each offered pair are sent, in the order languagePairs gives them. The
  // caller must still be signed in, though nothing here depends on who it is.
  for (const PairInfo& info : languagePairs()) pairs.pairs.push_back(info.names);
  sendJson(response, 200, voice::writeLanguagePairs(pairs));
}

void events(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const auto batch = voice::readEventBatch(request.body);
  // Every event must pass isUsageEvent, so one unknown event rejects the whole batch and nothing
  // is stored.
  if (!batch || !std::all_of(batch->events.begin(), batch->events.end(), telemetry::isUsageEvent)) {
    sendFailure(response, 400, voice::kInvalidRequest,
                "A batch is {version, events} with 1 to 50 known events.");
    return;
  }
  service.state.change([&](StateData& data) {
    // What is stored is the batch as writeEventBatch writes it again, not the raw body. It is then
    // tagged with the learner and the receive time in seconds.
    nlohmann::json stored = nlohmann::json::parse(voice::writeEventBatch(*batch));
    stored["learnerId"] = *learner;
    stored["receivedAt"] = nowSeconds();
    data.events.push_back(std::move(stored));
    // The stored batches act as a queue capped at kMaxStoredBatches. Each call pushes exactly one,
    // so one erase at the front keeps the cap: the 1001st batch pushes out the oldest.
    if (data.events.size() > kMaxStoredBatches) data.events.erase(data.events.begin());
  });
  response.status = 204;
}

}  // namespace

// Each route captures service by reference, so the Service must outlive the server that holds
// these handlers.
void addAccountRoutes(Router& server, Service& service) {
  using httplib::Request;
  using httplib::Response;
  server.Get("/v1/me", [&service](const Request& q, Response& a) { getMe(service, q, a); });
  server.Patch("/v1/me", [&service](const Request& q, Response& a) { choosePair(service, q, a); });
  server.Delete("/v1/me", [&service](const Request& q, Response& a) { deleteMe(service, q, a); });
  server.Get("/v1/languages",
             [&service](const Request& q, Response& a) { languages(service, q, a); });
  server.Post("/v1/events", [&service](const Request& q, Response& a) { events(service, q, a); });
}

}  // namespace tomlet::service
