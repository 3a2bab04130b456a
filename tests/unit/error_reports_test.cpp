/*
 * Tests the error reporter against a fake fetcher and a virtual loop. A report becomes an envelope
 * posted to the URL derived from the DSN: a header line, an item header giving the event's byte
 * length, then the event with its members in a fixed order. The event has a fingerprint for some
 * codes and a stack only for named errors, sending is capped per code for each reporter, and
 * failures go to the console port instead of being thrown. Fixed uuid and clock ports keep the
 * event id and time constant, so whole bodies can be compared. Further tests cover the hooks that
 * report errors escaping a realm, reading stack text into frames, DSN parsing, and the envelope
 * helpers for times, ids and tag length.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/promise.h"
#include "base/virtual_loop.h"
#include "support/fake_fetcher.h"
#include "telemetry/dsn.h"
#include "telemetry/envelope.h"
#include "telemetry/error_hooks.h"
#include "telemetry/error_reporter.h"
#include "telemetry/stack_frames.h"

// Raise sites with known function names, for the frames of a report.
namespace tomlet::telemetry::sites {

// Records its own location just before building the error, so tests can compare the report's frame
// line and column with `where`. `where` must point at a live object.
base::Error pointerWatch(std::source_location* where) {
  *where = std::source_location::current();
  return base::namedError("PointerWatch", *where);
}

// The message is "secret words" so a test can check that the message text never reaches the posted
// body; only the code stands in as the exception value.
base::Error turnFailed(std::string name) { return base::Error(std::move(name), "secret words"); }

}  // namespace tomlet::telemetry::sites

namespace tomlet::telemetry {
namespace {

// Parsed keeping the order of members, which the events fix.
using json = nlohmann::ordered_json;

// The part before '@' comes back as sentry_key in the auth header, and the trailing project number
// becomes the "/api/<project>/envelope/" path in kEnvelopeUrl.
constexpr std::string_view kDsn =
    "https://5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40@errors.example.com/4500000000000001";
constexpr std::string_view kEnvelopeUrl =
    "https://errors.example.com/api/4500000000000001/envelope/";
// Handed out by the uuid port, so the envelope header and the event carry the same known id.
constexpr std::string_view kEventId = "9f1c2b3a4d5e4f60a1b2c3d4e5f60718";
// Milliseconds; the .123 remainder appears as fractional seconds, 1767225600.123, in the event's
// timestamp.
constexpr std::int64_t kReportTimeMs = 1'767'225'600'123;  // 2026-01-01T00:00:00.123Z

// Any error that goes unhandled in the fixture's realm fails the test, and every report's requests
// and console lines are kept for inspection.
class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    realm_->onUnhandled = [](const base::Error& error) {
      ADD_FAILURE() << "unhandled " << error.name() << ": " << error.message();
    };
    // Pins the "today" port so timestamps and sent_at are fixed.
    loop_.setToday(kReportTimeMs);
  }

  // Ports in order: fetcher, clock, event id, console. A console call is recorded as "<what>
  // <reason>", e.g. "report_failed TimeoutError".
  ReporterPorts ports() {
    return {fetcher_.port(), loop_.ports().today, [] { return std::string(kEventId); },
            [this](std::string_view what, std::string_view reason) {
              console_.push_back(std::string(what) + " " + std::string(reason));
            }};
  }

  // Config is DSN, window tag, release and environment; the non-ASCII environment makes the item
  // length count UTF-8 bytes rather than characters.
  ErrorReporter reporter(std::string_view dsn = kDsn, std::string window = "pet") {
    return ErrorReporter({std::string(dsn), std::move(window), "tomlet-desktop@0.3.1", "préprod"},
                         ports());
  }

  // The event line of the envelope sent by request `index`.
  json sentEvent(std::size_t index) const {
    // The body is "<envelope header>\n<item header>\n<event>\n", so the event starts after the
    // second newline; the trailing newline is whitespace to the parser.
    const std::string& body = fetcher_.request(index).body;
    const auto second = body.find('\n', body.find('\n') + 1);
    return json::parse(body.substr(second + 1));
  }

  // realm_ is declared before scope_ so it exists when the scope makes it current, and the scope
  // is left only when the fixture is destroyed.
  std::shared_ptr<base::Realm> realm_ = std::make_shared<base::Realm>();
  base::RealmScope scope_{realm_};
  base::VirtualLoop loop_;
  // Declared after loop_ because it is built from the loop's ports.
  fakes::FakeFetcher fetcher_{loop_.ports()};
  std::vector<std::string> console_;
};

TEST_F(ReportTest, EnvelopeBytesForAFixedIdAndTime) {
  // Gives every request a default answer, so any number of reports can go out.
  fetcher_.otherwise(fakes::Answer{});
  std::source_location where;
  reporter().report(sites::pointerWatch(&where), kShellFailed);
  // The request is made during report() itself; no loop step is needed before counting it.
  ASSERT_EQ(fetcher_.count(), 1u);

  // The single frame holds the base file name only, and its line and column come from where
  // pointerWatch captured them.
  const std::string event =
      R"({"event_id":"9f1c2b3a4d5e4f60a1b2c3d4e5f60718","timestamp":1767225600.123,)"
      R"("platform":"javascript","level":"error","release":"tomlet-desktop@0.3.1",)"
      R"("environment":"préprod","tags":{"code":"shell_failed","window":"pet"},)"
      R"("fingerprint":["shell_failed","PointerWatch"],)"
      R"("exception":{"values":[{"type":"PointerWatch","value":"shell_failed",)"
      R"("mechanism":{"type":"generic","handled":true},"stacktrace":{"frames":[)"
      R"({"function":"tomlet.telemetry.sites.pointerWatch","filename":"error_reports_test.cpp",)"
      R"("lineno":)" +
      std::to_string(where.line()) + R"(,"colno":)" + std::to_string(where.column()) +
      R"(}]}}]},"sdk":{"name":"tomlet.desktop","version":"1.0.0","settings":{"infer_ip":"never"}}})";
  // size() counts bytes: "é" is two of them.
  EXPECT_EQ(
      fetcher_.request(0).body,
      R"({"event_id":"9f1c2b3a4d5e4f60a1b2c3d4e5f60718","sent_at":"2026-01-01T00:00:00.123Z"})"
      "\n"
      R"({"type":"event","length":)" +
          std::to_string(event.size()) + "}\n" + event + "\n");
}

TEST_F(ReportTest, EventsGroupedByPlaceHaveNoFingerprintAndTextValuesNoStack) {
  fetcher_.otherwise(fakes::Answer{});
  auto pet = reporter();
  // A value that is not an error object gets type "Unknown", no stack and, for this code, no
  // fingerprint, as the exact text below shows.
  pet.report(base::Error::notAnObject("lost"), kUnhandled);
  pet.report(sites::turnFailed("StreamEndedEarly"), kTurnFailed);
  ASSERT_EQ(fetcher_.count(), 2u);

  EXPECT_EQ(
      sentEvent(0).dump(),
      R"({"event_id":"9f1c2b3a4d5e4f60a1b2c3d4e5f60718","timestamp":1767225600.123,)"
      R"("platform":"javascript","level":"error","release":"tomlet-desktop@0.3.1",)"
      R"("environment":"préprod","tags":{"code":"unhandled","window":"pet"},)"
      R"("exception":{"values":[{"type":"Unknown","value":"unhandled",)"
      R"("mechanism":{"type":"generic","handled":true}}]},)"
      R"("sdk":{"name":"tomlet.desktop","version":"1.0.0","settings":{"infer_ip":"never"}}})");

  // The member list has no "fingerprint" between "environment" and "exception": turn_failed
  // events, like unhandled ones, carry none, unlike shell_failed ones.
  const auto turn = sentEvent(1);
  std::vector<std::string> members;
  for (const auto& [key, value] : turn.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"event_id", "timestamp", "platform", "level", "release",
                                      "environment", "tags", "exception", "sdk"}));
  const auto& exception = turn["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "StreamEndedEarly");
  EXPECT_EQ(exception["stacktrace"]["frames"][0]["function"], "tomlet.telemetry.sites.turnFailed");
  // Only the code goes out as the exception value, so the error's message text appears nowhere in
  // the body.
  EXPECT_EQ(fetcher_.request(1).body.find("secret"), std::string::npos);
}

TEST_F(ReportTest, PostsToTheEnvelopeUrlAndDiscardsTheAnswerUnread) {
  // The answer body comes in two pieces; piecesRead staying 0 below shows the reporter cancels the
  // body without reading any of it.
  fetcher_.answer({.status = 200, .pieces = {R"({"id":)", R"("x"})"}});
  reporter().report(base::namedError("RiveLoad"), kPetFailed);
  // Lets the answer arrive so that any console line it would cause has been written.
  loop_.settle();

  ASSERT_EQ(fetcher_.count(), 1u);
  const auto& request = fetcher_.request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kEnvelopeUrl);
  EXPECT_EQ(request.headers,
            (std::vector<base::Header>{{"Content-Type", "application/x-sentry-envelope"},
                                       {"X-Sentry-Auth",
                                        "Sentry sentry_version=7, sentry_client=tomlet.desktop/1, "
                                        "sentry_key=5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40"}}));
  // The same five-second limit that the timeout test runs into.
  EXPECT_EQ(request.timeLimitMs, 5000);
  EXPECT_TRUE(fetcher_.exchange(0).bodyCancelled);
  EXPECT_EQ(fetcher_.exchange(0).piecesRead, 0u);
  EXPECT_TRUE(console_.empty());
}

TEST_F(ReportTest, TheEleventhReportOfACodeIsDroppedWhileOtherCodesStillGo) {
  fetcher_.otherwise(fakes::Answer{});
  auto pet = reporter();
  // Ten shell_failed reports go out and the eleventh is dropped for this reporter.
  for (int i = 0; i < 11; ++i) pet.report(base::namedError("PointerWatch"), kShellFailed);
  EXPECT_EQ(fetcher_.count(), 10u);

  // port() yields a callable that reports like report(); a different code has a count of its own.
  pet.port()(base::namedError("Boom"), kTurnFailed);
  ASSERT_EQ(fetcher_.count(), 11u);
  EXPECT_EQ(sentEvent(10)["tags"]["code"], "turn_failed");

  // Each window counts for itself.
  reporter(kDsn, "main").report(base::namedError("PointerWatch"), kShellFailed);
  ASSERT_EQ(fetcher_.count(), 12u);
  EXPECT_EQ(sentEvent(11)["tags"]["window"], "main");
  // pet's shell_failed count is still at its cap, whatever the other window sent.
  pet.report(base::namedError("PointerWatch"), kShellFailed);
  EXPECT_EQ(fetcher_.count(), 12u);
}

// The type is the error's name only when it has no space and is at most 40 characters, so 40 'E's
// pass and 41 become "Unknown". An exception is typed by its class, "runtime_error", and like a
// text value carries no stack.
TEST_F(ReportTest, TheExceptionTypeAndFingerprintFollowTheErrorsName) {
  struct Case {
    base::Error error;
    std::string type;
    bool stack;
  };
  const std::vector<Case> cases = {
      {base::Error::notAnObject("text value"), "Unknown", false},
      {base::namedError("Pointer Watch"), "Unknown", true},
      {base::namedError(std::string(41, 'E')), "Unknown", true},
      {base::namedError(std::string(40, 'E')), std::string(40, 'E'), true},
      {base::namedError("Events_invalid_request"), "Events_invalid_request", true},
      {base::Error::fromException(std::make_exception_ptr(std::runtime_error("x"))),
       "runtime_error", false},
  };
  fetcher_.otherwise(fakes::Answer{});
  // A fresh reporter per case keeps the per-code cap out of the way, so case i is request i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    reporter().report(cases[i].error, kShellFailed);
    const auto event = sentEvent(i);
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], cases[i].type);
    EXPECT_EQ(event["fingerprint"], json::array({"shell_failed", cases[i].type}));
    EXPECT_EQ(exception.contains("stacktrace"), cases[i].stack);
  }
}

TEST_F(ReportTest, FailedPostsGoToTheConsole) {
  // Answers are used in request order: 503 and 302 fail, 204 passes, and the last rejection comes
  // only after 30 ms, hence the advance below. Each failure is logged with its reason.
  fetcher_.answer({.status = 503})
      .answer({.status = 204})
      .answer({.status = 302})
      .reject(std::string(base::kNetworkError))
      .reject(std::string(base::kOriginRefused), 30);
  auto pet = reporter();
  for (int i = 0; i < 5; ++i) pet.report(base::namedError("Boom"), kUnreachable);
  loop_.advance(30);
  EXPECT_EQ(console_, (std::vector<std::string>{
                          "report_failed SentryHttp503", "report_failed SentryHttp302",
                          "report_failed NetworkError", "report_failed OriginRefused"}));
}

TEST_F(ReportTest, NoAnswerWithinFiveSecondsIsATimeout) {
  // The fetcher never answers, so only the reporter's own limit can end the request.
  fetcher_.hang();
  reporter().report(base::namedError("Boom"), kSignInFailed);
  // At 4999 ms nothing has failed yet; the timeout fires at exactly 5000 ms.
  loop_.advance(4999);
  EXPECT_TRUE(console_.empty());
  loop_.advance(1);
  EXPECT_EQ(console_, std::vector<std::string>{"report_failed TimeoutError"});
}

TEST_F(ReportTest, AnUnreadableDsnSaysSoOnceAndAnEmptyOneSaysNothing) {
  // Only https DSNs are read, so this one is unreadable: three reports give one console line and
  // no request.
  auto unreadable = reporter("http://5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40@errors.example.com/1");
  for (int i = 0; i < 3; ++i) unreadable.report(base::namedError("Boom"), kUnhandled);
  // An empty DSN turns reporting off without a word.
  auto disabled = reporter("");
  disabled.report(base::namedError("Boom"), kUnhandled);
  loop_.settle();
  EXPECT_EQ(fetcher_.count(), 0u);
  EXPECT_EQ(console_, std::vector<std::string>{"report_failed SentryDsnUnreadable"});
}

TEST_F(ReportTest, ReportingNeverThrows) {
  auto ports = this->ports();
  // A fetcher that throws synchronously still ends in a console line named after the exception's
  // type.
  ports.fetcher = [](base::FetchRequest) -> base::Promise<base::FetchResponse> {
    throw std::runtime_error("no socket");
  };
  ErrorReporter({std::string(kDsn), "pet", "", ""}, ports)
      .report(base::namedError("Boom"), kUpdateFailed);
  EXPECT_EQ(console_, std::vector<std::string>{"report_failed runtime_error"});

  // With the event id and console ports throwing too, the failure has nowhere to go and is
  // swallowed.
  ports.uuid = []() -> std::string { throw std::bad_alloc(); };
  ports.console = [](std::string_view, std::string_view) { throw std::logic_error("full"); };
  EXPECT_NO_THROW(ErrorReporter({std::string(kDsn), "pet", "", ""}, ports)
                      .report(base::namedError("Boom"), kUpdateFailed));
}

// Errors that escape code run in a realm with the hooks installed, whether from a rejected promise
// left unhandled or from a throwing timer callback, reach the callback as "unhandled" reports
// carrying the error's name.
TEST(ReportHooksTest, WhatEscapesTheWindowIsReportedAsUnhandled) {
  auto window = std::make_shared<base::Realm>();
  std::vector<std::string> reports;
  installErrorHooks(*window, [&](const base::Error& error, std::string_view code) {
    reports.push_back(std::string(code) + " " + error.name());
  });
  base::VirtualLoop loop;
  {
    base::RealmScope inWindow(window);
    // Rejected with no handler and dropped at the end of the block while the window's scope is
    // current.
    auto lost = base::Promise<void>::rejected(base::namedError("NobodyAwaited"));
    // The timer is set inside the window's scope but fires only at the advance below, outside it.
    loop.ports().after(10, [] { throw base::namedError("FromATimer"); });
  }
  loop.advance(10);
  EXPECT_EQ(reports, (std::vector<std::string>{"unhandled NobodyAwaited", "unhandled FromATimer"}));
}

// Builds an expected frame; nullopt means the frame has no function name.
Frame at(std::optional<std::string> function, std::string file, int line, int column) {
  return Frame{std::move(function), std::move(file), line, column};
}

// Each stack line must read "function@file:line:column"; if any line has another form or a
// non-digit number, no frames come back. Lines are listed in reverse, so the last stack line is
// the first frame, and directories are cut from file names, with '/' or '\' as separator. Lines
// whose file has a query, fragment, space or no name are left out, and a function part that is not
// a name becomes nullopt while its frame stays. The text up to the first '@' is the function part,
// so "f@dir@x/a.js" gives function f and file a.js.
TEST(StackFramesTest, ReadsTheFrameFormOnly) {
  struct Case {
    const char* label;
    std::string stack;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"base names, outermost first",
       "tomlet.voice.TalkSession.keyDown@voice/talk_session.cpp:12:5\n"
       "async tomlet.base.run@/home/me/base/loop.cpp:3:1\n"
       "@C:\\src\\app.js:7:9",
       {at(std::nullopt, "app.js", 7, 9), at("async tomlet.base.run", "loop.cpp", 3, 1),
        at("tomlet.voice.TalkSession.keyDown", "talk_session.cpp", 12, 5)}},
      {"one foreign line spoils all", "f@a.js:1:2\n    at g (a.js:3:4)", {}},
      {"a column that is not digits", "f@a.js:1:2\ng@a.js:3:x", {}},
      {"an empty stack", "", {}},
      {"lines without a usable file are left out",
       "f@[native code]\ng@app.js?v=2:1:1\nh@app.js:2:2\ni@page.html#top:3:3\nj@:4:4\nk@\n"
       "l@dir/my file.js:5:5",
       {at("h", "app.js", 2, 2)}},
      {"function parts that are not names are left out",
       "Foo bar@a.js:1:1\nnew Widget [as make]@a.js:2:2\nasync new A.b<c>#d$e@a.js:3:3\n"
       "f [as a-b]@a.js:4:4\nx(y)@a.js:5:5\nasync @a.js:6:6\nf@dir@x/a.js:7:7",
       {at("f", "a.js", 7, 7), at(std::nullopt, "a.js", 6, 6), at(std::nullopt, "a.js", 5, 5),
        at(std::nullopt, "a.js", 4, 4), at("async new A.b<c>#d$e", "a.js", 3, 3),
        at("new Widget [as make]", "a.js", 2, 2), at(std::nullopt, "a.js", 1, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(framesOfStack(c.stack), c.frames);
  }
}

// Stack line i names file<i>.js. The first 50 lines, file0 to file49, are kept, and reversing puts
// file49 first and file0 last.
TEST(StackFramesTest, KeepsTheInnermostFifty) {
  std::string stack;
  for (int i = 0; i < 80; ++i) {
    stack += (i ? "\n" : "") + std::string("f@file") + std::to_string(i) +
             ".js:" + std::to_string(i + 1) + ":1";
  }
  const auto frames = framesOfStack(stack);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front().filename, "file49.js");
  EXPECT_EQ(frames.back().filename, "file0.js");
}

TEST(StackFramesTest, FramesOfAnErrorRaisedAgainOnTheWayOut) {
  std::source_location inner;
  base::Error error = sites::pointerWatch(&inner);
  const auto outer = std::source_location::current();
  // Raising again adds the outer location as frame 0, ahead of the original site.
  error.raisedAt(outer);
  const auto frames = stackFrames(error);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].lineno, static_cast<int>(outer.line()));
  EXPECT_EQ(frames[1], at("tomlet.telemetry.sites.pointerWatch", "error_reports_test.cpp",
                          static_cast<int>(inner.line()), static_cast<int>(inner.column())));
  // A text value yields no frames even when its text looks like a stack.
  EXPECT_TRUE(stackFrames(base::Error::notAnObject("f@a.js:1:1")).empty());
}

// The scheme and host are read case-insensitively and written lowercase. A password, a query, a
// fragment, extra slashes before the project and port 443 are dropped. The key, host and https
// scheme are required, the port must be at most 65535, and the project must be a single numeric
// path segment.
TEST(DsnTest, ReadingRule) {
  struct Case {
    std::string dsn;
    std::optional<Dsn> read;
  };
  const std::string key = "5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40";
  const std::vector<Case> cases = {
      {std::string(kDsn), Dsn{key, std::string(kEnvelopeUrl)}},
      {"HTTPS://" + key + ":secret@Errors.Example.com:8443//42?x=1#y",
       Dsn{key, "https://errors.example.com:8443/api/42/envelope/"}},
      {"https://" + key + "@errors.example.com:443/7",
       Dsn{key, "https://errors.example.com/api/7/envelope/"}},
      {"https://" + key + "@[::1]:9000/7", Dsn{key, "https://[::1]:9000/api/7/envelope/"}},
      {"https://" + key + "@127.0.0.1:47613/45#frag",
       Dsn{key, "https://127.0.0.1:47613/api/45/envelope/"}},
      {"https://" + key + "@errors.example.com/project", std::nullopt},
      {"https://" + key + "@errors.example.com/1/2", std::nullopt},
      {"https://" + key + "@errors.example.com/", std::nullopt},
      {"https://errors.example.com/1", std::nullopt},
      {"https://:secret@errors.example.com/1", std::nullopt},
      {"http://" + key + "@errors.example.com/1", std::nullopt},
      {"https://" + key + "@/1", std::nullopt},
      {"https://" + key + "@errors.example.com:99999/1", std::nullopt},
      {"https://" + key + "@[::1/1", std::nullopt},
      {"errors.example.com/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(parseDsn(c.dsn), c.read);
  }
}

TEST(EnvelopeTest, TimesAndEventIds) {
  // -1 ms floors into the second before the epoch, giving .999 of the previous day.
  EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoUtc(951'868'799'999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(isoUtc(-1), "1969-12-31T23:59:59.999Z");

  // Ids are 32 lowercase hex digits laid out as a version-4 UUID without dashes: digit 12 is '4',
  // and digit 16, the variant, is one of 8, 9, a or b.
  const std::string first = randomEventId();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first[12], '4');
  EXPECT_NE(std::string("89ab").find(first[16]), std::string::npos);
  EXPECT_NE(randomEventId(), first);
}

TEST(EnvelopeTest, TagsAreCutToTwoHundredCharacters) {
  // 199 'a's plus "é" make 200 characters, so the cut drops only "z". It counts characters, not
  // bytes, and never splits "é". The exception value keeps the whole code.
  const std::string longCode = std::string(199, 'a') + "éz";
  Event event;
  event.tags = {longCode, "pet"};
  const auto written = json::parse(eventJson(event));
  EXPECT_EQ(written["tags"]["code"], std::string(199, 'a') + "é");
  EXPECT_EQ(written["exception"]["values"][0]["value"], longCode);
}

}  // namespace
}  // namespace tomlet::telemetry
