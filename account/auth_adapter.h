// The app's only contact with the auth service: sign-in by a mailed code or
// through Google or Apple (PKCE), the stored sign-in that both windows share,
// its refresh, and sign-out. Callers get sign-in problem codes, a URL to open
// and an access token, never the service's own error objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/sign_in_problem.h"
#include "base/fetcher.h"
#include "base/loop.h"
#include "base/promise.h"
#include "base/store.h"
#include "telemetry/report_codes.h"

namespace tomlet::account {

// The stored sign-in. PKCE verifiers and the refresh marker live under keys
// that begin with it, so everything the auth client keeps shares one prefix.
inline constexpr std::string_view kSessionKey = "supabase.auth.token";
inline constexpr std::string_view kVerifierKey = "supabase.auth.token-code-verifier";
inline constexpr std::string_view kCodeVerifierKey = "supabase.auth.token-otp-code-verifier";
inline constexpr std::string_view kRefreshMarkerKey = "supabase.auth.token-refreshing";

inline constexpr std::string_view kAuthApiVersion = "2024-01-01";
inline constexpr std::string_view kAuthContentType = "application/json;charset=UTF-8";

// An access token that expires within this is refreshed before it is used.
inline constexpr std::int64_t kRefreshMarginMs = 90'000;
// How often the window checks whether its sign-in is due for a refresh.
inline constexpr std::int64_t kAutoRefreshTickMs = 30'000;
// Every request but the logout; a request without an answer by then counts
// as the service being unreachable.
inline constexpr std::int64_t kAuthTimeLimitMs = 30'000;
inline constexpr std::int64_t kLogoutTimeLimitMs = 10'000;
// While another adapter refreshes the same sign-in, the store is read again
// this often until its new tokens appear or its marker goes.
inline constexpr std::int64_t kRefreshWaitPollMs = 100;

// Report name prefix of a refusal that maps to `unknown`: "SupabaseHttp400".
inline constexpr std::string_view kSupabaseHttp = "SupabaseHttp";
// Report names of odd outcomes without a refusal.
inline constexpr std::string_view kUnexpectedAuthAnswer = "UnexpectedAuthAnswer";
inline constexpr std::string_view kVerifierMissing = "VerifierMissing";

enum class Provider { google, apple };

std::string_view nameOf(Provider provider);

// How a call to the auth service went wrong.
struct AuthError {
  enum class Kind {
    unreachable,  // no answer at all (no connection, time limit, a redirect)
    answer,       // the service answered with a status that is not 2xx
    other,        // an unreadable answer, a missing verifier, a thrown error
  };
  Kind kind = Kind::other;
  int status = 0;                         // of an answer
  std::optional<std::string> apiVersion;  // its X-Supabase-Api-Version header
  std::optional<std::string> body;        // its body; none when it could not be read
  base::Error error = base::namedError(std::string(kUnexpectedAuthAnswer));
};

// The problem the learner is shown for `error`.
SignInProblem signInProblemOf(const AuthError& error);

struct AuthConfig {
  std::string supabaseUrl;     // no trailing slash
  std::string publishableKey;  // identifies the app, sent with every request
  std::string apiUrl;          // the service API; the browser returns to apiUrl + "/signed-in"
};

struct AuthPorts {
  base::Fetcher fetcher;
  std::shared_ptr<base::Store> store;  // the store both windows share
  std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
  std::function<std::int64_t()> today;  // wall-clock milliseconds: tokens expire by it
  // Optional.
  telemetry::Report report;
};

class AuthAdapter {
 public:
  // Throws std::invalid_argument when a required port is missing.
  AuthAdapter(AuthConfig config, AuthPorts ports);
  // Stops the automatic refresh; requests under way still store their answers.
  ~AuthAdapter();
  AuthAdapter(const AuthAdapter&) = delete;
  AuthAdapter& operator=(const AuthAdapter&) = delete;

  // Nothing when the service mailed a code to `email` (trimmed, lower case).
  base::Promise<std::optional<SignInProblem>> sendCode(std::string email);
  // Nothing when the code was right and the sign-in is stored.
  base::Promise<std::optional<SignInProblem>> verifyCode(std::string email, std::string code);
  // The provider's sign-in page to open in the browser. Only the latest start
  // can be finished.
  base::Promise<std::string> startWith(Provider provider);
  // Exchanges a sign-in link's code: nothing, offline or provider_failed.
  base::Promise<std::optional<SignInProblem>> finishWith(std::string code);
  // Rejects when the service is unreachable, as accessToken does.
  base::Promise<bool> isSignedIn();
  // Local only and never fails: the stored sign-in goes first, then the
  // service is told and its answer ignored.
  base::Promise<void> signOut();
  // The access token, refreshed first when it expires within 90 s; nullopt
  // when signed out. Rejects when the service is unreachable and no usable
  // token is at hand.
  base::Promise<std::optional<std::string>> accessToken();

  // Refreshes the stored sign-in before it expires, checking every 30 s,
  // until stopped. The first check runs at once.
  void startAutoRefresh();
  void stopAutoRefresh();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::account
