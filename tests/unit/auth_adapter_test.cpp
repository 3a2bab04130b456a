/*
 * Unit tests drive AuthAdapter against a scripted FakeFetcher, an in-memory store and a
 * VirtualLoop clock, so each request, stored entry and timer can be checked. The fixture builds
 * adapters that share one store and one loop. A test queues answers on a fetcher, calls an adapter
 * method, then settles or advances the loop. It then checks the returned promise, the recorded
 * requests, the store and the list of reported failures. Two adapters over the same store stand
 * for two windows that must coordinate a refresh, and any promise rejection left unhandled fails
 * the test through the realm hook.
 */
#include "account/auth_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_fetcher.h"
#include "support/memory_store.h"
#include "support/pkce.h"

namespace tomlet::account {
namespace {

using fakes::Answer;
using nlohmann::json;

// Auth base URL handed to every adapter; each expected request URL starts with it.
constexpr std::string_view kAuth = "https://auth.example.com";
constexpr std::string_view kKey = "pk-123";
// Header that marks a refusal with its API version; the refusal cases below show that a "code"
// member counts only when this header carries "2024-01-01", while "error_code" counts without it.
constexpr std::string_view kVersioned = "X-Supabase-Api-Version";

using fakes::MemoryStore;

using support::challengeOf;

// A 200 answer whose JSON body is a complete sign-in; the default lifetime of 3600 s is what the
// two-window and auto-refresh tests count on.
Answer session(std::string access, std::string refresh, int expiresIn = 3600) {
  return Answer{200,
                {},
                {json{{"access_token", access},
                      {"token_type", "bearer"},
                      {"expires_in", expiresIn},
                      {"refresh_token", refresh},
                      {"user", {{"id", "u-1"}}}}
                     .dump()}};
}

// Builds an answer of any status, including 200 for the "2xx that is not JSON" case, with the
// given body and headers.
Answer refusal(int status, std::string body, std::vector<base::Header> headers = {}) {
  return Answer{status, std::move(headers), {std::move(body)}};
}

std::string header(const base::FetchRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

class AuthAdapterTest : public ::testing::Test {
 protected:
  AuthAdapterTest() {
    // Any rejection the code under test leaves unhandled in this realm fails the current test.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // Each call builds a new adapter over the given fetcher but the fixture's shared store, timer
  // and clock, so a second adapter on another fetcher acts as a second window. Reports are kept as
  // "ErrorName/code", which tests compare against to prove exactly which failures were reported.
  std::unique_ptr<AuthAdapter> adapter(fakes::FakeFetcher& fetcher) {
    auto loop = loop_.ports();
    return std::make_unique<AuthAdapter>(
        AuthConfig{std::string(kAuth), std::string(kKey), "https://api.example.com"},
        AuthPorts{fetcher.port(), store_, loop.after, loop.today,
                  [this](const base::Error& error, std::string_view code) {
                    reports_.push_back(error.name() + "/" + std::string(code));
                  }});
  }
  AuthAdapter& auth() {
    // Built lazily and then reused, so store contents seeded before the first call are already in
    // place when the default adapter is made.
    if (!auth_) auth_ = adapter(fetcher_);
    return *auth_;
  }

  template <class T>
  T await(base::Promise<T> promise) {
    // Runs the loop until nothing is pending, so every timer and answer delay is spent before the
    // promise is checked.
    loop_.settle();
    EXPECT_TRUE(promise.settled());
    if constexpr (!std::is_void_v<T>) return promise.value();
  }

  // A stored sign-in whose access token expires `inMs` from now.
  void storeSession(std::string access, std::string refresh, std::int64_t inMs) {
    // expires_at is kept in whole seconds, rounded down: with the clock at 0 and inMs = 30000 it
    // stores 30.
    store_->set(std::string(kSessionKey), json{{"access_token", access},
                                               {"refresh_token", refresh},
                                               {"expires_at", (loop_.today() + inMs) / 1000}}
                                              .dump());
  }
  std::string storedAccessToken() const {
    auto entry = store_->get(kSessionKey);
    return entry ? json::parse(*entry).value("access_token", "") : "<none>";
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  // Declared after realm_ so that the realm exists when the scope makes it current for the
  // fixture's lifetime.
  base::RealmScope inRealm_{realm_};
  base::VirtualLoop loop_;
  // Must follow loop_, whose ports it takes; auth_ is declared last, so it is destroyed before the
  // store and fetcher it uses.
  fakes::FakeFetcher fetcher_{loop_.ports()};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::vector<std::string> reports_;
  std::unique_ptr<AuthAdapter> auth_;
};

TEST_F(AuthAdapterTest, SendCodeAsksForAMailedCodeWithAFreshChallenge) {
  // Two answers, one for each sendCode call in this test.
  fetcher_.answer({200, {}, {"{}"}}).answer({200, {}, {"{}"}});
  EXPECT_EQ(await(auth().sendCode("ada@example.com")), std::nullopt);
  const auto& request = fetcher_.request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://auth.example.com/auth/v1/otp");
  EXPECT_EQ(request.headers, (std::vector<base::Header>{
                                 {"apikey", "pk-123"},
                                 {"Authorization", "Bearer pk-123"},
                                 {"X-Supabase-Api-Version", "2024-01-01"},
                                 {"Content-Type", "application/json;charset=UTF-8"},
                             }));
  const std::string verifier = *store_->get(kCodeVerifierKey);
  // The stored verifier must be at least 43 characters long, and the body must carry its s256
  // challenge.
  EXPECT_GE(verifier.size(), 43u);
  EXPECT_EQ(request.body, R"({"email":"ada@example.com","data":{},"create_user":true,)"
                          R"("gotrue_meta_security":{},"code_challenge":")" +
                              challengeOf(verifier) + R"(","code_challenge_method":"s256"})");
  await(auth().sendCode("ada@example.com"));
  // A second request stores a new verifier in place of the first one.
  EXPECT_NE(*store_->get(kCodeVerifierKey), verifier);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AuthAdapterTest, RefusalsBecomeProblemsAndOnlyUnknownOnesAreReported) {
  struct Case {
    const char* what;
    fakes::Step step;
    SignInProblem problem;
    std::string reported;  // empty when nothing is
  };
  const std::vector<base::Header> versioned = {{std::string(kVersioned), "2024-01-01"}};
  const std::vector<base::Header> older = {{std::string(kVersioned), "2023-12-31"}};
  // Offline covers a network rejection, a hang, the statuses 503, 520 and 530, and a redirect;
  // none of these is reported. The status 505 and a 429 without JSON are unknown and reported. An
  // "otp_expired" code in the "code" member is read only when the version header is present.
  const std::vector<Case> cases = {
      {"no answer", fakes::Rejection{std::string(base::kNetworkError)}, SignInProblem::offline, ""},
      {"time limit", fakes::Hang{}, SignInProblem::offline, ""},
      {"503", refusal(503, "<html>"), SignInProblem::offline, ""},
      {"520", refusal(520, ""), SignInProblem::offline, ""},
      {"530", refusal(530, "{}"), SignInProblem::offline, ""},
      {"a redirect", refusal(302, ""), SignInProblem::offline, ""},
      {"429", refusal(429, R"({"code":"over_email_send_rate_limit"})", versioned),
       SignInProblem::too_many_requests, ""},
      {"expired, new API", refusal(403, R"({"code":"otp_expired"})", versioned),
       SignInProblem::bad_code, ""},
      {"expired, old API", refusal(403, R"({"error_code":"otp_expired"})"), SignInProblem::bad_code,
       ""},
      {"code member before the version", refusal(403, R"({"code":"otp_expired"})", older),
       SignInProblem::unknown, "SupabaseHttp403/sign_in_failed"},
      {"bad address", refusal(400, R"({"code":"email_address_invalid"})", versioned),
       SignInProblem::bad_email, ""},
      {"validation", refusal(422, R"({"error_code":"validation_failed"})"),
       SignInProblem::bad_email, ""},
      {"other code", refusal(400, R"({"code":"signup_disabled"})", versioned),
       SignInProblem::unknown, "SupabaseHttp400/sign_in_failed"},
      {"505", refusal(505, "{}"), SignInProblem::unknown, "SupabaseHttp505/sign_in_failed"},
      {"429 without JSON", refusal(429, "slow down"), SignInProblem::unknown,
       "SupabaseHttp429/sign_in_failed"},
      {"2xx that is not JSON", refusal(200, "ok"), SignInProblem::unknown,
       "UnexpectedAuthAnswer/sign_in_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    // Each case gets a fresh fetcher and adapter, but all cases share the loop, whose clock keeps
    // running from case to case.
    fakes::FakeFetcher fetcher(loop_.ports());
    fetcher.then(c.step);
    auto adapter = this->adapter(fetcher);
    auto problem = adapter->sendCode("ada@example.com");
    // Advancing by the time limit makes the hung request give up; the other steps settle well
    // before it.
    loop_.advance(kAuthTimeLimitMs);
    ASSERT_TRUE(problem.settled());
    EXPECT_EQ(problem.value(), c.problem);
    EXPECT_EQ(reports_, c.reported.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.reported});
  }
}

TEST_F(AuthAdapterTest, VerifyCodeStoresTheSignIn) {
  fetcher_
      .answer(refusal(403, R"({"code":"otp_expired"})", {{"x-supabase-api-version", "2024-01-01"}}))
      .answer(session("a-1", "r-1"));
  EXPECT_EQ(await(auth().verifyCode("ada@example.com", "123456")), SignInProblem::bad_code);
  // A refused verification leaves nothing stored.
  EXPECT_EQ(store_->get(kSessionKey), std::nullopt);
  EXPECT_EQ(await(auth().verifyCode("ada@example.com", "654321")), std::nullopt);
  EXPECT_EQ(fetcher_.request(1).url, "https://auth.example.com/auth/v1/verify");
  EXPECT_EQ(fetcher_.request(1).body,
            R"({"email":"ada@example.com","token":"654321","type":"email",)"
            R"("gotrue_meta_security":{}})");
  // The token is at hand without asking the service again.
  EXPECT_EQ(await(auth().accessToken()), "a-1");
  EXPECT_TRUE(await(auth().isSignedIn()));
  // The token and the signed-in check are served from the store, so no request follows the two
  // verifications.
  EXPECT_EQ(fetcher_.count(), 2u);
  // A success without a sign-in in it is an odd answer.
  fetcher_.answer({200, {}, {R"({"access_token":"a"})"}});
  EXPECT_EQ(await(auth().verifyCode("ada@example.com", "111111")), SignInProblem::unknown);
  EXPECT_EQ(reports_, std::vector<std::string>{"UnexpectedAuthAnswer/sign_in_failed"});
}

TEST_F(AuthAdapterTest, OnlyTheLatestProviderSignInCanFinishAndOnlyOnce) {
  const std::string google = await(auth().startWith(Provider::google));
  const std::string apple = await(auth().startWith(Provider::apple));
  // Only the latest start's verifier is left, kept as JSON under "verifier".
  const auto waiting = json::parse(*store_->get(kVerifierKey));
  const std::string verifier = waiting["verifier"];
  EXPECT_EQ(apple,
            "https://auth.example.com/auth/v1/authorize?provider=apple&redirect_to="
            "https%3A%2F%2Fapi.example.com%2Fsigned-in&code_challenge=" +
                challengeOf(verifier) + "&code_challenge_method=s256&skip_http_redirect=true");
  EXPECT_NE(google.substr(google.find("code_challenge=")),
            apple.substr(apple.find("code_challenge=")));
  // Starting a provider sign-in only builds the URL; no request is made.
  EXPECT_EQ(fetcher_.count(), 0u);

  fetcher_.answer(session("a-1", "r-1"));
  EXPECT_EQ(await(auth().finishWith("the-code")), std::nullopt);
  EXPECT_EQ(fetcher_.request(0).url, "https://auth.example.com/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(fetcher_.request(0).body,
            R"({"auth_code":"the-code","code_verifier":")" + verifier + R"("})");
  // A successful exchange removes the waiting verifier and stores the sign-in.
  EXPECT_EQ(store_->get(kVerifierKey), std::nullopt);
  EXPECT_EQ(storedAccessToken(), "a-1");

  // With the verifier spent, the same code fails at once without a request.
  EXPECT_EQ(await(auth().finishWith("the-code")), SignInProblem::provider_failed);
  EXPECT_EQ(fetcher_.count(), 1u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AuthAdapterTest, AFailedExchangeIsOfflineOrProviderFailed) {
  fetcher_.answer(refusal(503, ""))
      .answer(refusal(400, R"({"code":"flow_state_not_found"})"))
      .answer(refusal(404, R"({"error_code":"flow_state_expired"})"));
  await(auth().startWith(Provider::google));
  // A 503 during the exchange counts as offline and is not reported.
  EXPECT_EQ(await(auth().finishWith("c")), SignInProblem::offline);
  await(auth().startWith(Provider::google));
  // A flow_state_not_found refusal without a version header becomes provider_failed and is
  // reported as SupabaseHttp400.
  EXPECT_EQ(await(auth().finishWith("c")), SignInProblem::provider_failed);
  EXPECT_EQ(store_->get(kVerifierKey), std::nullopt);
  // A verifier gone from the store (signed out in the other window) fails
  // without asking the service.
  await(auth().startWith(Provider::apple));
  // Removing the verifier makes the next finish fail before any request and report
  // VerifierMissing.
  store_->remove(kVerifierKey);
  EXPECT_EQ(await(auth().finishWith("c")), SignInProblem::provider_failed);
  EXPECT_EQ(fetcher_.count(), 2u);
  EXPECT_EQ(reports_, (std::vector<std::string>{"SupabaseHttp400/sign_in_failed",
                                                "VerifierMissing/sign_in_failed"}));
}

TEST_F(AuthAdapterTest, ATokenDueWithin90SecondsIsRefreshedFirst) {
  // The token is due just outside the margin, so it is served as is. After 5000 ms it is due
  // exactly at the margin, and that is enough to trigger a refresh.
  storeSession("a-1", "r-1", kRefreshMarginMs + 5000);
  EXPECT_EQ(await(auth().accessToken()), "a-1");
  EXPECT_EQ(fetcher_.count(), 0u);
  loop_.advance(5000);
  fetcher_.answer(session("a-2", "r-2"));
  EXPECT_EQ(await(auth().accessToken()), "a-2");
  EXPECT_EQ(fetcher_.request(0).url,
            "https://auth.example.com/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(fetcher_.request(0).body, R"({"refresh_token":"r-1"})");
  // A refresh is authorised with the publishable key, not the old access token.
  EXPECT_EQ(header(fetcher_.request(0), "Authorization"), "Bearer pk-123");
  EXPECT_EQ(storedAccessToken(), "a-2");
  // After a refresh no marker entry remains in the store.
  EXPECT_EQ(store_->get(kRefreshMarkerKey), std::nullopt);
}

TEST_F(AuthAdapterTest, AFailedRefreshKeepsAnUnexpiredTokenAndTellsUnreachableFromSignedOut) {
  // Not yet expired: whatever the refresh's outcome, the token still serves.
  storeSession("a-1", "r-1", 30'000);
  // Each of the two calls tries a refresh that fails, one by network error and one by a 400 with
  // empty JSON; the unexpired token is returned both times.
  fetcher_.reject(std::string(base::kNetworkError)).answer(refusal(400, "{}"));
  EXPECT_EQ(await(auth().accessToken()), "a-1");
  EXPECT_EQ(await(auth().accessToken()), "a-1");

  // Expired and the service unreachable: a failure, and the sign-in stays.
  loop_.advance(31'000);
  fetcher_.answer(refusal(502, ""));
  auto unreachable = auth().isSignedIn();
  // A settle handler is attached so the expected rejection is not counted as unhandled.
  unreachable.onSettled([](const base::Promise<bool>&) {});
  loop_.settle();
  ASSERT_TRUE(unreachable.settled());
  // An unreachable service makes isSignedIn reject with the HTTP error instead of answering false,
  // and the stored sign-in is kept.
  EXPECT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().name(), "SupabaseHttp502");
  EXPECT_EQ(storedAccessToken(), "a-1");

  // Expired and refused: signed out.
  fetcher_.answer(refusal(400, R"({"code":"refresh_token_already_used"})"));
  // A refused refresh of an expired token signs out: the entry is removed and nothing is reported.
  EXPECT_EQ(await(auth().accessToken()), std::nullopt);
  EXPECT_EQ(store_->get(kSessionKey), std::nullopt);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AuthAdapterTest, AStoredEntryThatIsNoSignInIsRemoved) {
  // The entries are: not JSON, missing members, a non-numeric expires_at, and an empty access
  // token. The same adapter rereads the store on each call and deletes each bad entry.
  for (const std::string entry : {"not json", R"({"access_token":"a"})",
                                  R"({"access_token":"a","refresh_token":"r","expires_at":"x"})",
                                  R"({"access_token":"","refresh_token":"r","expires_at":1})"}) {
    store_->set(std::string(kSessionKey), entry);
    EXPECT_FALSE(await(auth().isSignedIn())) << entry;
    EXPECT_EQ(store_->get(kSessionKey), std::nullopt);
  }
  EXPECT_EQ(fetcher_.count(), 0u);
}

TEST_F(AuthAdapterTest, TwoWindowsRefreshingAtOnceSpendTheRefreshTokenOnce) {
  fakes::FakeFetcher otherFetcher(loop_.ports());
  auto other = adapter(otherFetcher);
  storeSession("a-1", "r-1", 10'000);
  // The delay keeps the first refresh in flight while the other two calls arrive.
  Answer slow = session("a-2", "r-2");
  slow.delayMs = 500;
  fetcher_.answer(slow);
  auto first = auth().accessToken();
  auto again = auth().accessToken();
  auto fromOther = other->accessToken();
  loop_.advance(1000);
  for (auto* token : {&first, &again, &fromOther}) {
    ASSERT_TRUE(token->settled());
    EXPECT_EQ(token->value(), "a-2");
  }
  // One request serves all three calls; the other window never asks and takes the new sign-in from
  // the shared store.
  EXPECT_EQ(fetcher_.count(), 1u);
  EXPECT_EQ(otherFetcher.count(), 0u);

  // The next refresh, by the other window, sends the new refresh token.
  loop_.advance(3600'000 - kRefreshMarginMs);
  otherFetcher.answer(session("a-3", "r-3"));
  EXPECT_EQ(await(other->accessToken()), "a-3");
  EXPECT_EQ(otherFetcher.request(0).body, R"({"refresh_token":"r-2"})");
  // The first window picks up a-3 from the store without a request of its own.
  EXPECT_EQ(await(auth().accessToken()), "a-3");
  EXPECT_EQ(fetcher_.count(), 1u);
}

TEST_F(AuthAdapterTest, AWindowWaitingOnTheOtherRefreshesItselfWhenThatOneFails) {
  fakes::FakeFetcher otherFetcher(loop_.ports());
  auto other = adapter(otherFetcher);
  storeSession("a-1", "r-1", 60'000);
  // The first window's refresh fails after 300 ms.
  fetcher_.reject(std::string(base::kNetworkError), 300);
  otherFetcher.answer(session("a-2", "r-2"));
  auto first = auth().accessToken();
  auto second = other->accessToken();
  loop_.advance(200);
  EXPECT_EQ(otherFetcher.count(), 0u);  // waiting on the first window's refresh
  loop_.advance(1000);
  // The first window keeps its still-valid token. The second window, once the first refresh
  // failed, refreshes with r-1 itself.
  EXPECT_EQ(first.value(), "a-1");
  EXPECT_EQ(second.value(), "a-2");
  EXPECT_EQ(otherFetcher.request(0).body, R"({"refresh_token":"r-1"})");
}

TEST_F(AuthAdapterTest, SigningOutClearsEverythingFirstAndIgnoresTheService) {
  storeSession("a-1", "r-1", 3600'000);
  await(auth().startWith(Provider::google));
  store_->set(std::string(kCodeVerifierKey), "v");
  // The logout request fails, yet signOut still resolves.
  fetcher_.reject(std::string(base::kNetworkError));
  await(auth().signOut());
  // Every entry is removed: the sign-in, the provider verifier and the code verifier.
  EXPECT_TRUE(store_->values.empty());
  const auto& logout = fetcher_.request(0);
  EXPECT_EQ(logout.url, "https://auth.example.com/auth/v1/logout?scope=local");
  // Logout is authorised with the access token and sends no Content-Type.
  EXPECT_EQ(header(logout, "Authorization"), "Bearer a-1");
  EXPECT_EQ(header(logout, "apikey"), "pk-123");
  EXPECT_EQ(header(logout, "Content-Type"), "<none>");
  EXPECT_FALSE(await(auth().isSignedIn()));
  // The flow of the provider sign-in is gone too.
  EXPECT_EQ(await(auth().finishWith("c")), SignInProblem::provider_failed);
  // Without a sign-in the service is not told.
  await(auth().signOut());
  // The second sign-out finds no sign-in and sends no request.
  EXPECT_EQ(fetcher_.count(), 1u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AuthAdapterTest, TheOpenWindowRefreshesBeforeTheTokenExpires) {
  storeSession("a-1", "r-1", 300'000);
  // The refreshed token lives only 300 s, so a running auto-refresh would ask again within the 600
  // s advance below.
  fetcher_.answer(session("a-2", "r-2", 300));
  auth().startAutoRefresh();
  // Stops one tick short of the point where the token enters the refresh margin; the next tick
  // reaches it and refreshes.
  loop_.advance(300'000 - kRefreshMarginMs - kAutoRefreshTickMs);
  EXPECT_EQ(fetcher_.count(), 0u);
  loop_.advance(kAutoRefreshTickMs);
  EXPECT_EQ(fetcher_.count(), 1u);
  EXPECT_EQ(storedAccessToken(), "a-2");
  auth().stopAutoRefresh();
  loop_.advance(600'000);
  // After stopAutoRefresh no tick refreshes, even though a-2 falls due meanwhile.
  EXPECT_EQ(fetcher_.count(), 1u);
}

}  // namespace
}  // namespace tomlet::account
