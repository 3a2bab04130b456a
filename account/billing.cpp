/*
 * Offers two coroutines over the service API. openBilling asks for a checkout link, falls back to
 * the portal when the service answers that the learner already subscribes, and opens whichever
 * link came back. confirmAndDeleteAccount asks for confirmation before deleting and runs the
 * follow-up only after the deletion succeeded.
 */
#include "account/billing.h"

#include <utility>

namespace tomlet::account {

using base::Promise;
using voice::ApiResult;
using voice::BillingLink;
using voice::Failure;

Promise<std::optional<Failure>> openBilling(std::shared_ptr<const voice::ServiceApi> api,
                                            OpenInBrowser openInBrowser) {
  auto checkout = api->checkout();
  ApiResult<BillingLink> link = co_await checkout;
  // Only the already-subscribed failure switches to the portal. A failure of the portal itself is
  // returned as it is.
  if (!link.ok && link.failure.code == voice::kAlreadySubscribed) {
    auto portal = api->portal();
    link = co_await portal;
  }
  if (!link.ok) co_return link.failure;
  auto opening = openInBrowser(link.value.url);
  co_await opening;
  co_return std::nullopt;
}

Promise<std::optional<Failure>> confirmAndDeleteAccount(
    std::shared_ptr<const voice::ServiceApi> api, std::function<Promise<bool>()> confirm,
    std::function<Promise<void>()> afterDeletion) {
  auto asking = confirm();
  const bool confirmed = co_await asking;
  if (!confirmed) co_return std::nullopt;
  auto deleting = api->deleteAccount();
  ApiResult<voice::NoValue> deleted = co_await deleting;
  // A failed deletion skips afterDeletion.
  if (!deleted.ok) co_return deleted.failure;
  auto after = afterDeletion();
  co_await after;
  co_return std::nullopt;
}

}  // namespace tomlet::account
