#include "shell/http_fetcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/gate.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

namespace fs = std::filesystem;
using base::AbortController;
using base::FetchRequest;
using base::FetchResponse;
using base::Promise;
using support::runFor;
using support::waitFor;
using support::waitUntil;
using ::testing::HasSubstr;

using support::Gate;

struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

// A loopback server on a free port, running on its own thread, that notes
// every request it gets.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->set_keep_alive_timeout(1);
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.method, request.path, "", request.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() { stop(); }

  httplib::Server& routes() { return *server_; }

  void start(std::string scheme = "http") {
    scheme_ = std::move(scheme);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void stop() {
    gate.open();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Handlers note the body, which is read after the pre-routing hook.
  void noteBody(const std::string& body) {
    std::lock_guard lock(mutex_);
    seen_.back().body = body;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t requests() { return seen().size(); }

  Gate gate;
  // Set when a handler's write found the client gone.
  std::atomic<bool> clientLeft = false;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string scheme_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Not compressible to cpp-httplib, which would otherwise gzip a stream and hold its pieces.
constexpr const char* kStreamType = "application/octet-stream";

class HttpFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& routes = server_.routes();
    const auto echo = [this](const httplib::Request& request, httplib::Response& response) {
      server_.noteBody(request.body);
      response.status = 201;
      response.set_header("X-Reply", "yes");
      response.set_content("echo:" + request.body, kStreamType);
    };
    routes.Get("/echo", echo);
    routes.Post("/echo", echo);
    routes.Put("/echo", echo);
    routes.Delete("/echo", echo);
    routes.Get(R"(/status/(\d+))",
               [](const httplib::Request& request, httplib::Response& response) {
                 response.status = std::stoi(request.matches[1]);
                 response.set_content(R"({"code":"nope"})", kStreamType);
               });
    // "first", then "second" once the gate opens.
    routes.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      auto step = std::make_shared<int>(0);
      response.set_chunked_content_provider(
          kStreamType, [this, step](std::size_t, httplib::DataSink& sink) {
            switch ((*step)++) {
              case 0:
                return sink.write("first", 5);
              case 1:
                return server_.gate.wait() && sink.write("second", 6);
              default:
                sink.done();
                return true;
            }
          });
    });
    // "first", then once the gate opens "." every few milliseconds until the client goes.
    routes.Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
      auto step = std::make_shared<int>(0);
      response.set_chunked_content_provider(
          kStreamType, [this, step](std::size_t, httplib::DataSink& sink) {
            if ((*step)++ == 0) return sink.write("first", 5);
            if (!server_.gate.wait()) return false;
            for (int tries = 0; tries < 500; ++tries) {
              if (!sink.write(".", 1)) {
                server_.clientLeft = true;
                return false;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
          });
    });
    // "first", then the connection drops before the body's end.
    // Ten bytes declared, five sent, then the connection closes.
    routes.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
      auto step = std::make_shared<int>(0);
      response.set_content_provider(10, kStreamType,
                                    [step](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      return (*step)++ == 0 && sink.write("first", 5);
                                    });
    });
    routes.Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
      server_.gate.wait();
      response.set_content("late", kStreamType);
    });
    routes.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/echo", 302);
    });
    server_.start();
    fetcher_ = std::make_unique<HttpFetcher>(std::vector<std::string>{server_.url("/")});
  }

  void TearDown() override {
    server_.gate.open();
    fetcher_.reset();
    // Lets deferred deletions run before the server goes.
    runFor(0);
    server_.stop();
  }

  FetchRequest request(const std::string& path) {
    FetchRequest request;
    request.url = server_.url(path);
    return request;
  }

  // The answer of a request that is expected to get one.
  FetchResponse answerTo(FetchRequest request) {
    auto answer = fetcher_->fetch(std::move(request));
    EXPECT_TRUE(waitFor(answer)) << "no answer";
    if (!answer.settled()) return {};
    if (!answer.ok()) {
      ADD_FAILURE() << answer.error().name() << ": " << answer.error().message();
      return {};
    }
    return answer.value();
  }

  // The name of the error `promise` rejected with ("" if it did not).
  template <class T>
  static std::string rejection(const Promise<T>& promise) {
    if (!waitFor(promise)) return "(pending)";
    return promise.ok() ? "" : promise.error().name();
  }

  // What a read of the body gave: the piece, "(end)", or "(ErrorName)".
  static std::string outcome(const Promise<std::optional<std::string>>& read) {
    if (!waitFor(read)) return "(pending)";
    if (!read.ok()) return "(" + read.error().name() + ")";
    return read.value() ? *read.value() : "(end)";
  }

  static std::string readAll(const std::shared_ptr<base::BodyStream>& body) {
    auto all = base::readAll(body);
    if (!waitFor(all)) return "(pending)";
    return all.ok() ? all.value() : "(" + all.error().name() + ")";
  }

  TestServer server_{std::make_unique<httplib::Server>()};
  std::unique_ptr<HttpFetcher> fetcher_;
};

