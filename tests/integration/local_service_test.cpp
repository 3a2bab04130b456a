// The app's own ServiceApi and auth adapter, through the real Qt fetcher and
// TLS, against a running tomlet-local-service: sign-in by code and through a
// provider, a pair, checkout, a session and a turn with a recorded WebM, and
// the faults the service scripts for tests.
#include "support/local_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/auth_adapter.h"
#include "account/sign_in_link.h"
#include "build_config.h"
#include "i18n/strings.h"
#include "shell/event_loop.h"
#include "shell/http_fetcher.h"
#include "support/memory_store.h"
#include "support/qt_wait.h"
#include "voice/service_api.h"

namespace tomlet {
namespace {

using json = nlohmann::json;
using support::waitFor;
using voice::StreamEvent;

constexpr int kTurnWaitMs = 60'000;  // transcription under the sanitizers is slow

using fakes::MemoryStore;

// Reads a fixture file whole in binary mode, so no newline translation touches the WebM bytes. If
// the file cannot be opened, the stream stays empty and an empty string comes back.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOMLET_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs the Qt loop until the promise settles or the time limit passes. A timeout only records a
// non-fatal failure, and value() is still read, so callers assert on the result itself.
template <class T>
T settled(base::Promise<T> promise, int timeoutMs = support::kWaitMs) {
  EXPECT_TRUE(waitFor(promise, timeoutMs));
  return promise.value();
}

// Everything a streamed answer gave, in order.
std::vector<StreamEvent> readAll(voice::EventStream& stream, int timeoutMs = kTurnWaitMs) {
  // Each call to next() gets its own full time limit, so the limit is per event, not per stream.
  std::vector<StreamEvent> events;
  while (true) {
    auto next = stream.next();
    // Stops without adding anything on a timed-out wait, a failed next() or an empty value, so a
    // stream that breaks off yields only the events that came before the break.
    if (!waitFor(next, timeoutMs) || !next.ok() || !next.value()) break;
    events.push_back(*next.value());
    // A final event ends the read at once, so the loop never waits out the time limit on a stream
    // that has already finished.
    if (voice::isFinal(events.back())) break;
  }
  return events;
}

std::string failureCode(const std::vector<StreamEvent>& events) {
  // Gives an empty string when there are no events or the last one is not an ErrorEvent, so a
  // successful answer never matches an expected failure code.
  if (events.empty() || !std::holds_alternative<voice::ErrorEvent>(events.back())) return "";
  return std::get<voice::ErrorEvent>(events.back()).failure.code;
}

// All tests in the suite share one service process, but each test gets a fresh fetcher, auth
// adapter, in-memory store and browser client. A sign-in never carries over from one test to the
// next, while accounts kept by the service do, which is why each test signs in with its own email.
class LocalServiceTest : public ::testing::Test {
 protected:
  // Started once for the whole suite and freed in TearDownTestSuite, where the pointer is set back
  // to null.
  static void SetUpTestSuite() { service_ = new support::LocalService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    const std::string origin = service_->origin();
    // The fetcher is given only the service origin and the service's certificate, and the auth
    // adapter gets the same origin in both origin slots of its config. Every call the app code
    // makes therefore lands on the local service.
    fetcher_ = std::make_unique<shell::HttpFetcher>(std::vector<std::string>{origin},
                                                    service_->certificate());
    auto loop = shell::qtLoopPorts();
    auth_ = std::make_unique<account::AuthAdapter>(
        account::AuthConfig{origin, std::string(buildconfig::kSupabasePublishableKey), origin},
        account::AuthPorts{fetcher_->port(), store_, loop.after, loop.today,
                           [this](const base::Error& error, std::string_view code) {
                             // Reports from the auth adapter are kept as "ErrorName/code" strings,
                             // in the same form api() uses, so tests can compare reports_ against
                             // exact strings.
                             reports_.push_back(error.name() + "/" + std::string(code));
                           }});
    browser_ = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
    browser_->set_ca_cert_path(service_->certificate().c_str());
    browser_->enable_server_certificate_verification(true);
  }
  void TearDown() override {
    // The adapter was built with the fetcher's port, so it is destroyed before the fetcher it was
    // given.
    auth_.reset();
    fetcher_.reset();
  }

