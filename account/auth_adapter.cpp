/*
 * Talks to the auth service through the injected fetcher and keeps the resulting sign-in as JSON
 * in the shared store. Each public method forwards to a free coroutine that holds a shared Core,
 * so work in flight keeps Core alive after the adapter is gone. Every request goes through send,
 * which turns a thrown fetch, a redirect, a non-2xx answer or an unparsable body into an
 * AuthError, and signInProblemOf maps that error to what the learner sees. Access tokens come from
 * the stored session. Core::refreshing lets callers within one adapter share a single refresh, and
 * a marker entry in the store does the same across adapters. startAutoRefresh drives accessTokenOf
 * on a timer, and a generation counter retires stale timers.
 */
#include "account/auth_adapter.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "voice/service_api.h"

namespace tomlet::account {

using base::Error;
using base::Promise;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kVerifierBytes = 32;  // 43 characters, the shortest RFC 7636 allows
// 16 random bytes encode to 22 unpadded base64url characters.
constexpr std::size_t kFlowIdBytes = 16;
// Beyond any real expiry; keeps the conversion to milliseconds in range.
constexpr double kLatestExpirySeconds = 1e12;

// The size from sodium_base64_ENCODED_LEN includes the NUL that sodium_bin2base64 writes, so the
// text is cut at the first NUL. For 32 bytes the buffer holds 44 characters and the result keeps
// 43.
std::string base64Url(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  return text;
}

// Takes bytes from libsodium's generator and returns their base64url text, which is longer than
// `bytes`: 16 bytes give 22 characters.
std::string randomText(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  return base64Url(random.data(), random.size());
}

// PKCE S256: the unpadded base64url form of the verifier's SHA-256.
std::string challengeOf(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Hashes the verifier's text characters as they are, not bytes decoded from it.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64Url(digest, sizeof digest);
}

// Also true for an empty view, but callers only pass fixed-width slices taken after the length
// check.
bool isDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A date YYYY-MM-DD no earlier than the API version whose errors carry `code`.
bool isVersionedAnswer(const std::optional<std::string>& version) {
  // An absent header, or any value that is not exactly 10 characters, selects the older error
  // shape that uses `error_code`.
  if (!version || version->size() != 10) return false;
  const std::string_view date = *version;
  if (date[4] != '-' || date[7] != '-' || !isDigits(date.substr(0, 4)) ||
      !isDigits(date.substr(5, 2)) || !isDigits(date.substr(8, 2))) {
    return false;
  }
  // The digit checks above mean stoi only ever sees digits, so it cannot throw here.
  const int month = std::stoi(std::string(date.substr(5, 2)));
  const int day = std::stoi(std::string(date.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // Plain string comparison orders these dates correctly because every field is zero-padded and
  // fixed width, for example "2023-12-31" < "2024-01-01".
  return date >= kAuthApiVersion;
}

// Server and gateway statuses read as the service being offline. For example, 503 and 522 count as
// offline, while 505 and 429 do not.
bool isOfflineStatus(int status) {
  return (status >= 500 && status <= 504) || (status >= 520 && status <= 530);
}

// Returns nullopt for non-object input, a missing member or a non-string member, so callers can
// look up members on any parsed JSON.
std::optional<std::string> stringMember(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The tokens of a sign-in, as the store keeps them.
struct Session {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresAtMs = 0;
};

// A stored entry that is not a usable sign-in reads as none.
std::optional<Session> sessionIn(const json& entry) {
  // Both tokens must be non-empty strings, and expires_at must be a number of seconds in [0,
  // kLatestExpirySeconds). For example, 1700000000 s becomes 1700000000000 ms.
  auto access = stringMember(entry, "access_token");
  auto refresh = stringMember(entry, "refresh_token");
  if (!access || access->empty() || !refresh || refresh->empty()) return std::nullopt;
  const auto expiresAt = entry.find("expires_at");
  if (expiresAt == entry.end() || !expiresAt->is_number()) return std::nullopt;
  const double seconds = expiresAt->get<double>();
  // With the upper bound, seconds * 1000 stays far inside int64: 1e12 s is only 1e15 ms.
  if (!(seconds >= 0 && seconds < kLatestExpirySeconds)) return std::nullopt;
  return Session{std::move(*access), std::move(*refresh),
                 static_cast<std::int64_t>(seconds * 1000)};
}

}  // namespace

// Every value other than apple maps to "google".
std::string_view nameOf(Provider provider) {
  return provider == Provider::apple ? "apple" : "google";
}

// Order matters. An unreachable error or an offline status maps to offline before the body is
// looked at, so an outage with an empty or non-JSON body still reads as offline. A missing or
// unparsable body ends in unknown. Only a parsed body lets 429 become too_many_requests.
SignInProblem signInProblemOf(const AuthError& error) {
  if (error.kind == AuthError::Kind::unreachable) return SignInProblem::offline;
  if (error.kind != AuthError::Kind::answer) return SignInProblem::unknown;
  if (isOfflineStatus(error.status)) return SignInProblem::offline;
  if (!error.body) return SignInProblem::unknown;
  const json body = json::parse(*error.body, nullptr, false);
  if (body.is_discarded()) return SignInProblem::unknown;
  if (error.status == 429) return SignInProblem::too_many_requests;
  // The answer's version header decides which member holds the error code.
  const auto code = stringMember(body, isVersionedAnswer(error.apiVersion) ? "code" : "error_code");
  // An optional compared with a string is false when the member is missing, so an answer without a
  // code falls through to unknown.
  if (code == "otp_expired") return SignInProblem::bad_code;
  if (code == "email_address_invalid" || code == "validation_failed") {
    return SignInProblem::bad_email;
  }
  return SignInProblem::unknown;
}

// Holds the state shared by the adapter and every coroutine it starts. Coroutines hold Core by
// shared_ptr and timers hold it by weak_ptr.
struct AuthAdapter::Core {
  AuthConfig config;
  AuthPorts ports;
  // Set by the destructor; after that, report does nothing.
  bool closed = false;
  // The id of the latest startWith, taken by finishWith, which also requires the stored verifier
  // entry to carry the same id.
  std::optional<std::string> flowId;
  // The refresh this adapter has under way; later callers wait for it.
  struct Refreshed {
    std::optional<Session> session;  // the stored sign-in afterwards
    std::optional<AuthError> error;
  };
  // Set while a refresh runs and reset by refreshShared when it settles, so one adapter sends at
  // most one refresh at a time.
  std::optional<Promise<Refreshed>> refreshing;
  bool autoRefresh = false;
  // Incremented on every start and stop of auto-refresh; a tick carrying an older number returns
  // at once.
  std::uint64_t autoRefreshGeneration = 0;
  // Cancels the pending tick timer. It starts as a no-op so it can always be called.
  base::Cancel cancelTick = [] {};

  std::int64_t today() const { return ports.today(); }

  void report(const Error& error) const {
    if (!closed && ports.report) ports.report(error, telemetry::kSignInFailed);
  }

  // Tells a missing entry from a corrupt one: a missing key gives nullopt, while text that is not
  // JSON gives a null json. sessionIn rejects the null value, so storedSession then deletes the
  // entry.
  std::optional<json> entry(std::string_view key) const {
    auto text = ports.store->get(key);
    if (!text) return std::nullopt;
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return json();
    return parsed;
  }

  // The stored sign-in; an entry that is not one is removed.
  std::optional<Session> storedSession() const {
    auto stored = entry(kSessionKey);
    if (!stored) return std::nullopt;
    auto session = sessionIn(*stored);
    // After removal, later reads find no entry at all instead of parsing the same bad text again.
    if (!session) ports.store->remove(kSessionKey);
    return session;
  }

  void removeSession() const { ports.store->remove(kSessionKey); }
};

namespace {

using Core = AuthAdapter::Core;
using CorePtr = std::shared_ptr<Core>;
using Refreshed = Core::Refreshed;

// Describes one POST to the auth service.
struct Call {
  std::string path;  // after /auth/v1
  std::optional<ordered_json> body;
  std::optional<std::string> bearer;  // the learner's access token, else the publishable key
  std::int64_t timeLimitMs = kAuthTimeLimitMs;
};

// The JSON of a 2xx answer, or how the call went wrong.
struct Answer {
  // Null json when a 2xx answer had an empty body.
  json value;
  std::optional<AuthError> error;
};

// A failure with no answer at all; signInProblemOf maps it to offline.
AuthError unreachable(Error error) {
  AuthError failure;
  failure.kind = AuthError::Kind::unreachable;
  failure.error = std::move(error);
  return failure;
}

// A failure that is neither a refusal nor a missing answer; it maps to unknown, and problemOf
// reports it.
AuthError odd(Error error) {
  AuthError failure;
  failure.kind = AuthError::Kind::other;
  failure.error = std::move(error);
  return failure;
}

// Resolves to nullopt only when reading the body fails. A missing body reads as empty text.
Promise<std::optional<std::string>> bodyText(std::shared_ptr<base::BodyStream> body) {
  if (!body) co_return std::string();
  try {
    auto all = base::readAll(body);
    std::string text = co_await all;
    co_return text;
  } catch (...) {
    co_return std::nullopt;
  }
}

// Never rejects for transport trouble; it resolves instead. A thrown fetch or a 3xx gives
// unreachable. Any other non-2xx gives an answer error carrying the status, version header and
// body. A 2xx whose body cannot be read or parsed gives an odd error.
Promise<Answer> send(CorePtr core, Call call) {
  base::FetchRequest request;
  request.method = "POST";
  request.url = core->config.supabaseUrl + "/auth/v1" + call.path;
  request.headers = {
      {"apikey", core->config.publishableKey},
      {"Authorization", "Bearer " + call.bearer.value_or(core->config.publishableKey)},
      {"X-Supabase-Api-Version", std::string(kAuthApiVersion)},
  };
  // Only calls with a body get a content type; the logout call has no body.
  if (call.body) {
    request.headers.push_back({"Content-Type", std::string(kAuthContentType)});
    request.body = call.body->dump();
  }
  request.timeLimitMs = call.timeLimitMs;

  std::optional<base::FetchResponse> response;
  std::optional<Error> failed;
  try {
    auto answered = core->ports.fetcher(std::move(request));
    response = co_await answered;
  } catch (...) {
    // The error is only kept here and becomes an Answer after the try block.
    failed = Error::fromException(std::current_exception());
  }
  if (failed) co_return Answer{{}, unreachable(*failed)};
  if (response->status >= 300 && response->status < 400) {
    // Redirects are never followed: one counts as a failed exchange.
    if (response->body) response->body->cancel();
    co_return Answer{
        {},
        unreachable(Error(std::string(base::kNetworkError),
                          "answer " + std::to_string(response->status) + ", a redirect"))};
  }
  auto reading = bodyText(response->body);
  std::optional<std::string> text = co_await reading;
  if (response->status < 200 || response->status >= 300) {
    AuthError refusal;
    refusal.kind = AuthError::Kind::answer;
    refusal.status = response->status;
    refusal.apiVersion = response->header("X-Supabase-Api-Version");
    // The body is nullopt when it could not be read, and signInProblemOf then classifies the error
    // by status alone.
    refusal.body = std::move(text);
    refusal.error = base::namedError(std::string(kSupabaseHttp) + std::to_string(refusal.status));
    co_return Answer{{}, std::move(refusal)};
  }
  if (!text) co_return Answer{{}, odd(base::namedError(std::string(kUnexpectedAuthAnswer)))};
  // An empty 2xx body counts as success, with null JSON as its value.
  if (text->empty()) co_return Answer{json(), std::nullopt};
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    co_return Answer{{}, odd(base::namedError(std::string(kUnexpectedAuthAnswer)))};
  }
  co_return Answer{std::move(value), std::nullopt};
}

// The problem of a call; an unknown one is reported first.
std::optional<SignInProblem> problemOf(const Core& core, const std::optional<AuthError>& error) {
  if (!error) return std::nullopt;
  const SignInProblem problem = signInProblemOf(*error);
  if (problem == SignInProblem::unknown) {
    // A refusal is reported under its status name rather than its stored error.
    core.report(error->kind == AuthError::Kind::answer
                    ? base::namedError(std::string(kSupabaseHttp) + std::to_string(error->status))
                    : error->error);
  }
  return problem;
}

// Reads a new sign-in from an answer and stores it; an answer without one
// is an odd outcome.
std::optional<AuthError> keepSession(const Core& core, const json& answer,
                                     std::optional<Session>* kept = nullptr) {
  // Requires non-empty tokens and either a positive expires_in or a numeric expires_at. When both
  // are present, expires_in wins.
  auto access = stringMember(answer, "access_token");
  auto refresh = stringMember(answer, "refresh_token");
  const auto expiresIn = answer.is_object() ? answer.find("expires_in") : answer.end();
  const auto expiresAt = answer.is_object() ? answer.find("expires_at") : answer.end();
  const bool hasExpiresIn = answer.is_object() && expiresIn != answer.end() &&
                            expiresIn->is_number() && expiresIn->get<double>() > 0;
  const bool hasExpiresAt =
      answer.is_object() && expiresAt != answer.end() && expiresAt->is_number();
  if (!access || access->empty() || !refresh || refresh->empty() ||
      (!hasExpiresIn && !hasExpiresAt)) {
    return odd(base::namedError(std::string(kUnexpectedAuthAnswer)));
  }
  // The lifetime counts from our own clock, so a skewed clock cannot make a
  // fresh token look expired.
  const std::int64_t expiresAtS =
      hasExpiresIn
          ? (core.today() + static_cast<std::int64_t>(expiresIn->get<double>() * 1000)) / 1000
          : static_cast<std::int64_t>(expiresAt->get<double>());
  // Written in the shape sessionIn reads back: expires_at in seconds and both tokens as strings.
  // token_type falls back to "bearer".
  ordered_json entry = {{"access_token", *access},
                        {"token_type", stringMember(answer, "token_type").value_or("bearer")},
                        {"expires_in", hasExpiresIn ? expiresIn->get<double>() : 0.0},
                        {"expires_at", expiresAtS},
                        {"refresh_token", *refresh}};
  // The user object is copied only when the answer has one.
  if (answer.contains("user")) entry["user"] = answer["user"];
  core.ports.store->set(std::string(kSessionKey), entry.dump());
  // The kept session is in milliseconds, the unit the rest of the adapter compares with today().
  if (kept) *kept = Session{*access, *refresh, expiresAtS * 1000};
  return std::nullopt;
}

// Resolves after `ms` through the injected timer. The cancel handle is dropped, so the pause
// cannot be cut short.
Promise<void> pause(CorePtr core, std::int64_t ms) {
  Promise<void> done;
  core->ports.after(ms, [done] { done.resolve(); });
  return done;
}

// Whether another adapter is refreshing `refreshToken` right now.
bool refreshedElsewhere(const Core& core, const std::string& refreshToken) {
  auto marker = core.entry(kRefreshMarkerKey);
  if (!marker) return false;
  const auto until = marker->is_object() ? marker->find("until") : marker->end();
  return stringMember(*marker, "refresh_token") == refreshToken && until != marker->end() &&
         until->is_number() && until->get<double>() > static_cast<double>(core.today());
}

// One refresh of `session`, shared through the store with the other window:
// a refresh token is sent once, and whoever waits on a refresh reads its
// outcome from the store instead of sending the token again.
Promise<Refreshed> refreshOnce(CorePtr core, Session session) {
  // Polls every kRefreshWaitPollMs while another adapter holds the marker. It returns without
  // sending once the stored sign-in is gone (signed out) or carries a different refresh token (the
  // other refresh finished).
  for (;;) {
    auto current = core->storedSession();
    if (!current) co_return Refreshed{};
    if (current->refreshToken != session.refreshToken) co_return Refreshed{current, {}};
    if (!refreshedElsewhere(*core, session.refreshToken)) break;
    auto waited = pause(core, kRefreshWaitPollMs);
    co_await waited;
  }
  // The marker lasts one poll interval longer than this request's time limit, so waiters keep
  // waiting for the whole attempt and no longer.
  const json marker = {{"refresh_token", session.refreshToken},
                       {"until", core->today() + kAuthTimeLimitMs + kRefreshWaitPollMs}};
  core->ports.store->set(std::string(kRefreshMarkerKey), marker.dump());

  auto sending = send(core, Call{"/token?grant_type=refresh_token",
                                 ordered_json{{"refresh_token", session.refreshToken}},
                                 std::nullopt, kAuthTimeLimitMs});
  Answer answer = co_await sending;
  // Removes the marker only if it still names this token, since another adapter may have replaced
  // it meanwhile.
  if (auto now = core->entry(kRefreshMarkerKey);
      now && stringMember(*now, "refresh_token") == session.refreshToken) {
    core->ports.store->remove(kRefreshMarkerKey);
  }
  // A failed refresh leaves the stored session as it is; accessTokenOf decides what happens next.
  if (answer.error) co_return Refreshed{std::nullopt, std::move(answer.error)};

  auto current = core->storedSession();
  if (!current) co_return Refreshed{};  // signed out meanwhile: the new tokens are dropped
  // Another adapter stored newer tokens meanwhile; those are kept and this answer is dropped.
  if (current->refreshToken != session.refreshToken) co_return Refreshed{current, {}};
  std::optional<Session> kept;
  if (auto odd = keepSession(*core, answer.value, &kept)) co_return Refreshed{std::nullopt, odd};
  co_return Refreshed{kept, {}};
}

// Resets Core::refreshing once the shared refresh settles, so the next expiry starts a new one.
Promise<Refreshed> refreshShared(CorePtr core, Session session) {
  auto running = refreshOnce(core, std::move(session));
  Refreshed outcome = co_await running;
  core->refreshing.reset();
  co_return outcome;
}

// Returns the stored token while more than kRefreshMarginMs remain. For example, with 120 s left
// the token comes back at once; with 60 s left a refresh runs first.
Promise<std::optional<std::string>> accessTokenOf(CorePtr core) {
  auto session = core->storedSession();
  if (!session) co_return std::nullopt;
  if (session->expiresAtMs - core->today() > kRefreshMarginMs) co_return session->accessToken;

  // A caller that arrives while a refresh runs awaits the same promise instead of starting
  // another.
  if (!core->refreshing) core->refreshing = refreshShared(core, *session);
  auto refreshing = *core->refreshing;
  Refreshed outcome = co_await refreshing;
  if (outcome.session) co_return outcome.session->accessToken;
  // Neither a session nor an error means the sign-in is gone, here or through another adapter.
  if (!outcome.error) co_return std::nullopt;

  const bool expired = session->expiresAtMs <= core->today();
  if (!expired) {
    // A refused or failed refresh leaves the token in use until it expires,
    // unless the sign-in is gone meanwhile.
    auto current = core->storedSession();
    if (!current) co_return std::nullopt;
    co_return current->refreshToken == session->refreshToken ? session->accessToken
                                                             : current->accessToken;
  }
  // An offline refresh rejects only once the token has expired, so callers can tell a lost
  // connection from being signed out.
  if (signInProblemOf(*outcome.error) == SignInProblem::offline) throw outcome.error->error;
  auto current = core->storedSession();
  // A refused refresh of an expired sign-in that nobody replaced ends that sign-in.
  if (current && current->refreshToken == session->refreshToken) {
    core->removeSession();
    co_return std::nullopt;
  }
  // Another adapter replaced the sign-in; its token is used while it has not expired.
  if (current && current->expiresAtMs > core->today()) co_return current->accessToken;
  co_return std::nullopt;
}

// Stores a fresh verifier before sending, so the challenge in the request matches what is kept.
// Each send overwrites the previous verifier.
Promise<std::optional<SignInProblem>> sendCodeOf(CorePtr core, std::string email) {
  const std::string verifier = randomText(kVerifierBytes);
  core->ports.store->set(std::string(kCodeVerifierKey), verifier);
  ordered_json body = {{"email", email},
                       {"data", json::object()},
                       {"create_user", true},
                       {"gotrue_meta_security", json::object()},
                       {"code_challenge", challengeOf(verifier)},
                       {"code_challenge_method", "s256"}};
  auto sending = send(core, Call{"/otp", std::move(body), std::nullopt, kAuthTimeLimitMs});
  Answer answer = co_await sending;
  co_return problemOf(*core, answer.error);
}

// A right code stores the session from the answer. Only then is the code verifier removed, so a
// wrong code leaves it in place for another try.
Promise<std::optional<SignInProblem>> verifyCodeOf(CorePtr core, std::string email,
                                                   std::string code) {
  ordered_json body = {{"email", email},
                       {"token", code},
                       {"type", "email"},
                       {"gotrue_meta_security", json::object()}};
  auto sending = send(core, Call{"/verify", std::move(body), std::nullopt, kAuthTimeLimitMs});
  Answer answer = co_await sending;
  std::optional<AuthError> error = std::move(answer.error);
  if (!error) error = keepSession(*core, answer.value);
  if (!error) core->ports.store->remove(kCodeVerifierKey);
  co_return problemOf(*core, error);
}

Promise<std::optional<SignInProblem>> finishWithOf(CorePtr core, std::string code) {
  // Taking the flow id first means each start can be finished at most once. The stored verifier
  // entry is removed whatever it holds.
  const auto flow = std::exchange(core->flowId, std::nullopt);
  if (!flow) co_return SignInProblem::provider_failed;
  auto waiting = core->entry(kVerifierKey);
  core->ports.store->remove(kVerifierKey);
  std::optional<std::string> verifier;
  // A verifier stored under a different flow id is ignored, and the exchange is not sent.
  if (waiting && stringMember(*waiting, "flow") == *flow) {
    verifier = stringMember(*waiting, "verifier");
  }
  std::optional<AuthError> error;
  if (!verifier || verifier->empty()) {
    error = odd(base::namedError(std::string(kVerifierMissing)));
  } else {
    ordered_json body = {{"auth_code", code}, {"code_verifier", *verifier}};
    auto sending =
        send(core, Call{"/token?grant_type=pkce", std::move(body), std::nullopt, kAuthTimeLimitMs});
    Answer answer = co_await sending;
    error = std::move(answer.error);
    if (!error) error = keepSession(*core, answer.value);
  }
  const auto problem = problemOf(*core, error);
  if (!problem) co_return std::nullopt;
  // Every problem other than offline is shown as provider_failed.
  co_return *problem == SignInProblem::offline ? SignInProblem::offline
                                               : SignInProblem::provider_failed;
}

Promise<void> signOutOf(CorePtr core) {
  std::optional<std::string> accessToken;
  // The access token is read before every key the adapter writes is cleared, so the local sign-out
  // is complete before the service is called.
  if (auto stored = core->entry(kSessionKey)) accessToken = stringMember(*stored, "access_token");
  core->ports.store->remove(kSessionKey);
  core->ports.store->remove(kVerifierKey);
  core->ports.store->remove(kCodeVerifierKey);
  core->ports.store->remove(kRefreshMarkerKey);
  core->flowId.reset();
  if (!accessToken || accessToken->empty()) co_return;
  try {
    auto sending =
        send(core, Call{"/logout?scope=local", std::nullopt, *accessToken, kLogoutTimeLimitMs});
    co_await sending;  // whatever the service answers, this computer is signed out
  } catch (...) {
  }
}

// Each tick starts a token check, which refreshes when due, and schedules the next tick through a
// weak pointer, so the timer never keeps Core alive. The chain stops once Core is closed,
// auto-refresh is off or the generation has changed.
void tick(const std::shared_ptr<Core>& core, std::uint64_t generation) {
  if (core->closed || !core->autoRefresh || core->autoRefreshGeneration != generation) return;
  auto checked = accessTokenOf(core);
  checked.onSettled([](const Promise<std::optional<std::string>>& settled) {
    if (!settled.ok()) (void)settled.error();  // unreachable: the next tick tries again
  });
  std::weak_ptr<Core> weak = core;
  core->cancelTick = core->ports.after(kAutoRefreshTickMs, [weak, generation] {
    if (auto alive = weak.lock()) tick(alive, generation);
  });
}

}  // namespace

AuthAdapter::AuthAdapter(AuthConfig config, AuthPorts ports) {
  // Checks the four required ports; report may be empty. libsodium must be initialised before
  // randomText or the hashes run.
  if (!ports.fetcher || !ports.store || !ports.after || !ports.today) {
    throw std::invalid_argument("AuthAdapter needs a fetcher, a store, timers and a clock");
  }
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  core_ = std::make_shared<Core>();
  core_->config = std::move(config);
  core_->ports = std::move(ports);
}

// Stops the tick chain and marks Core closed. Coroutines still running keep Core alive and still
// write to the store, but no longer report.
AuthAdapter::~AuthAdapter() {
  stopAutoRefresh();
  core_->closed = true;
}

Promise<std::optional<SignInProblem>> AuthAdapter::sendCode(std::string email) {
  return sendCodeOf(core_, std::move(email));
}

Promise<std::optional<SignInProblem>> AuthAdapter::verifyCode(std::string email, std::string code) {
  return verifyCodeOf(core_, std::move(email), std::move(code));
}

// Stores the verifier with a fresh flow id and keeps the same id in Core, so finishWith accepts
// only the code from this latest start. The URL carries the S256 challenge and the URI-encoded
// return address, and the promise is already resolved.
Promise<std::string> AuthAdapter::startWith(Provider provider) {
  const std::string verifier = randomText(kVerifierBytes);
  const std::string flow = randomText(kFlowIdBytes);
  core_->ports.store->set(std::string(kVerifierKey),
                          json{{"flow", flow}, {"verifier", verifier}}.dump());
  core_->flowId = flow;
  const std::string url =
      core_->config.supabaseUrl + "/auth/v1/authorize?provider=" + std::string(nameOf(provider)) +
      "&redirect_to=" + voice::encodeUriComponent(core_->config.apiUrl + "/signed-in") +
      "&code_challenge=" + challengeOf(verifier) +
      "&code_challenge_method=s256&skip_http_redirect=true";
  return Promise<std::string>::resolved(url);
}

Promise<std::optional<SignInProblem>> AuthAdapter::finishWith(std::string code) {
  return finishWithOf(core_, std::move(code));
}

namespace {
// Rejects in the same cases as accessTokenOf.
Promise<bool> isSignedInOf(CorePtr core) {
  auto asked = accessTokenOf(core);
  std::optional<std::string> token = co_await asked;
  co_return token.has_value();
}
}  // namespace

Promise<bool> AuthAdapter::isSignedIn() { return isSignedInOf(core_); }

Promise<void> AuthAdapter::signOut() { return signOutOf(core_); }

Promise<std::optional<std::string>> AuthAdapter::accessToken() { return accessTokenOf(core_); }

void AuthAdapter::startAutoRefresh() {
  // Does nothing while auto-refresh is already running; otherwise the first tick runs
  // synchronously.
  if (core_->autoRefresh) return;
  core_->autoRefresh = true;
  tick(core_, ++core_->autoRefreshGeneration);
}

void AuthAdapter::stopAutoRefresh() {
  // Incrementing the generation retires any tick already queued. The cancel handle is swapped for
  // a no-op before it is called, so a second stop cancels nothing twice.
  core_->autoRefresh = false;
  ++core_->autoRefreshGeneration;
  std::exchange(core_->cancelTick, [] {})();
}

}  // namespace tomlet::account
