// The learner behind a service API request (from its bearer token) and the
// learner's record as GET /v1/me gives it.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "service/service.h"
#include "voice/wire_records.h"

namespace tomlet::service {

// The learner id, or nothing after answering 401 unauthorized.
std::optional<std::string> learnerOf(Service& service, const httplib::Request& request,
                                     httplib::Response& response);

// Starts a new day's allowance when the local date changed.
void rollUsageDay(Account& account);
double secondsLeftToday(const Account& account, double allowanceSeconds);
voice::Me meOf(const Account& account, double allowanceSeconds);

}  // namespace tomlet::service
