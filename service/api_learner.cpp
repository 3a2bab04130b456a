/*
 * Finds the learner behind a request and keeps track of the daily talk allowance. learnerOf turns
 * a bearer token into a learner id only when the token verifies and its account still exists,
 * answering 401 otherwise. The other functions work out the day's remaining time from usageDay and
 * usedSecondsToday. They also build the record /v1/me answers, taking entitlement from the
 * subscription status.
 */
#include "service/api_learner.h"

#include <algorithm>

#include "service/auth_tokens.h"
#include "service/http_util.h"
#include "service/tutor.h"

namespace tomlet::service {

std::optional<std::string> learnerOf(Service& service, const httplib::Request& request,
                                     httplib::Response& response) {
  const auto token = bearerToken(request);
  std::optional<std::string> learner;
  if (token) {
    learner = service.state.read([&](const StateData& data) -> std::optional<std::string> {
      const auto claims = verifyAccessToken(data, *token);
      if (!claims || !data.accounts.contains(claims->learnerId)) return std::nullopt;
      return claims->learnerId;
    });
  }
  if (!learner) sendFailure(response, 401, voice::kUnauthorized, "Please sign in again.");
  return learner;
}

void rollUsageDay(Account& account) {
  const std::string today = localDay();
  if (account.usageDay != today) {
    account.usageDay = today;
    account.usedSecondsToday = 0;
  }
}

double secondsLeftToday(const Account& account, double allowanceSeconds) {
  // A stored day other than today means nothing has been used today, so the full allowance is
  // reported even before rollUsageDay runs. Overuse is clamped to 0 rather than going negative.
  if (account.usageDay != localDay()) return allowanceSeconds;
  return std::max(0.0, allowanceSeconds - account.usedSecondsToday);
}

voice::Me meOf(const Account& account, double allowanceSeconds) {
  voice::Me me;
  me.learnerId = account.learnerId;
  me.firstContact = account.firstContact;
  me.nudgeLines = nudgeLines(account.pair ? findPair(*account.pair) : nullptr);
  me.secondsLeftToday = secondsLeftToday(account, allowanceSeconds);
  me.subscription = account.subscription;
  me.entitled = account.subscription && (account.subscription->status == "active" ||
                                         account.subscription->status == "trialing");
  me.pair = account.pair;
  return me;
}

}  // namespace tomlet::service