  int port() const {
    const std::string& origin = service_->origin();
    return std::stoi(origin.substr(origin.rfind(':') + 1));
  }

  voice::ServiceApi api() {
    // Builds a new ServiceApi on every call. Its token source is a lambda that asks the auth
    // adapter whenever it runs, so the token follows the adapter's current sign-in.
    account::AuthAdapter* auth = auth_.get();
    return voice::ServiceApi(
        service_->origin(), [auth] { return auth->accessToken(); }, fetcher_->port(),
        [this](const base::Error& error, std::string_view code) {
          reports_.push_back(error.name() + "/" + std::string(code));
        },
        i18n::english());
  }

  // Signs in by a mailed code, the way the onboarding does.
  void signInByCode(const std::string& email) {
    // sendCode settles to nullopt on success. The code is then read from the service's test route
    // rather than from a mailbox.
    ASSERT_EQ(settled(auth_->sendCode(email)), std::nullopt);
    auto code = browser_->Get(("/test/otp?email=" + email).c_str());
    ASSERT_TRUE(code && code->status == 200);
    ASSERT_EQ(settled(auth_->verifyCode(email, json::parse(code->body)["code"])), std::nullopt);
  }

  // Signs in, chooses a pair and subscribes.
  void readyLearner(const std::string& email) {
    signInByCode(email);
    // Each step asserts, so a learner that is not ready stops the test right here instead of
    // failing later in a confusing way.
    ASSERT_TRUE(settled(api().choosePair("fr-en")).ok);
    const auto link = settled(api().checkout());
    ASSERT_TRUE(link.ok);
    // Subscribing is done by loading the checkout URL's path in the browser. The origin prefix is
    // stripped because the client already holds the host and port; the first test checks that
    // checkout URLs begin with the origin.
    ASSERT_TRUE(browser_->Get(link.value.url.substr(service_->origin().size()).c_str()));
  }

  std::string startSession() {
    const auto started = settled(api().startSession());
    // On failure the refusal code is printed with the message. The test still goes on with
    // whatever sessionId the failed result holds.
    EXPECT_TRUE(started.ok) << started.failure.code;
    return started.value.sessionId;
  }

  void armFault(const json& fault) {
    auto armed = browser_->Post("/test/faults", fault.dump(), "application/json");
    // Only a 204 from the test route counts as armed. Any other answer prints its body, or "no
    // answer" when the request itself failed.
    ASSERT_TRUE(armed && armed->status == 204) << (armed ? armed->body : "no answer");
  }

