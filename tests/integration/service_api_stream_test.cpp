// ServiceApi through the real HTTP fetcher against a loopback server that
// streams a turn in slow pieces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "i18n/strings.h"
#include "shell/http_fetcher.h"
#include "support/gate.h"
#include "support/qt_wait.h"
#include "voice/service_api.h"

namespace tomlet::voice {
namespace {

using support::waitFor;

using support::Gate;

// A cpp-httplib server on a loopback port answers turn posts with ndjson: the first line in two
// pieces, the rest only once gate_ opens.
class ServiceApiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post(R"(/v1/sessions/([^/]+)/turns)", [this](const httplib::Request& request,
                                                         httplib::Response& response) {
      // Records the header and decoded path so the test can check what the client sent.
      contentType_ = request.get_header_value("Content-Type");
      path_ = request.path;
      response.set_chunked_content_provider(
          "application/x-ndjson", [this](std::size_t, httplib::DataSink& sink) {
            // The first line in two pieces, split inside "ç".
            const std::string first = writeStreamEvent(TranscriptEvent{"ça va"}) + "\n";
            // Two bytes, a 50 ms pause, then the rest; the client must hold the partial line
            // across the pause before parsing it.
            sink.write(first.data(), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sink.write(first.data() + 2, first.size() - 2);
            // Waits up to 5 s for the gate; on timeout or a closed sink it returns false, which
            // ends the response without the rest.
            if (!gate_.wait(std::chrono::seconds(5)) || !sink.is_writable()) return false;
            const std::string rest = writeStreamEvent(TextEvent{0, "Oui !"}) + "\n" +
                                     writeStreamEvent(DoneEvent{{1, 2, 3, 4}}) + "\n";
            sink.write(rest.data(), rest.size());
            sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    fetcher_ = std::make_unique<shell::HttpFetcher>(std::vector<std::string>{base_});
  }
  void TearDown() override {
    // Opens the gate first, so a provider still waiting returns and the server can stop and its
    // thread join.
    gate_.open();
    fetcher_.reset();
    server_.stop();
    thread_.join();
  }

  ServiceApi api() {
    // The token provider resolves to "t" at once, and each failure report is recorded as
    // name/code, so tests can check that none was made.
    return ServiceApi(
        base_, [] { return base::Promise<std::optional<std::string>>::resolved(std::string("t")); },
        fetcher_->port(),
        [this](const base::Error& error, std::string_view code) {
          reports_.push_back(error.name() + "/" + std::string(code));
        },
        i18n::english());
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::unique_ptr<shell::HttpFetcher> fetcher_;
  Gate gate_;
  std::string contentType_;
  std::string path_;  // as the server decoded it
  std::vector<std::string> reports_;
};

TEST_F(ServiceApiStreamTest, EventsArriveBeforeTheAnswerEnds) {
  // The session id holds a space; the server decodes the path back to "s 1".
  auto stream = api().turn("s 1", {"opus", "audio/webm;codecs=opus"}, {});
  auto first = stream.next();
  ASSERT_TRUE(waitFor(first));
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_EQ(*first.value(), StreamEvent(TranscriptEvent{"ça va"}));
  EXPECT_EQ(contentType_, "audio/webm;codecs=opus");
  EXPECT_EQ(path_, "/v1/sessions/s 1/turns");
  gate_.open();  // only now does the server send the rest
  auto second = stream.next();
  ASSERT_TRUE(waitFor(second));
  ASSERT_TRUE(second.value());
  EXPECT_EQ(*second.value(), StreamEvent(TextEvent{0, "Oui !"}));
  auto third = stream.next();
  ASSERT_TRUE(waitFor(third));
  ASSERT_TRUE(third.value());
  EXPECT_TRUE(std::holds_alternative<DoneEvent>(*third.value()));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ServiceApiStreamTest, AbortingMidStreamReportsNothing) {
  base::AbortController abort;
  auto stream = api().turn("s 1", {"opus", "audio/webm;codecs=opus"}, abort.signal());
  auto first = stream.next();
  ASSERT_TRUE(waitFor(first));
  auto second = stream.next();
  support::runFor(50);
  // Aborting while the second event is pending turns it into an ErrorEvent with code unreachable,
  // and no failure report follows.
  abort.abort();
  ASSERT_TRUE(waitFor(second));
  ASSERT_TRUE(second.value());
  ASSERT_TRUE(std::holds_alternative<ErrorEvent>(*second.value()));
  EXPECT_EQ(std::get<ErrorEvent>(*second.value()).failure.code, "unreachable");
  // 100 ms more gives any late report time to arrive.
  support::runFor(100);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace tomlet::voice
