// The auth adapter through the real HTTP fetcher against a loopback server
// that records each request as it arrived: paths, headers and bodies byte by
// byte, and the PKCE challenge checked against the verifier it was made from.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "account/auth_adapter.h"
#include "shell/event_loop.h"
#include "shell/http_fetcher.h"
#include "support/memory_store.h"
#include "support/pkce.h"
#include "support/qt_wait.h"

namespace tomlet::account {
namespace {

using support::waitFor;

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;
  std::string body;
};

using fakes::MemoryStore;

using support::challengeOf;

const std::string kSession =
    R"({"access_token":"at-1","token_type":"bearer","expires_in":3600,"refresh_token":"rt-1"})";

class AuthAdapterHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& request) {
      std::lock_guard lock(mutex_);
      Seen seen{request.method, request.target, {}, request.body};
      for (const auto& [name, value] : request.headers) seen.headers[name] = value;
      seen_.push_back(std::move(seen));
    };
    server_.Post("/auth/v1/otp", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_content("{}", "application/json");
    });
    server_.Post("/auth/v1/verify", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 403;
      r.set_header("X-Supabase-Api-Version", "2024-01-01");
      r.set_content(R"({"code":"otp_expired","msg":"Token has expired"})", "application/json");
    });
    server_.Post("/auth/v1/token", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      if (q.get_param_value("grant_type") == "refresh_token") {
        r.status = 503;
        return;
      }
      r.set_content(kSession, "application/json");
    });
    server_.Post("/auth/v1/logout", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 401;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    fetcher_ = std::make_unique<shell::HttpFetcher>(std::vector<std::string>{base_});
    auto loop = shell::qtLoopPorts();
    auth_ = std::make_unique<AuthAdapter>(
        AuthConfig{base_, "pk-test", "https://api.example.com"},
        AuthPorts{fetcher_->port(), store_, loop.after, loop.today,
                  [this](const base::Error& error, std::string_view code) {
                    reports_.push_back(error.name() + "/" + std::string(code));
                  }});
  }
  void TearDown() override {
    auth_.reset();
    fetcher_.reset();
    server_.stop();
    thread_.join();
  }

  Seen seen(std::size_t index) {
    std::lock_guard lock(mutex_);
    return seen_.at(index);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::unique_ptr<shell::HttpFetcher> fetcher_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<AuthAdapter> auth_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::string> reports_;
};

TEST_F(AuthAdapterHttpTest, RequestsArriveAsTheServiceExpectsThem) {
  auto sent = auth_->sendCode("ada@example.com");
  ASSERT_TRUE(waitFor(sent));
  EXPECT_EQ(sent.value(), std::nullopt);
  Seen otp = seen(0);
  EXPECT_EQ(otp.method, "POST");
  EXPECT_EQ(otp.target, "/auth/v1/otp");
  EXPECT_EQ(otp.headers["apikey"], "pk-test");
  EXPECT_EQ(otp.headers["Authorization"], "Bearer pk-test");
  EXPECT_EQ(otp.headers["X-Supabase-Api-Version"], "2024-01-01");
  EXPECT_EQ(otp.headers["Content-Type"], "application/json;charset=UTF-8");
  const std::string verifier = *store_->get(kCodeVerifierKey);
  EXPECT_EQ(otp.body, R"({"email":"ada@example.com","data":{},"create_user":true,)"
                      R"("gotrue_meta_security":{},"code_challenge":")" +
                          challengeOf(verifier) + R"(","code_challenge_method":"s256"})");

  auto verified = auth_->verifyCode("ada@example.com", "123456");
  ASSERT_TRUE(waitFor(verified));
  EXPECT_EQ(verified.value(), SignInProblem::bad_code);
  EXPECT_EQ(seen(1).body, R"({"email":"ada@example.com","token":"123456","type":"email",)"
                          R"("gotrue_meta_security":{}})");

  auto url = auth_->startWith(Provider::google);
  ASSERT_TRUE(waitFor(url));
  const std::string flowVerifier =
      nlohmann::json::parse(*store_->get(kVerifierKey))["verifier"].get<std::string>();
  EXPECT_EQ(url.value(), base_ +
                             "/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fapi."
                             "example.com%2Fsigned-in&code_challenge=" +
                             challengeOf(flowVerifier) +
                             "&code_challenge_method=s256&skip_http_redirect=true");
  auto finished = auth_->finishWith("code-1");
  ASSERT_TRUE(waitFor(finished));
  EXPECT_EQ(finished.value(), std::nullopt);
  EXPECT_EQ(seen(2).target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(seen(2).body, R"({"auth_code":"code-1","code_verifier":")" + flowVerifier + R"("})");

  auto token = auth_->accessToken();
  ASSERT_TRUE(waitFor(token));
  EXPECT_EQ(token.value(), "at-1");

  auto out = auth_->signOut();
  ASSERT_TRUE(waitFor(out));
  EXPECT_EQ(seen(3).target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(seen(3).headers.at("Authorization"), "Bearer at-1");
  EXPECT_EQ(seen(3).headers.count("Content-Type"), 0u);
  EXPECT_TRUE(store_->values.empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AuthAdapterHttpTest, AnExpiredSignInWithTheServiceDownIsAFailureNotASignOut) {
  store_->set(std::string(kSessionKey),
              R"({"access_token":"old","refresh_token":"rt-0","expires_at":1000})");
  auto signedIn = auth_->isSignedIn();
  ASSERT_TRUE(waitFor(signedIn));
  ASSERT_FALSE(signedIn.ok());
  EXPECT_EQ(signedIn.error().name(), "SupabaseHttp503");
  EXPECT_EQ(seen(0).target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(seen(0).body, R"({"refresh_token":"rt-0"})");
  EXPECT_TRUE(store_->get(kSessionKey).has_value());
}

}  // namespace
}  // namespace tomlet::account
