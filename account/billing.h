// The two account operations both windows share: opening the right Stripe
// page in the browser (checkout without a subscription, the billing portal
// with one), and deleting the account after an explicit confirmation. Both
// answer nothing on success and the service's Failure otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/promise.h"
#include "voice/service_api.h"

namespace tomlet::account {

using OpenInBrowser = std::function<base::Promise<void>(std::string url)>;

// Asks for a checkout page, or for the portal when the learner already
// subscribes, and opens it. A failure of the browser is not caught: it
// rejects the whole operation.
base::Promise<std::optional<voice::Failure>> openBilling(
    std::shared_ptr<const voice::ServiceApi> api, OpenInBrowser openInBrowser);

// `confirm` answers true only when the learner confirmed; nothing is asked
// of the service otherwise. `afterDeletion` runs once the account is gone.
base::Promise<std::optional<voice::Failure>> confirmAndDeleteAccount(
    std::shared_ptr<const voice::ServiceApi> api, std::function<base::Promise<bool>()> confirm,
    std::function<base::Promise<void>()> afterDeletion);

}  // namespace tomlet::account
