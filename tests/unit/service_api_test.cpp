/*
 * Tests ServiceApi, the HTTP client for the service. Each operation takes a token from a
 * promise-returning port, sends it as a Bearer header together with a version header, and turns
 * the answer into an ApiResult: either a decoded record or a Failure whose code and localized
 * message come from i18n::english. Problems the client does not expect are also sent to the report
 * port with a category code. turn and opening return an EventStream read one newline-terminated
 * JSON event at a time. A FakeFetcher plays back scripted answers on VirtualLoop time. Any
 * unhandled rejection in the test's Realm fails the test.
 */
#include "voice/service_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/virtual_loop.h"
#include "i18n/strings.h"
#include "support/fake_fetcher.h"

namespace tomlet::voice {
namespace {

constexpr std::string_view kBase = "https://api.example.com";
// A valid Me record, used both as an answer body and to build the expected success.
constexpr std::string_view kMeBody =
    R"({"learnerId":"l-1","firstContact":false,"nudgeLines":["Hi!"],"secondsLeftToday":60,)"
    R"("subscription":null,"entitled":true,"pair":"fr-en"})";
const std::string kTranscript = R"({"type":"transcript","text":"Salut, ça va ?"})"
                                "\n";
const std::string kText = R"({"type":"text","sentence":0,"text":"Très bien, et toi ?"})"
                          "\n";
// Each stream line ends with a line feed. The done line is the one after which a stream stops
// reading.
const std::string kAudio = R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AAECAw=="})"
                           "\n";
const std::string kDone = R"({"type":"done","timings":{"transcriptionMs":1,"modelFirstTextMs":2,)"
                          R"("voiceFirstAudioMs":3,"totalMs":4}})"
                          "\n";

struct Reported {
  std::string name;
  std::string code;
  friend bool operator==(const Reported&, const Reported&) = default;
};

// Lets gtest print report logs when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Reported& r) {
  return out << r.name << "/" << r.code;
}

class ServiceApiTest : public ::testing::Test {
 protected:
  ServiceApiTest() {
    // Makes any rejection nobody handles fail the current test, so each failure path must end up
    // in a result or an event.
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
  }

  // A fresh client per call. The token port reads token_ when called, so tests can swap it between
  // calls.
  ServiceApi api() {
    return ServiceApi(
        std::string(kBase), [this] { return token_; }, fetcher_.port(),
        [this](const base::Error& error, std::string_view code) {
          reports_.push_back({error.name(), std::string(code)});
        },
        i18n::english());
  }

  template <class T>
  T await(base::Promise<T> promise) {
    // Runs every pending callback before reading, so value() is read from a settled promise.
    loop_.settle();
    EXPECT_TRUE(promise.settled());
    return promise.value();
  }

  // Reads a stream to its end, letting time pass for slow pieces.
  std::vector<StreamEvent> readAll(EventStream stream) {
    std::vector<StreamEvent> events;
    // Each next() gets up to 100 steps of 10 ms of virtual time, one second in all. An empty value
    // marks the end, and the guard stops runaway streams after 1000 events.
    for (int guard = 0; guard < 1000; ++guard) {
      auto next = stream.next();
      for (int waited = 0; !next.settled() && waited < 100; ++waited) loop_.advance(10);
      if (!next.settled()) {
        ADD_FAILURE() << "the stream stalled";
        break;
      }
      if (!next.value()) break;
      events.push_back(*next.value());
    }
    return events;
  }

