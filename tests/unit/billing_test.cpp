/*
 * Tests openBilling and confirmAndDeleteAccount over a ServiceApi whose token source always yields
 * "t" and whose fetcher is scripted per test. A fake opener records each URL it is asked to open
 * and can be set to reject. openBilling posts to the checkout endpoint and, on a 409
 * already_subscribed, posts to the portal endpoint, then opens the URL that comes back. Service
 * failures resolve as a Failure value and open nothing, while an opener failure rejects the
 * operation. Deletion asks for confirmation, sends DELETE /v1/me only when confirmed, and runs the
 * after step only when the deletion succeeds.
 */
#include "account/billing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "support/fake_fetcher.h"

namespace tomlet::account {
namespace {

using voice::Failure;

constexpr std::string_view kBase = "https://api.example.com";

fakes::Answer link(std::string_view url) {
  // An answer whose body is {"url": ...}; the other members keep the Answer defaults.
  return {.pieces = {R"({"url":")" + std::string(url) + R"("})"}};
}
fakes::Answer refusal(int status, std::string_view code, std::string_view message) {
  // The body is written with voice::writeFailure, so the API reads code and message back as a
  // Failure.
  return {.status = status,
          .pieces = {voice::writeFailure({std::string(code), std::string(message)})}};
}

class BillingTest : public ::testing::Test {
 protected:
  BillingTest() {
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  std::shared_ptr<const voice::ServiceApi> api() {
    return std::make_shared<const voice::ServiceApi>(
        std::string(kBase),
        [] { return base::Promise<std::optional<std::string>>::resolved(std::string("t")); },
        fetcher_.port(), nullptr, i18n::english());
  }

  OpenInBrowser opener() {
    // Records the URL before it fails or succeeds, so a failing open is still visible in calls_.
    return [this](std::string url) {
      calls_.push_back("open " + url);
      if (browserFails_) return base::Promise<void>::rejected(base::namedError("OpenerFailed"));
      return base::Promise<void>::resolved();
    };
  }

  // Method and path of each request.
  std::vector<std::string> requests() const {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < fetcher_.count(); ++i) {
      const auto& request = fetcher_.request(i);
      // Strips the base URL so lists compare as method and path.
      list.push_back(request.method + " " + request.url.substr(kBase.size()));
    }
    return list;
  }

  template <class T>
  base::Promise<T> settled(base::Promise<T> promise) {
    promise.onSettled([](const base::Promise<T>&) {});  // the test looks at a rejection itself
    loop_.settle();
    EXPECT_TRUE(promise.settled());
    return promise;
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  fakes::FakeFetcher fetcher_{loop_.ports()};
  std::vector<std::string> calls_;
  bool browserFails_ = false;
};

TEST_F(BillingTest, ANewLearnerGetsTheCheckoutPage) {
  fetcher_.answer(link("https://pay.example.com/c/1"));
  auto done = settled(openBilling(api(), opener()));
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /v1/billing/checkout"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"open https://pay.example.com/c/1"}));
}

TEST_F(BillingTest, ASubscriberGetsThePortalAfterExactlyTwoRequests) {
  fetcher_.answer(refusal(409, "already_subscribed", "You already subscribe."))
      .answer(link("https://pay.example.com/p/1"));
  auto done = settled(openBilling(api(), opener()));
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"POST /v1/billing/checkout", "POST /v1/billing/portal"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"open https://pay.example.com/p/1"}));
}

TEST_F(BillingTest, AFailureComesBackAndNothingOpens) {
  const struct {
    std::vector<fakes::Step> script;
    Failure failure;
  } cases[] = {
      {{refusal(401, "unauthorized", "Sign in again.")}, {"unauthorized", "Sign in again."}},
      // The portal's failure, not the checkout's.
      {{refusal(409, "already_subscribed", "Subscribed."), refusal(500, "internal_error", "Oops.")},
       {"internal_error", "Oops."}},
      {{fakes::Rejection{std::string(base::kNetworkError)}},
       {"unreachable", i18n::english().apiProblems.unreachable}},
  };
  for (const auto& c : cases) {
    fakes::FakeFetcher fetcher(loop_.ports());
    for (const auto& step : c.script) fetcher.then(step);
    auto api = std::make_shared<const voice::ServiceApi>(
        std::string(kBase),
        [] { return base::Promise<std::optional<std::string>>::resolved(std::string("t")); },
        fetcher.port(), nullptr, i18n::english());
    auto done = settled(openBilling(api, opener()));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), c.failure);
    // Every scripted step is used and no further request follows it.
    EXPECT_EQ(fetcher.count(), c.script.size());
  }
  // Nothing was opened in any of the cases.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(BillingTest, ABrowserThatCannotOpenFailsTheOperation) {
  browserFails_ = true;
  fetcher_.answer(link("https://pay.example.com/c/1"));
  auto done = settled(openBilling(api(), opener()));
  // The opener's own error rejects the whole operation rather than coming back as a Failure.
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().name(), "OpenerFailed");
}

class DeletionTest : public BillingTest {
 protected:
  // The confirm step and the after step each record a call, so the order of calls_ shows what ran.
  base::Promise<std::optional<Failure>> run(bool confirmed) {
    return confirmAndDeleteAccount(
        api(),
        [this, confirmed] {
          calls_.push_back("confirm");
          return base::Promise<bool>::resolved(confirmed);
        },
        [this] {
          calls_.push_back("after deletion");
          return base::Promise<void>::resolved();
        });
  }
};

TEST_F(DeletionTest, DecliningMakesNoRequest) {
  auto done = settled(run(false));
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(fetcher_.count(), 0u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"confirm"}));
}

TEST_F(DeletionTest, ADeletedAccountRunsTheAfterStep) {
  // A 204 with no body counts as a successful deletion.
  fetcher_.answer({.status = 204});
  auto done = settled(run(true));
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /v1/me"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"confirm", "after deletion"}));
}

TEST_F(DeletionTest, ARefusedDeletionAnswersItsFailureAndStopsThere) {
  fetcher_.answer(refusal(500, "internal_error", "Try again later."));
  auto done = settled(run(true));
  EXPECT_EQ(done.value(), (Failure{"internal_error", "Try again later."}));
  // The after step does not run when the deletion is refused.
  EXPECT_EQ(calls_, (std::vector<std::string>{"confirm"}));
}

}  // namespace
}  // namespace tomlet::account
