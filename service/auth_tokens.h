// Sign-ins and their tokens. Access tokens are JWTs (HS256, signed with the
// state's secret) naming the learner and the sign-in, with a real expiry;
// refresh tokens are random and each can be used once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/state.h"

namespace tomlet::service {

struct AccessClaims {
  std::string learnerId;
  std::string signInId;
  std::int64_t expiresAtS = 0;
};

// Starts a sign-in for the account and answers the auth service's session
// body: {access_token, token_type, expires_in, expires_at, refresh_token, user}.
std::string startSignIn(StateData& data, const Account& account, int tokenSeconds);
// The session body of a new access and refresh token for an existing sign-in.
std::string renewSignIn(StateData& data, const std::string& signInId, int tokenSeconds);

// The claims of a well-signed, unexpired token whose sign-in still exists.
std::optional<AccessClaims> verifyAccessToken(const StateData& data, const std::string& token);

// The account made on first sign-in, or the existing one for the address.
Account& accountForEmail(StateData& data, const std::string& email, const std::string& provider);

}  // namespace tomlet::service