  Failure failureOf(const std::vector<StreamEvent>& events) {
    EXPECT_FALSE(events.empty());
    // Returns an empty Failure when the stream did not end in an error, so the following
    // comparison fails with a readable value.
    if (events.empty() || !std::holds_alternative<ErrorEvent>(events.back())) return {};
    return std::get<ErrorEvent>(events.back()).failure;
  }

  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  // The fake fetcher shares the loop's timers, so piece and answer delays pass only when the loop
  // advances.
  fakes::FakeFetcher fetcher_{loop_.ports()};
  base::Promise<std::optional<std::string>> token_ =
      base::Promise<std::optional<std::string>>::resolved(std::string("tok-1"));
  std::vector<Reported> reports_;
  const i18n::Strings& strings_ = i18n::english();
};

TEST_F(ServiceApiTest, EveryOperationsRequest) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::optional<std::string> contentType;
  };
  const std::string textType = "text/plain;charset=UTF-8";
  const std::vector<Case> cases = {
      {"GET", "/v1/me", "", std::nullopt},
      {"GET", "/v1/languages", "", std::nullopt},
      {"PATCH", "/v1/me", R"({"pair":"fr-en"})", textType},
      {"POST", "/v1/billing/checkout", "", std::nullopt},
      {"POST", "/v1/billing/portal", "", std::nullopt},
      {"DELETE", "/v1/me", "", std::nullopt},
      {"POST", "/v1/events", R"({"version":"0.3.1","events":[{"name":"app_started"}]})", textType},
      {"POST", "/v1/sessions", "", std::nullopt},
      {"POST", "/v1/sessions/s%2F1%20%C3%A9%3F!/turns", "OggS-bytes", "audio/webm;codecs=opus"},
      {"POST", "/v1/sessions/s%2F1%20%C3%A9%3F!/opening", "", std::nullopt},
  };
  // Every request is answered with 503, so each call finishes quickly and only the requests are
  // checked.
  fetcher_.otherwise(fakes::Answer{.status = 503});
  auto client = api();
  (void)client.me();
  (void)client.languages();
  (void)client.choosePair("fr-en");
  (void)client.checkout();
  (void)client.portal();
  (void)client.deleteAccount();
  (void)client.sendEvents("0.3.1", {{"app_started", std::nullopt}});
  (void)client.startSession();
  // The session id needs escaping: "/" becomes %2F, the space %20, "é" its UTF-8 bytes %C3%A9 and
  // "?" %3F, while "!" stays as it is.
  auto turn = client.turn("s/1 é?!", {"OggS-bytes", "audio/webm;codecs=opus"}, {});
  auto opening = client.opening("s/1 é?!", {});
  (void)turn.next();
  (void)opening.next();
  loop_.settle();
  ASSERT_EQ(fetcher_.count(), cases.size());
  // Requests are compared in the order the calls were made. JSON bodies go as text/plain with
  // UTF-8, and only requests with a body carry a Content-Type.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& request = fetcher_.request(i);
    const auto& want = cases[i];
    SCOPED_TRACE(want.method + " " + want.path);
    EXPECT_EQ(request.method, want.method);
    EXPECT_EQ(request.url, std::string(kBase) + want.path);
    EXPECT_EQ(request.body, want.body);
    // Wraps the request headers in a response only to reuse its header lookup.
    base::FetchResponse headers{0, request.headers, nullptr};
    EXPECT_EQ(headers.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(headers.header("Tomlet-Version"), "0.3.1");
    EXPECT_EQ(headers.header("Content-Type"), want.contentType);
    // Nothing beyond the token, the version and the body's type is sent.
    EXPECT_EQ(request.headers.size(), want.contentType ? 3u : 2u);
  }
}

TEST_F(ServiceApiTest, NoTokenIsUnauthorizedWithoutARequest) {
  // A missing token and an empty token both count as signed out.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional(std::string()), std::optional<std::string>()}) {
    token_ = base::Promise<std::optional<std::string>>::resolved(token);
    auto result = await(api().me());
    EXPECT_EQ(result, ApiResult<Me>::failed({"unauthorized", strings_.apiProblems.unauthorized}));
  }
  // A stream without a token yields a single error event and sends nothing.
  auto events = readAll(api().turn("s", {"x", "audio/mp4"}, {}));
  EXPECT_EQ(failureOf(events).code, "unauthorized");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(fetcher_.count(), 0u);
  EXPECT_TRUE(reports_.empty());
}

