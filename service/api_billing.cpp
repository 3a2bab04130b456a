// Billing: POST /v1/billing/checkout and /v1/billing/portal answer links to
// pages of this service standing for the payment provider's. Visiting the
// checkout page subscribes the learner; the portal page can cancel.
#include "service/api_learner.h"
#include "service/http_util.h"

namespace tomlet::service {

namespace {

// One paid period is 30 × 24 × 3600 = 2,592,000 seconds, counted from the moment the checkout page
// is opened.
constexpr std::int64_t kPeriodSeconds = 30LL * 24 * 3600;

void checkout(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  // The random id is the only key in the link. It is stored with a "checkout:" or "portal:"
  // prefix, so both kinds share one map without clashing and a portal id cannot open a checkout.
  const std::string id = randomToken(18);
  const bool entitled = service.state.change([&](StateData& data) {
    const Account& account = data.accounts.at(*learner);
    // An account already active or trialing gets 409 and no checkout entry is stored. Otherwise
    // the id is recorded and the link answered.
    if (meOf(account, service.options.allowanceSeconds).entitled) return true;
    data.checkouts["checkout:" + id] = *learner;
    return false;
  });
  if (entitled) {
    sendFailure(response, 409, voice::kAlreadySubscribed, "You already have a subscription.");
    return;
  }
  sendJson(response, 200, voice::writeBillingLink({service.origin + "/checkout/" + id}));
}

void portal(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const std::string id = randomToken(18);
  // Each portal request adds a new entry, even for a learner with no subscription; that learner's
  // page then shows status "none".
  service.state.change([&](StateData& data) { data.checkouts["portal:" + id] = *learner; });
  sendJson(response, 200, voice::writeBillingLink({service.origin + "/billing/" + id}));
}

void checkoutPage(Service& service, const httplib::Request& request, httplib::Response& response) {
  // matches[1] is the id captured by the route pattern: letters, digits, '_' and '-' only.
  const std::string id = request.matches[1];
  const bool known = service.state.change([&](StateData& data) {
    const auto found = data.checkouts.find("checkout:" + id);
    if (found == data.checkouts.end()) return false;
    Account& account = data.accounts.at(found->second);
    // Each visit sets a fresh active subscription ending one period from now, replacing whatever
    // was there, canceled included. The entry stays, so opening the link again starts the period
    // over.
    account.subscription = voice::Subscription{"active", nowSeconds() + kPeriodSeconds};
    return true;
  });
  if (!known) {
    sendHtml(response, 404, "Checkout not found",
             "<h1>Checkout not found</h1><p>This checkout link is unknown or has expired.</p>");
    return;
  }
  service.log.note("billing: a learner subscribed");
  sendHtml(response, 200, "Subscribed",
           "<h1>Thank you!</h1><p>Your Tomlet subscription is active. You can close this page "
           "and go back to Tomlet.</p>");
}

void portalPage(Service& service, const httplib::Request& request, httplib::Response& response) {
  const std::string id = request.matches[1];
  // The nested optional separates three cases. An empty outer value means an unknown link (404).
  // An empty inner value means a known learner with no subscription, shown as "none".
  const auto subscription = service.state.read(
      [&](const StateData& data) -> std::optional<std::optional<voice::Subscription>> {
        const auto found = data.checkouts.find("portal:" + id);
        if (found == data.checkouts.end()) return std::nullopt;
        return data.accounts.at(found->second).subscription;
      });
  if (!subscription) {
    sendHtml(response, 404, "Billing not found",
             "<h1>Billing not found</h1><p>This billing link is unknown or has expired.</p>");
    return;
  }
  const std::string status = *subscription ? (*subscription)->status : "none";
  std::string body =
      "<h1>Your subscription</h1><p>Status: <strong>" + escapeHtml(status) + "</strong></p>";
  // Only an active or trialing subscription gets the cancel form. Its action posts back to this
  // same id under /cancel, escaped for the attribute.
  if (status == "active" || status == "trialing") {
    body += "<form method=\"post\" action=\"/billing/" + escapeHtml(id) +
            "/cancel\"><button>Cancel subscription</button></form>";
  }
  sendHtml(response, 200, "Your subscription", body);
}

void cancel(Service& service, const httplib::Request& request, httplib::Response& response) {
  const std::string id = request.matches[1];
  const bool known = service.state.change([&](StateData& data) {
    const auto found = data.checkouts.find("portal:" + id);
    if (found == data.checkouts.end()) return false;
    Account& account = data.accounts.at(found->second);
    // Only the status changes and the end time is kept. meOf's entitlement looks at the status
    // alone, so the learner loses access on the next request. An account with no subscription is
    // left as is but still gets the 200 page.
    if (account.subscription) account.subscription->status = "canceled";
    return true;
  });
  if (!known) {
    sendHtml(response, 404, "Billing not found", "<h1>Billing not found</h1>");
    return;
  }
  sendHtml(response, 200, "Subscription canceled",
           "<h1>Subscription canceled</h1><p>Your subscription has ended.</p>");
}

}  // namespace

// Two JSON endpoints hand out links. The three pages those links lead to take the id from the path
// and read no bearer token.
void addBillingRoutes(Router& server, Service& service) {
  using httplib::Request;
  using httplib::Response;
  server.Post("/v1/billing/checkout",
              [&service](const Request& q, Response& a) { checkout(service, q, a); });
  server.Post("/v1/billing/portal",
              [&service](const Request& q, Response& a) { portal(service, q, a); });
  server.Get(R"(/checkout/([A-Za-z0-9_-]+))",
             [&service](const Request& q, Response& a) { checkoutPage(service, q, a); });
  server.Get(R"(/billing/([A-Za-z0-9_-]+))",
             [&service](const Request& q, Response& a) { portalPage(service, q, a); });
  server.Post(R"(/billing/([A-Za-z0-9_-]+)/cancel)",
              [&service](const Request& q, Response& a) { cancel(service, q, a); });
}

}  // namespace tomlet::service