TEST(OriginOfTest, SchemeHostAndEffectivePort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Example.COM/v1/me?x=1", "https://example.com:443"},
      {"https://example.com:443", "https://example.com:443"},
      {"http://example.com", "http://example.com:80"},
      {"HTTP://127.0.0.1:47613/", "http://127.0.0.1:47613"},
      {"https://[::1]:8443/x", "https://[::1]:8443"},
      {"ftp://example.com/", std::nullopt},
      {"example.com/v1", std::nullopt},
      {"/v1/me", std::nullopt},
      {"https:///v1", std::nullopt},
      {"https://user:secret@example.com/", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
}

TEST_F(HttpFetcherTest, SendsMethodHeadersAndBodyAsGivenAndAnswersStatusHeadersAndBody) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> contentType;
  };
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt},
      {"POST", R"({"language":"fr"})", std::nullopt},
      {"PUT", "[1]", "application/json"},
      {"DELETE", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto sent = request("/echo");
    sent.method = c.method;
    sent.body = c.body;
    sent.headers = {{"Authorization", "Bearer abc"}, {"Tomlet-Version", "0.3.1"}};
    if (c.contentType) sent.headers.push_back({"Content-Type", *c.contentType});

    const auto before = server_.requests();
    const FetchResponse response = answerTo(sent);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.header("x-reply"), "yes");
    ASSERT_TRUE(response.body);
    EXPECT_EQ(readAll(response.body), "echo:" + c.body);

    const auto seen = server_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& wire = seen.back();
    EXPECT_EQ(wire.method, c.method);
    EXPECT_EQ(wire.body, c.body);
    EXPECT_EQ(httplib::detail::get_header_value(wire.headers, "Authorization", 0, ""),
              std::string("Bearer abc"));
    EXPECT_EQ(httplib::detail::get_header_value(wire.headers, "Tomlet-Version", 0, ""),
              std::string("0.3.1"));
    EXPECT_EQ(wire.headers.count("Content-Type"), c.contentType ? 1u : 0u);
    if (c.contentType) {
      EXPECT_EQ(httplib::detail::get_header_value(wire.headers, "Content-Type", 0, ""),
                *c.contentType);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(httplib::detail::get_header_value(wire.headers, "Content-Length", 0, ""),
                std::to_string(c.body.size()));
    }
    EXPECT_EQ(wire.headers.count("Cookie"), 0u);
  }
}

TEST_F(HttpFetcherTest, AnswersWithoutABodyByDefinitionHaveNone) {
  for (int status : {204, 205}) {
    SCOPED_TRACE(status);
    const FetchResponse response = answerTo(request("/status/" + std::to_string(status)));
    EXPECT_EQ(response.status, status);
    EXPECT_FALSE(response.body);
  }
  // Every other answer has one.
  const FetchResponse empty = answerTo(request("/status/200"));
  ASSERT_TRUE(empty.body);
}