// Each row scripts one answer to me() and gives the expected result and reports. A known failure
// code keeps the server's message. An unknown string code becomes internal_error but keeps the
// message. A body that is not a usable failure gives the generic internal message and an ApiHttp
// report named after the status. A 2xx body that fails to decode, or breaks off, is an
// UnexpectedAnswer. A redirect counts as unreachable, like a refused connection.
TEST_F(ServiceApiTest, PlainAnswerFailureRows) {
  const Failure unreachable{"unreachable", strings_.apiProblems.unreachable};
  const Failure internal{"internal_error", strings_.apiProblems.internal_error};
  struct Case {
    const char* what;
    fakes::Step step;
    ApiResult<Me> result;
    std::vector<Reported> reports;
  };
  const std::vector<Case> cases = {
      {"record",
       fakes::Answer{.pieces = {std::string(kMeBody)}},
       ApiResult<Me>::success(*readMe(kMeBody)),
       {}},
      {"401 with a failure body",
       fakes::Answer{.status = 401,
                     .pieces = {R"({"code":"unauthorized","message":"Please sign in again."})"}},
       ApiResult<Me>::failed({"unauthorized", "Please sign in again."}),
       {}},
      {"500 with HTML",
       fakes::Answer{.status = 500, .pieces = {"<html>oops</html>"}},
       ApiResult<Me>::failed(internal),
       {{"ApiHttp500", "bad_response"}}},
      {"unknown code",
       fakes::Answer{.status = 409, .pieces = {R"({"code":"odd","message":"M."})"}},
       ApiResult<Me>::failed({"internal_error", "M."}),
       {}},
      {"numeric code",
       fakes::Answer{.status = 502, .pieces = {R"({"code":5,"message":"M."})"}},
       ApiResult<Me>::failed(internal),
       {{"ApiHttp502", "bad_response"}}},
      {"record without pair",
       fakes::Answer{.pieces = {R"({"learnerId":"l","firstContact":false,"nudgeLines":["a"],)",
                                R"("secondsLeftToday":1,"entitled":true})"}},
       ApiResult<Me>::failed(internal),
       {{"UnexpectedAnswer", "bad_response"}}},
      {"2xx body cut off",
       fakes::Answer{.pieces = {std::string(kMeBody)}, .breakWith = "NetworkError"},
       ApiResult<Me>::failed(internal),
       {{"UnexpectedAnswer", "bad_response"}}},
      {"redirect",
       fakes::Answer{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
       ApiResult<Me>::failed(unreachable),
       {{"NetworkError", "unreachable"}}},
      {"no connection",
       fakes::Rejection{"NetworkError"},
       ApiResult<Me>::failed(unreachable),
       {{"NetworkError", "unreachable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    // Queues this row's step for the next request only.
    fetcher_.then(c.step);
    EXPECT_EQ(await(api().me()), c.result);
    EXPECT_EQ(reports_, c.reports);
  }
}

TEST_F(ServiceApiTest, ATokenLookupThatFailsIsUnreachable) {
  // A rejected token lookup is reported under the rejection's own name and makes no request.
  token_ = base::Promise<std::optional<std::string>>::rejected(base::namedError("AuthRefresh"));
  auto result = await(api().startSession());
  EXPECT_EQ(result.failure.code, "unreachable");
  EXPECT_EQ(reports_, (std::vector<Reported>{{"AuthRefresh", "unreachable"}}));
  EXPECT_EQ(fetcher_.count(), 0u);
}

TEST_F(ServiceApiTest, AnswersWithoutValueDoNotReadTheirBody) {
  // The 204 body is cancelled without being read, and the 202 body is not read either, while the
  // 400 body is read for its failure.
  fetcher_.answer({.status = 204, .pieces = {"ignored"}})
      .answer({.status = 202, .pieces = {"{}"}})
      .answer({.status = 400, .pieces = {R"({"code":"invalid_request","message":"Bad batch."})"}});
  auto client = api();
  EXPECT_TRUE(await(client.deleteAccount()).ok);
  EXPECT_TRUE(await(client.sendEvents("0.3.1", {{"nudge_shown", std::nullopt}})).ok);
  EXPECT_EQ(await(client.sendEvents("0.3.1", {{"nudge_shown", std::nullopt}})),
            ApiResult<NoValue>::failed({"invalid_request", "Bad batch."}));
  EXPECT_EQ(fetcher_.exchange(0).piecesRead, 0u);
  EXPECT_TRUE(fetcher_.exchange(0).bodyCancelled);
  EXPECT_EQ(fetcher_.exchange(1).piecesRead, 0u);
}

TEST_F(ServiceApiTest, OtherRecordsAndTheirChecks) {
  // The checkout URL is trimmed of surrounding whitespace. The portal's plain http URL fails with
  // internal_error, and it is the only UnexpectedAnswer reported across the four calls.
  fetcher_
      .answer({.pieces = {R"({"pairs":[{"pair":"fr-en","native":"English","target":"French"}]})"}})
      .answer({.pieces = {R"({"url":"  https://pay.example.com/s/1\n"})"}})
      .answer({.pieces = {R"({"url":"http://pay.example.com/"})"}})
      .answer({.pieces = {R"({"sessionId":"s-9"})"}});
  auto client = api();
  EXPECT_EQ(await(client.languages()).value.pairs.at(0).target, "French");
  EXPECT_EQ(await(client.checkout()).value.url, "https://pay.example.com/s/1");
  EXPECT_EQ(await(client.portal()).failure.code, "internal_error");
  EXPECT_EQ(await(client.startSession()).value.sessionId, "s-9");
  EXPECT_EQ(reports_, (std::vector<Reported>{{"UnexpectedAnswer", "bad_response"}}));
}

// --- streams -----------------------------------------------------------------

TEST_F(ServiceApiTest, PiecesSplitAnywhereGiveTheSameEvents) {
  const std::string whole = kTranscript + kText + kAudio + kDone;
  const std::vector<StreamEvent> want = {
      *readStreamLine(kTranscript).event, *readStreamLine(kText).event,
      *readStreamLine(kAudio).event, *readStreamLine(kDone).event};
  // Puts a carriage return before every line feed. The search resumes two places on, past both the
  // inserted "\r" and the "\n" it moved.
  std::string crlf = whole;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  // Every split point, including inside the two-byte "ç" and the three-byte BOM.
  const std::vector<std::string> bodies = {whole, crlf, "\xEF\xBB\xBF" + whole};
  for (const auto& body : bodies) {
    // Each body is split into two pieces at every offset, including the empty piece at either end.
    // CRLF endings and a leading BOM must give the same events and no report.
    for (std::size_t at = 0; at <= body.size(); ++at) {
      fetcher_.answer({.pieces = {body.substr(0, at), body.substr(at)}});
      ASSERT_EQ(readAll(api().turn("s", {"a", "audio/mp4"}, {})), want) << "split at " << at;
    }
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ServiceApiTest, StreamFailureRows) {
  const Failure unreachable{"unreachable", strings_.apiProblems.unreachable};
  const Failure internal{"internal_error", strings_.apiProblems.internal_error};
  struct Case {
    const char* what;
    fakes::Step step;
    std::size_t eventsBefore;  // events before the final one
    Failure failure;
    std::vector<Reported> reports;
  };
  // Rows for opening streams. An error event ends the stream with the server's code. An empty line
  // or an out-of-range sample rate is an UnexpectedEvent. A line of unknown type is skipped
  // without being counted. A body that ends without a done or error event, or whose last line
  // lacks its line feed, ends early as unreachable. Refusals and failed connections yield a single
  // error event.
  const std::vector<Case> cases = {
      {"error event",
       fakes::Answer{.pieces = {kTranscript +
                                R"({"type":"error","code":"over_budget","message":"Enough."})"
                                "\n"}},
       1,
       {"over_budget", "Enough."},
       {}},
      {"empty line",
       fakes::Answer{.pieces = {kTranscript + "\n" + kDone}},
       1,
       internal,
       {{"UnexpectedEvent", "bad_response"}}},
      {"unknown type skipped",
       fakes::Answer{.pieces = {R"({"type":"viseme","id":3})"
                                "\n" +
                                kTranscript +
                                R"({"type":"error","code":"tts_failed","message":"T."})"
                                "\n"}},
       1,
       {"tts_failed", "T."},
       {}},
      {"sample rate too high",
       fakes::Answer{.pieces = {kTranscript,
                                R"({"type":"audio","seq":1,"sampleRate":100000,"data":"AAAA"})"
                                "\n"}},
       1,
       internal,
       {{"UnexpectedEvent", "bad_response"}}},
      {"ends after its last line",
       fakes::Answer{.pieces = {kTranscript + kText}},
       2,
       unreachable,
       {{"StreamEndedEarly", "unreachable"}}},
      {"last line without a line feed",
       fakes::Answer{.pieces = {kTranscript + kDone.substr(0, kDone.size() - 1)}},
       1,
       unreachable,
       {{"StreamEndedEarly", "unreachable"}}},
      {"connection lost",
       fakes::Answer{.pieces = {kTranscript}, .breakWith = "NetworkError"},
       1,
       unreachable,
       {{"NetworkError", "unreachable"}}},
      {"refused",
       fakes::Answer{.status = 409, .pieces = {R"({"code":"turn_in_progress","message":"Wait."})"}},
       0,
       {"turn_in_progress", "Wait."},
       {}},
      {"503 without body",
       fakes::Answer{.status = 503},
       0,
       internal,
       {{"ApiHttp503", "bad_response"}}},
      {"no connection",
       fakes::Rejection{"NetworkError"},
       0,
       unreachable,
       {{"NetworkError", "unreachable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    fetcher_.then(c.step);
    auto events = readAll(api().opening("s", {}));
    EXPECT_EQ(events.size(), c.eventsBefore + 1);
    EXPECT_EQ(failureOf(events), c.failure);
    EXPECT_EQ(reports_, c.reports);
    // Whatever the outcome, the fetcher's exchange is finished when the stream has been read.
    EXPECT_TRUE(fetcher_.exchange(fetcher_.count() - 1).ended);
  }
}

TEST_F(ServiceApiTest, AStreamWithoutBodyIsAnUnexpectedAnswer) {
  // A 200 answer with no body at all fails as an unexpected answer, not as a lost connection.
  base::Fetcher bodiless = [](base::FetchRequest) {
    return base::Promise<base::FetchResponse>::resolved({200, {}, nullptr});
  };
  ServiceApi client(
      std::string(kBase), [this] { return token_; }, bodiless,
      [this](const base::Error& e, std::string_view code) {
        reports_.push_back({e.name(), std::string(code)});
      },
      strings_);
  auto events = readAll(client.turn("s", {"a", "audio/mp4"}, {}));
  EXPECT_EQ(failureOf(events).code, "internal_error");
  EXPECT_EQ(reports_, (std::vector<Reported>{{"UnexpectedAnswer", "bad_response"}}));
}

TEST_F(ServiceApiTest, LinesAfterTheLastEventAreNotRead) {
  // The junk line after done sits in the first piece and is never parsed. The second piece is
  // never pulled, and the body is cancelled.
  fetcher_.answer({.pieces = {kText + kDone + "not json\n", kText}});
  auto events = readAll(api().turn("s", {"a", "audio/mp4"}, {}));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<DoneEvent>(events.back()));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(fetcher_.exchange(0).piecesRead, 1u);
  EXPECT_TRUE(fetcher_.exchange(0).bodyCancelled);
}

TEST_F(ServiceApiTest, EventsArriveAsTheirLinesDo) {
  // With 500 ms between pieces, the transcript arrives after the first 500 ms, while the body is
  // still open.
  fetcher_.answer({.pieces = {kTranscript, kText, kDone}, .pieceDelayMs = 500});
  auto stream = api().turn("s", {"a", "audio/mp4"}, {});
  auto first = stream.next();
  loop_.advance(500);
  ASSERT_TRUE(first.settled());
  EXPECT_TRUE(std::holds_alternative<TranscriptEvent>(*first.value()));
  EXPECT_FALSE(fetcher_.exchange(0).ended);
}

TEST_F(ServiceApiTest, AbortingMidStreamEndsQuietly) {
  base::AbortController abort;
  fetcher_.answer({.pieces = {kTranscript, kText, kDone}, .pieceDelayMs = 500});
  auto stream = api().turn("s", {"a", "audio/mp4"}, abort.signal());
  auto first = stream.next();
  loop_.advance(500);
  ASSERT_TRUE(first.settled());
  auto second = stream.next();
  loop_.advance(100);
  // Aborting while the next event is pending turns it into an unreachable error event, and nothing
  // is reported.
  abort.abort();
  loop_.settle();
  ASSERT_TRUE(second.settled());
  EXPECT_EQ(failureOf({*second.value()}).code, "unreachable");
  EXPECT_TRUE(reports_.empty());
  // Also before the answer has come.
  base::AbortController early;
  fetcher_.answer({.delayMs = 1000});
  auto opening = api().opening("s", early.signal());
  auto pending = opening.next();
  early.abort();
  loop_.settle();
  EXPECT_EQ(failureOf({*pending.value()}).code, "unreachable");
  EXPECT_TRUE(reports_.empty());
  // And while a refusal's body is still arriving.
  base::AbortController refused;
  // The refusal's second piece is still due when the abort comes, so the result is unreachable,
  // not an ApiHttp503 report.
  fetcher_.answer({.status = 503, .pieces = {R"({"code":)", R"("x"})"}, .pieceDelayMs = 500});
  auto refusing = api().turn("s", {"a", "audio/mp4"}, refused.signal());
  auto answer = refusing.next();
  loop_.advance(600);
  refused.abort();
  loop_.settle();
  ASSERT_TRUE(answer.settled());
  EXPECT_EQ(failureOf({*answer.value()}).code, "unreachable");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ServiceApiTest, AReaderThatStopsCancelsTheRest) {
  fetcher_.answer({.pieces = {kTranscript, kText, kDone}, .pieceDelayMs = 500});
  {
    // Leaving the block destroys the stream with a read still pending.
    auto stream = api().turn("s", {"a", "audio/mp4"}, {});
    auto first = stream.next();
    loop_.advance(500);
    auto second = stream.next();  // left pending when the reader goes
    loop_.advance(100);
  }
  loop_.advance(2000);
  // Only two pieces were read; the third is never pulled, because dropping the reader cancels the
  // body.
  EXPECT_TRUE(fetcher_.exchange(0).bodyCancelled);
  EXPECT_EQ(fetcher_.exchange(0).piecesRead, 2u);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace tomlet::voice