  static support::LocalService* service_;
  // A new store is made with every test object, so the auth adapter never finds tokens saved by an
  // earlier test.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<shell::HttpFetcher> fetcher_;
  std::unique_ptr<account::AuthAdapter> auth_;
  std::unique_ptr<httplib::SSLClient> browser_;
  // Each entry is "ErrorName/code". Tests compare the whole vector, or clear it between checks so
  // that later counts start fresh.
  std::vector<std::string> reports_;
};

support::LocalService* LocalServiceTest::service_ = nullptr;

TEST_F(LocalServiceTest, CodeSignInPairCheckoutSessionAndTurn) {
  signInByCode("learner@example.com");
  auto me = settled(api().me());
  ASSERT_TRUE(me.ok) << me.failure.code;
  // A new account is on first contact, is not entitled, has no pair and has 600 seconds of talk
  // left today.
  EXPECT_TRUE(me.value.firstContact);
  EXPECT_FALSE(me.value.entitled);
  EXPECT_EQ(me.value.pair, std::nullopt);
  EXPECT_EQ(me.value.secondsLeftToday, 600);

  const auto pairs = settled(api().languages());
  ASSERT_TRUE(pairs.ok);
  EXPECT_GE(pairs.value.pairs.size(), 2u);
  me = settled(api().choosePair("fr-en"));
  ASSERT_TRUE(me.ok);
  EXPECT_EQ(me.value.pair, "fr-en");
  // A pair the service does not offer is refused with invalid_request.
  EXPECT_EQ(settled(api().choosePair("xx-yy")).failure.code, "invalid_request");

  // Starting a session needs a subscription, so it is refused before checkout.
  EXPECT_EQ(settled(api().startSession()).failure.code, "subscription_required");
  const auto link = settled(api().checkout());
  ASSERT_TRUE(link.ok);
  ASSERT_TRUE(link.value.url.starts_with(service_->origin() + "/checkout/"));
  // Loading the checkout page completes the subscription. After it the learner is entitled, a
  // second checkout is refused with already_subscribed, and the billing portal URL becomes
  // available.
  auto page = browser_->Get(link.value.url.substr(service_->origin().size()).c_str());
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_TRUE(settled(api().me()).value.entitled);
  EXPECT_EQ(settled(api().checkout()).failure.code, "already_subscribed");
  const auto portal = settled(api().portal());
  ASSERT_TRUE(portal.ok);
  EXPECT_TRUE(portal.value.url.starts_with(service_->origin() + "/billing/"));

  const std::string session = startSession();
  // The opening greeting streams text first and ends with a done event.
  auto greeting = api().opening(session, {});
  auto greeted = readAll(greeting);
  ASSERT_FALSE(greeted.empty());
  EXPECT_TRUE(std::holds_alternative<voice::TextEvent>(greeted.front()));
  EXPECT_TRUE(std::holds_alternative<voice::DoneEvent>(greeted.back()));

  auto stream = api().turn(session, {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  const auto events = readAll(stream);
  // A spoken turn gives a transcript, then text, then audio, and ends with done, so at least four
  // events are expected.
  ASSERT_GE(events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<voice::TranscriptEvent>(events[0]));
  EXPECT_FALSE(std::get<voice::TranscriptEvent>(events[0]).text.empty());
  ASSERT_TRUE(std::holds_alternative<voice::TextEvent>(events[1]));
  ASSERT_TRUE(std::holds_alternative<voice::AudioEvent>(events[2]));
  const auto& audio = std::get<voice::AudioEvent>(events[2]);
  const auto pcm = voice::decodeBase64(audio.data);
  ASSERT_TRUE(pcm.has_value());
  // The audio data is base64 PCM. An even byte count means it holds a whole number of two-byte
  // samples.
  EXPECT_EQ(pcm->size() % 2, 0u);
  ASSERT_TRUE(std::holds_alternative<voice::DoneEvent>(events.back()));
  const auto timings = std::get<voice::DoneEvent>(events.back()).timings;
  EXPECT_GT(timings.totalMs, 0);
  // In the done timings, the model's first text comes no later than the voice's first audio.
  EXPECT_LE(timings.modelFirstTextMs, timings.voiceFirstAudioMs);
  // Neither adapter reported an error anywhere on this path.
  EXPECT_TRUE(reports_.empty());

  me = settled(api().me());
  EXPECT_FALSE(me.value.firstContact);
  // Once the learner has talked, first contact is over and the daily allowance has gone down from
  // 600.
  EXPECT_LT(me.value.secondsLeftToday, 600);
  // No greeting once the learner has talked.
  auto again = api().opening(session, {});
  EXPECT_EQ(failureCode(readAll(again)), "invalid_request");
}

TEST_F(LocalServiceTest, TurnRefusals) {
  readyLearner("refusals@example.com");
  const std::string session = startSession();
  auto silence = api().turn(session, {fixture("silence.webm"), "audio/webm;codecs=opus"}, {});
  // A recording of silence is refused with nothing_heard. Bytes that are not WebM at all give
  // invalid_request, and an unknown session id gives not_found.
  EXPECT_EQ(failureCode(readAll(silence)), "nothing_heard");
  auto garbage = api().turn(session, {"not a webm at all", "audio/webm;codecs=opus"}, {});
  EXPECT_EQ(failureCode(readAll(garbage)), "invalid_request");
  auto unknown =
      api().turn("no-such-session", {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  EXPECT_EQ(failureCode(readAll(unknown)), "not_found");

  // A turn whose answer is held up keeps its session busy.
  armFault({{"path", "/v1/sessions/" + session + "/turns"}, {"kind", "slow"}, {"ms", 3000}});
  auto first = api().turn(session, {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  // The first event is asked for before the pause, so that waiting on it later picks up the first
  // turn's answer.
  auto firstEvent = first.next();
  // Runs the Qt loop for 1500 ms so the first turn's request reaches the service. The slow fault
  // holds that answer for 3000 ms, so the request is still pending when the second turn arrives.
  support::runFor(1500);
  auto second = api().turn(session, {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  EXPECT_EQ(failureCode(readAll(second)), "turn_in_progress");
  ASSERT_TRUE(waitFor(firstEvent, kTurnWaitMs));
  // The held-up first turn still answers normally, starting with a transcript, once the delay
  // ends.
  EXPECT_TRUE(std::holds_alternative<voice::TranscriptEvent>(*firstEvent.value()));
}

TEST_F(LocalServiceTest, ProviderSignInThroughTheReturnPage) {
  const std::string url = settled(auth_->startWith(account::Provider::google));
  // startWith settles to the authorize URL on the service for the chosen provider.
  ASSERT_TRUE(url.starts_with(service_->origin() + "/auth/v1/authorize?provider=google"));
  const std::string target = url.substr(service_->origin().size());
  auto page = browser_->Get(target.c_str());
  ASSERT_TRUE(page && page->status == 200);

  // The consent form as the page posts it.
  const httplib::Params query = [&] {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(target.find('?') + 1), params);
    return params;
  }();
  httplib::Params form = {{"provider", "google"},
                          {"redirect_to", query.find("redirect_to")->second},
                          {"code_challenge", query.find("code_challenge")->second},
                          {"code_challenge_method", query.find("code_challenge_method")->second},
                          {"email", "google.learner@example.com"},
                          {"choice", "allow"}};
  auto consent = browser_->Post("/auth/v1/authorize/consent", form);
  ASSERT_TRUE(consent && consent->status == 303);
  const std::string location = consent->get_header_value("Location");
  ASSERT_TRUE(location.starts_with(service_->origin() + "/signed-in?code="));
  auto back = browser_->Get(location.substr(service_->origin().size()).c_str());
  ASSERT_TRUE(back && back->status == 200);
  const std::size_t at = back->body.find("tomlet://signed-in?");
  ASSERT_NE(at, std::string::npos);
  const auto link = account::parseSignInLink(back->body.substr(at, back->body.find('"', at) - at));
  ASSERT_TRUE(link && link->code);

  // finishWith settles to nullopt on success. The adapter then counts as signed in, and its token
  // works for /v1/me.
  EXPECT_EQ(settled(auth_->finishWith(*link->code)), std::nullopt);
  EXPECT_TRUE(settled(auth_->isSignedIn()));
  EXPECT_TRUE(settled(api().me()).ok);

  // Cancelling at the provider comes back as an error link.
  form.erase("choice");
  form.emplace("choice", "deny");
  consent = browser_->Post("/auth/v1/authorize/consent", form);
  ASSERT_TRUE(consent && consent->status == 303);
  back = browser_->Get(
      consent->get_header_value("Location").substr(service_->origin().size()).c_str());
  ASSERT_TRUE(back);
  EXPECT_NE(back->body.find("tomlet://signed-in?error=access_denied"), std::string::npos);
}

TEST_F(LocalServiceTest, AuthErrorsInBothFormsAndRefreshTokensUsedOnce) {
  const httplib::Headers key = {{"apikey", std::string(buildconfig::kSupabasePublishableKey)}};
  // A verify body whose code the service never sent, used to draw out the error answer.
  const std::string bad = R"({"email":"x@example.com","token":"000000","type":"email"})";
  auto dated = key;
  dated.emplace("X-Supabase-Api-Version", "2024-01-01");
  // With the dated API version header, the service echoes that header back and answers with a
  // string code and a message.
  auto answer = browser_->Post("/auth/v1/verify", dated, bad, "application/json");
  ASSERT_TRUE(answer && answer->status == 403);
  EXPECT_EQ(answer->get_header_value("X-Supabase-Api-Version"), "2024-01-01");
  EXPECT_EQ(json::parse(answer->body),
            json({{"code", "otp_expired"}, {"message", "Token has expired or is invalid"}}));
  // Without the version header, the older error shape comes back: error_code names the problem and
  // code is the numeric status.
  answer = browser_->Post("/auth/v1/verify", key, bad, "application/json");
  ASSERT_TRUE(answer && answer->status == 403);
  EXPECT_EQ(json::parse(answer->body)["error_code"], "otp_expired");
  EXPECT_EQ(json::parse(answer->body)["code"], 403);
  // Leaving out the apikey header gives 401.
  EXPECT_EQ(browser_->Post("/auth/v1/verify", bad, "application/json")->status, 401);

  const std::string email = "refresh@example.com";
  auto sent =
      browser_->Post("/auth/v1/otp", key, R"({"email":")" + email + R"("})", "application/json");
  ASSERT_TRUE(sent && sent->status == 200);
  const auto code = json::parse(browser_->Get(("/test/otp?email=" + email).c_str())->body)["code"];
  const json session =
      json::parse(browser_
                      ->Post("/auth/v1/verify", key,
                             json({{"email", email}, {"token", code}, {"type", "email"}}).dump(),
                             "application/json")
                      ->body);
  const std::string refresh = json({{"refresh_token", session["refresh_token"]}}).dump();
  auto renewed =
      browser_->Post("/auth/v1/token?grant_type=refresh_token", key, refresh, "application/json");
  ASSERT_TRUE(renewed && renewed->status == 200);
  // A refresh gives a new access token.
  EXPECT_NE(json::parse(renewed->body)["access_token"], session["access_token"]);
  auto reused =
      browser_->Post("/auth/v1/token?grant_type=refresh_token", key, refresh, "application/json");
  // Sending the same refresh token a second time is refused with 400 and
  // refresh_token_already_used.
  ASSERT_TRUE(reused && reused->status == 400);
  EXPECT_EQ(json::parse(reused->body)["error_code"], "refresh_token_already_used");
  // A reused refresh token ends the sign-in it belonged to.
  httplib::Headers bearer = {
      {"Authorization", "Bearer " + json::parse(renewed->body)["access_token"].get<std::string>()}};
  // After that reuse, even the access token from the earlier successful refresh is refused.
  EXPECT_EQ(browser_->Get("/v1/me", bearer)->status, 401);
}

TEST_F(LocalServiceTest, ScriptedFaultsGiveTheClientsFailures) {
  readyLearner("faults@example.com");
  // An HTML body with status 502 maps to internal_error and is reported once as
  // ApiHttp502/bad_response.
  armFault({{"path", "/v1/me"}, {"kind", "html"}, {"status", 502}});
  auto me = settled(api().me());
  EXPECT_EQ(me.failure.code, "internal_error");
  EXPECT_EQ(reports_, std::vector<std::string>{"ApiHttp502/bad_response"});
  reports_.clear();

  // A plain 503 gives the busy message and no report.
  armFault({{"path", "/v1/me"}, {"kind", "status"}, {"status", 503}});
  me = settled(api().me());
  EXPECT_EQ(me.failure.code, "internal_error");
  EXPECT_EQ(me.failure.message, "The service is busy right now. Please try again in a moment.");
  EXPECT_TRUE(reports_.empty());

  // A 429 on a service call is also just internal_error.
  armFault({{"path", "/v1/languages"}, {"kind", "status"}, {"status", 429}});
  EXPECT_EQ(settled(api().languages()).failure.code, "internal_error");

  armFault({{"path", "/v1/me"}, {"kind", "redirect"}});
  // A redirect answer counts as unreachable. reports_ is emptied afterwards without checking it,
  // so the count after the cut stream covers only the cut.
  EXPECT_EQ(settled(api().me()).failure.code, "unreachable");
  reports_.clear();

  const std::string session = startSession();
  // Armed after the session has started. The stream is cut after two lines, which comes out as a
  // transcript, then text, then an unreachable error, with exactly one report.
  armFault({{"path", "/v1/sessions/"}, {"kind", "cut"}, {"lines", 2}});
  auto cut = api().turn(session, {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  const auto events = readAll(cut);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<voice::TranscriptEvent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<voice::TextEvent>(events[1]));
  EXPECT_EQ(failureCode(events), "unreachable");
  EXPECT_EQ(reports_.size(), 1u);

  // A slow answer runs into a caller's time limit.
  armFault({{"path", "/v1/me"}, {"kind", "slow"}, {"ms", 1500}});
  base::FetchRequest request;
  request.url = service_->origin() + "/v1/me";
  request.timeLimitMs = 300;
  // The fetcher is called directly here. A 300 ms limit against a 1500 ms delay must settle as a
  // failure named base::kTimeoutError.
  auto slow = fetcher_->fetch(request);
  ASSERT_TRUE(waitFor(slow));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().name(), base::kTimeoutError);

  // On an auth call, a 429 reads as too many requests and a 503 as offline.
  armFault({{"path", "/auth/v1/otp"}, {"kind", "status"}, {"status", 429}});
  EXPECT_EQ(settled(auth_->sendCode("faults@example.com")),
            account::SignInProblem::too_many_requests);
  armFault({{"path", "/auth/v1/otp"}, {"kind", "html"}, {"status", 503}});
  EXPECT_EQ(settled(auth_->sendCode("faults@example.com")), account::SignInProblem::offline)
      << testing::PrintToString(reports_);
}

TEST_F(LocalServiceTest, EventsErrorReportsAndDeletion) {
  readyLearner("events@example.com");
  EXPECT_TRUE(
      settled(api().sendEvents("0.3.1", {{"talk_started", "key"}, {"app_started", {}}})).ok);
  EXPECT_EQ(settled(api().sendEvents("0.3.1", {{"made_up", {}}})).failure.code, "invalid_request");
  const json batches = json::parse(browser_->Get("/test/events")->body);
  ASSERT_FALSE(batches.empty());
  // The last stored batch is still the accepted one, so the refused batch was not kept.
  EXPECT_EQ(batches.back()["events"][0], json({{"name", "talk_started"}, {"detail", "key"}}));

  const std::string event = R"({"event_id":"0123456789abcdef0123456789abcdef","level":"error"})";
  // An envelope is a header line with the event id, an item header giving the item's type and byte
  // length, and then the item, each ending in a newline.
  const std::string envelope = R"({"event_id":"0123456789abcdef0123456789abcdef"})"
                               "\n" +
                               json({{"type", "event"}, {"length", event.size()}}).dump() + "\n" +
                               event + "\n";
  const std::string key = "Sentry sentry_version=7, sentry_client=tomlet.desktop/1, sentry_key=";
  auto posted = browser_->Post("/api/4500000000000001/envelope/",
                               {{"X-Sentry-Auth", key + "5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40"}},
                               envelope, "application/x-sentry-envelope");
  ASSERT_TRUE(posted && posted->status == 200);
  // The same envelope with a different sentry_key is refused with 403. Only the accepted post
  // should show up at /test/reports.
  EXPECT_EQ(browser_
                ->Post("/api/4500000000000001/envelope/", {{"X-Sentry-Auth", key + "0"}}, envelope,
                       "application/x-sentry-envelope")
                ->status,
            403);
  const json reports = json::parse(browser_->Get("/test/reports")->body);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["event"]["event_id"], "0123456789abcdef0123456789abcdef");

  EXPECT_TRUE(settled(api().deleteAccount()).ok);
  // After deletion, the token the adapter still holds is refused with unauthorized.
  EXPECT_EQ(settled(api().me()).failure.code, "unauthorized");
}

TEST(LocalServiceBudget, AUsedAllowanceRefusesTurns) {
  // Runs its own service with no daily allowance. This test has no auth adapter, so it signs in
  // with raw requests and gives ServiceApi a fixed token and no report callback.
  support::LocalService service({"--allowance", "0"});
  shell::HttpFetcher fetcher({service.origin()}, service.certificate());
  httplib::SSLClient browser("127.0.0.1",
                             std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
  browser.set_ca_cert_path(service.certificate().c_str());
  const httplib::Headers key = {{"apikey", std::string(buildconfig::kSupabasePublishableKey)}};
  ASSERT_EQ(
      browser.Post("/auth/v1/otp", key, R"({"email":"b@example.com"})", "application/json")->status,
      200);
  const auto code = json::parse(browser.Get("/test/otp?email=b@example.com")->body)["code"];
  const json session = json::parse(
      browser
          .Post("/auth/v1/verify", key,
                json({{"email", "b@example.com"}, {"token", code}, {"type", "email"}}).dump(),
                "application/json")
          ->body);
  const std::string token = session["access_token"];
  voice::ServiceApi api(
      service.origin(),
      [token] { return base::Promise<std::optional<std::string>>::resolved(token); },
      fetcher.port(), nullptr, i18n::english());
  ASSERT_TRUE(settled(api.choosePair("es-en")).ok);
  const auto link = settled(api.checkout());
  ASSERT_TRUE(browser.Get(link.value.url.substr(service.origin().size()).c_str()));
  // Subscribing does not add any allowance: zero seconds are left.
  EXPECT_EQ(settled(api.me()).value.secondsLeftToday, 0);
  const auto started = settled(api.startSession());
  // A session still starts with no allowance. Only the turn inside it is refused, with
  // over_budget.
  ASSERT_TRUE(started.ok);
  auto stream =
      api.turn(started.value.sessionId, {fixture("speech.webm"), "audio/webm;codecs=opus"}, {});
  EXPECT_EQ(failureCode(readAll(stream)), "over_budget");
}

TEST(LocalServiceVersions, AppsOlderThanTheMinimumAreToldToUpdate) {
  // Runs its own service that refuses any app version below 9.0.0.
  support::LocalService service({"--min-version", "9.0.0"});
  shell::HttpFetcher fetcher({service.origin()}, service.certificate());
  voice::ServiceApi api(
      service.origin(),
      [] { return base::Promise<std::optional<std::string>>::resolved(std::string("token")); },
      fetcher.port(), nullptr, i18n::english());
  // The app's own version header is refused before the route is reached, so a placeholder token is
  // enough here.
  const auto refused = settled(api.languages());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure.code, "update_required");
  EXPECT_NE(refused.failure.message.find("update"), std::string::npos);

  httplib::SSLClient browser("127.0.0.1",
                             std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
  browser.set_ca_cert_path(service.certificate().c_str());
  // The raw browser sends no version header, and the service answers 426.
  EXPECT_EQ(browser.Get("/v1/languages")->status, 426);  // no version at all
  // A new enough app passes on to the route, which wants a signed-in learner.
  EXPECT_EQ(browser.Get("/v1/languages", {{"Tomlet-Version", "9.0.0"}})->status, 401);
  // Only the service API asks.
  EXPECT_NE(browser.Get("/releases/latest.json")->status, 426);
}

TEST(LocalServiceTokens, AccessTokensExpireAndSignOutEndsTheSignIn) {
  // Expiry is kept in whole seconds, so a token lives between one second less than its
  // lifetime and the full lifetime: two seconds leave at least one for the first request.
  support::LocalService service({"--token-seconds", "2"});
  httplib::SSLClient browser("127.0.0.1",
                             std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
  browser.set_ca_cert_path(service.certificate().c_str());
  const httplib::Headers key = {{"apikey", std::string(buildconfig::kSupabasePublishableKey)}};
  ASSERT_EQ(
      browser.Post("/auth/v1/otp", key, R"({"email":"t@example.com"})", "application/json")->status,
      200);
  const auto code = json::parse(browser.Get("/test/otp?email=t@example.com")->body)["code"];
  const json session = json::parse(
      browser
          .Post("/auth/v1/verify", key,
                json({{"email", "t@example.com"}, {"token", code}, {"type", "email"}}).dump(),
                "application/json")
          ->body);
  // The lifetime from --token-seconds shows up as expires_in.
  EXPECT_EQ(session["expires_in"], 2);
  auto bearer = [](const json& tokens) {
    return httplib::Headers{
        {"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}};
  };
  EXPECT_EQ(browser.Get("/v1/me", bearer(session))->status, 200);
  // Waits 2100 ms, past the full two-second lifetime, so the first access token is sure to have
  // expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(browser.Get("/v1/me", bearer(session))->status, 401);

  // An expired access token does not stop its refresh token from giving a new pair of tokens.
  auto refreshed =
      browser.Post("/auth/v1/token?grant_type=refresh_token", key,
                   json({{"refresh_token", session["refresh_token"]}}).dump(), "application/json");
  ASSERT_TRUE(refreshed && refreshed->status == 200);
  const json renewed = json::parse(refreshed->body);
  auto headers = bearer(renewed);
  // Logout needs both the bearer token and the apikey.
  headers.emplace("apikey", std::string(buildconfig::kSupabasePublishableKey));
  EXPECT_EQ(browser.Post("/auth/v1/logout?scope=local", headers, "", "application/json")->status,
            204);
  // After logout, both the renewed access token and its refresh token are refused.
  EXPECT_EQ(browser.Get("/v1/me", bearer(renewed))->status, 401);
  EXPECT_EQ(
      browser
          .Post("/auth/v1/token?grant_type=refresh_token", key,
                json({{"refresh_token", renewed["refresh_token"]}}).dump(), "application/json")
          ->status,
      400);
}

}  // namespace
}  // namespace tomlet