TEST_F(HttpFetcherTest, ErrorStatusesAreAnswersWithTheirBodies) {
  for (int status : {400, 401, 403, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    const FetchResponse response = answerTo(request("/status/" + std::to_string(status)));
    EXPECT_EQ(response.status, status);
    ASSERT_TRUE(response.body);
    EXPECT_EQ(readAll(response.body), R"({"code":"nope"})");
  }
}

TEST_F(HttpFetcherTest, PiecesOfAStreamedBodyArriveBeforeItEnds) {
  const FetchResponse response = answerTo(request("/slow"));
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(response.body);

  EXPECT_EQ(outcome(response.body->read()), "first");
  auto second = response.body->read();
  runFor(100);
  EXPECT_FALSE(second.settled()) << "the server has not sent more yet";

  server_.gate.open();
  EXPECT_EQ(outcome(second), "second");
  EXPECT_EQ(outcome(response.body->read()), "(end)");
  EXPECT_EQ(outcome(response.body->read()), "(end)");
}

TEST_F(HttpFetcherTest, AbortRejectsWithTheSignalsReasonWhereverTheExchangeIs) {
  // Before the headers.
  {
    AbortController controller;
    auto held = request("/hold");
    held.signal = controller.signal();
    auto answer = fetcher_->fetch(held);
    ASSERT_TRUE(waitUntil([&] { return server_.requests() == 1; }));
    controller.abort();
    EXPECT_EQ(rejection(answer), "AbortError");
  }
  // Aborted already: nothing is sent.
  {
    AbortController controller;
    controller.abort();
    auto early = request("/echo");
    early.signal = controller.signal();
    const auto before = server_.requests();
    EXPECT_EQ(rejection(fetcher_->fetch(early)), "AbortError");
    runFor(50);
    EXPECT_EQ(server_.requests(), before);
  }
  // In the middle of the body: the waiting read and every later one, and the
  // connection goes.
  {
    AbortController controller;
    auto hang = request("/hang");
    hang.signal = controller.signal();
    const FetchResponse response = answerTo(hang);
    ASSERT_TRUE(response.body);
    EXPECT_EQ(outcome(response.body->read()), "first");
    auto pending = response.body->read();
    controller.abort(base::namedError("Stale"));
    EXPECT_EQ(outcome(pending), "(Stale)");
    EXPECT_EQ(outcome(response.body->read()), "(Stale)");
    server_.gate.open();
    EXPECT_TRUE(waitUntil([&] { return server_.clientLeft.load(); }));
  }
}

TEST_F(HttpFetcherTest, CancelEndsTheBodyQuietlyAndLetsTheConnectionGo) {
  const FetchResponse response = answerTo(request("/hang"));
  ASSERT_TRUE(response.body);
  EXPECT_EQ(outcome(response.body->read()), "first");
  auto pending = response.body->read();
  response.body->cancel();
  EXPECT_EQ(outcome(pending), "(end)");
  server_.gate.open();
  EXPECT_TRUE(waitUntil([&] { return server_.clientLeft.load(); }));
  EXPECT_EQ(outcome(response.body->read()), "(end)");
}

TEST_F(HttpFetcherTest, AnAnswerNobodyHoldsLetsTheConnectionGo) {
  fetcher_->fetch(request("/hang"));
  ASSERT_TRUE(waitUntil([&] { return server_.requests() == 1; }));
  runFor(100);
  server_.gate.open();
  EXPECT_TRUE(waitUntil([&] { return server_.clientLeft.load(); }));
}

TEST_F(HttpFetcherTest, TimeLimitCoversTheWholeExchange) {
  auto held = request("/hold");
  held.timeLimitMs = 100;
  EXPECT_EQ(rejection(fetcher_->fetch(held)), "TimeoutError");

  auto slow = request("/slow");
  slow.timeLimitMs = 300;
  const FetchResponse response = answerTo(slow);
  ASSERT_TRUE(response.body);
  EXPECT_EQ(outcome(response.body->read()), "first");
  EXPECT_EQ(outcome(response.body->read()), "(TimeoutError)");
}

TEST_F(HttpFetcherTest, TransportFailuresAreNetworkErrors) {
  // A redirect is not followed.
  auto redirected = fetcher_->fetch(request("/redirect"));
  EXPECT_EQ(rejection(redirected), "NetworkError");
  for (const auto& seen : server_.seen()) EXPECT_NE(seen.path, "/echo");

  // The connection drops in the middle of the body: what came before it is still read.
  const FetchResponse cut = answerTo(request("/cut"));
  ASSERT_TRUE(cut.body);
  EXPECT_EQ(outcome(cut.body->read()), "first");
  EXPECT_EQ(outcome(cut.body->read()), "(NetworkError)");

  // Nobody listens.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  HttpFetcher fetcher({closed});
  FetchRequest refused;
  refused.url = closed + "/v1/me";
  auto answer = fetcher.fetch(refused);
  ASSERT_EQ(rejection(answer), "NetworkError");
  EXPECT_THAT(answer.error().message(), HasSubstr("refused"));
}

TEST_F(HttpFetcherTest, OnlyAllowedOriginsAreContacted) {
  // A bare listener: any connection attempt would show in its queue.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  HttpFetcher fetcher({"https://127.0.0.1:" + port + "/", "http://localhost:" + port});
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/v1/me",    // another scheme
                                "https://localhost:" + port + "/v1/me",   // another host
                                std::string("http://localhost:1/v1/me"),  // another port
                                "ftp://127.0.0.1:" + port + "/",          // not http
                                "http://me@localhost:" + port + "/",      // user info
                                "localhost:" + port + "/v1/me"}) {
    FetchRequest request;
    request.url = url;
    auto answer = fetcher.fetch(request);
    ASSERT_EQ(rejection(answer), "OriginRefused") << url;
    EXPECT_THAT(answer.error().message(), ::testing::Not(HasSubstr("/v1/me")));
  }
  runFor(100);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection was attempted";
  ::close(listener);
}

TEST_F(HttpFetcherTest, MalformedHeadersAreRefusedBeforeSending) {
  for (const base::Header& header :
       std::vector<base::Header>{{"Bad Name", "x"}, {"X-Value", "a\r\nX-Injected: 1"}, {"", "x"}}) {
    auto sent = request("/echo");
    sent.headers = {header};
    EXPECT_EQ(rejection(fetcher_->fetch(sent)), "TypeError");
  }
  runFor(50);
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(HttpFetcherTest, ExchangesUnderWayFailWhenTheFetcherGoes) {
  const base::Fetcher port = fetcher_->port();
  const FetchResponse response = answerTo(request("/hang"));
  ASSERT_TRUE(response.body);
  EXPECT_EQ(outcome(response.body->read()), "first");
  auto pending = response.body->read();

  fetcher_.reset();
  EXPECT_EQ(outcome(pending), "(NetworkError)");
  EXPECT_EQ(rejection(port(request("/echo"))), "NetworkError");
}

// HTTPS against a self-signed certificate made for this run.
class HttpsFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "https-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    cert_ = (folder_ / "cert.pem").string();
    const std::string key = (folder_ / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert_ + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    server_ = std::make_unique<TestServer>(
        std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str()));
    server_->routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", kStreamType);
    });
    server_->start("https");
  }
  void TearDown() override {
    runFor(0);
    server_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  std::string cert_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpsFetcherTest, TheExtraCertificateIsTrusted) {
  HttpFetcher fetcher({server_->url("/")}, cert_);
  FetchRequest request;
  request.url = server_->url("/hello");
  auto answer = fetcher.fetch(request);
  ASSERT_TRUE(waitFor(answer));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer.value().status, 200);
  auto body = base::readAll(answer.value().body);
  ASSERT_TRUE(waitFor(body));
  EXPECT_EQ(body.value(), "hello");
}

TEST_F(HttpsFetcherTest, AnUntrustedCertificateIsANetworkError) {
  HttpFetcher fetcher({server_->url("/")});
  FetchRequest request;
  request.url = server_->url("/hello");
  auto answer = fetcher.fetch(request);
  ASSERT_TRUE(waitFor(answer));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().name(), "NetworkError");
  EXPECT_EQ(server_->requests(), 0u);
}

}  // namespace
}  // namespace tomlet::shell
