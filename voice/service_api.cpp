/*
 * Talks to the service through a fetcher. Every request goes through send, which gets the access
 * token, adds the authorization and version headers, fetches, and refuses redirects. plainCall and
 * emptyCall then turn status and body into an ApiResult, while EventStream state reads a streamed
 * body line by line into events. The shared const Client keeps the base URL, token source,
 * fetcher, report and strings alive for every coroutine still running. Client-made failures carry
 * messages from the strings, and problems are reported to telemetry unless the caller's signal was
 * aborted.
 */
#include "voice/service_api.h"

#include <utility>

#include "build_config.h"

namespace tomlet::voice {

using base::Error;
using base::FetchResponse;
using base::Promise;

// Shared read-only by every call and stream; strings is a pointer, so the Strings given to the
// constructor must outlive the client and every call still running.
struct ServiceApi::Client {
  std::string baseUrl;
  AccessToken accessToken;
  base::Fetcher fetcher;
  telemetry::Report report;
  const i18n::Strings* strings;

  void reportError(const Error& error, std::string_view code) const {
    if (report) report(error, code);
  }
  Failure made(std::string_view code) const {
    const auto& problems = strings->apiProblems;
    // Any code other than unauthorized and unreachable gets the internal error message.
    const std::string& message = code == kUnauthorized      ? problems.unauthorized
                                 : code == kUnreachableCode ? problems.unreachable
                                                            : problems.internal_error;
    return Failure{std::string(code), message};
  }
};

namespace {

using Client = ServiceApi::Client;
using ClientPtr = std::shared_ptr<const Client>;

// JSON bodies travel as plain UTF-8 text, the label a platform gives a text
// body; the service reads them as JSON whatever their label.
constexpr std::string_view kTextContentType = "text/plain;charset=UTF-8";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Outgoing {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;  // empty for none
  base::AbortSignal signal;
};

// A request's answer, or the failure that ended it before one came.
struct Sent {
  // send sets exactly one of the two.
  std::optional<FetchResponse> response;
  std::optional<Failure> failure;
};

// 3xx is no success here; send has already turned redirects into failures.
bool isSuccess(int status) { return status >= 200 && status < 300; }

void cancelQuietly(const std::shared_ptr<base::BodyStream>& body) {
  if (!body) return;
  try {
    body->cancel();
  } catch (...) {
    // A body that cannot be cancelled is let go all the same.
  }
}

// A missing or empty token gives unauthorized with no request and no report; a token source that
// rejects, a fetch that throws and a redirect all give unreachable.
Promise<Sent> send(ClientPtr client, Outgoing outgoing) {
  std::optional<std::string> token;
  std::optional<Error> failed;
  try {
    auto asked = client->accessToken();
    token = co_await asked;
  } catch (...) {
    failed = Error::fromException(std::current_exception());
  }
  if (!failed) {
    if (!token || token->empty()) co_return Sent{std::nullopt, client->made(kUnauthorized)};
    base::FetchRequest request;
    request.method = outgoing.method;
    request.url = client->baseUrl + outgoing.path;
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"Tomlet-Version", std::string(buildconfig::kVersion)}};
    if (!outgoing.contentType.empty()) {
      request.headers.push_back({"Content-Type", outgoing.contentType});
    }
    request.body = std::move(outgoing.body);
    request.signal = outgoing.signal;
    try {
      auto answered = client->fetcher(std::move(request));
      FetchResponse response = co_await answered;
      // Error statuses are returned as answers, so the caller can read their failure body.
      if (response.status < 300 || response.status >= 400) co_return Sent{std::move(response), {}};
      // Redirects are never followed: one counts as a failed exchange.
      cancelQuietly(response.body);
      failed = Error(std::string(base::kNetworkError),
                     "answer " + std::to_string(response.status) + ", a redirect");
    } catch (...) {
      failed = Error::fromException(std::current_exception());
    }
  }
  // Every path that reaches this line has set failed; only an abort keeps it from being reported.
  if (!outgoing.signal.aborted()) client->reportError(*failed, telemetry::kUnreachable);
  co_return Sent{std::nullopt, client->made(kUnreachableCode)};
}

// The whole body, or nullopt when it is missing or cannot be read.
Promise<std::optional<std::string>> bodyText(std::shared_ptr<base::BodyStream> body) {
  // A null body is treated like an unreadable one.
  if (!body) co_return std::nullopt;
  try {
    auto all = base::readAll(body);
    std::string text = co_await all;
    co_return text;
  } catch (...) {
    co_return std::nullopt;
  }
}

// The failure an answer's body states. A read cut short by the caller's own
// abort ends quietly, as an abort anywhere else does.
Promise<Failure> failureBody(ClientPtr client, FetchResponse response,
                             base::AbortSignal signal = {}) {
  auto read = bodyText(response.body);
  std::optional<std::string> text = co_await read;
  // A body the failure reader accepts is given as it is, whatever the status.
  std::optional<Failure> failure = text ? readFailure(*text) : std::nullopt;
  if (failure) co_return *failure;
  if (signal.aborted()) co_return client->made(kUnreachableCode);
  const std::string name = isSuccess(response.status) ? std::string(kUnexpectedAnswer)
                                                      : "ApiHttp" + std::to_string(response.status);
  client->reportError(base::namedError(name), telemetry::kBadResponse);
  co_return client->made(kInternalError);
}

template <class T>
using Reader = std::optional<T> (*)(std::string_view);

// A 2xx answer whose body cannot be read, or that the reader rejects, is reported and given as an
// internal error.
template <class T>
Promise<ApiResult<T>> plainCall(ClientPtr client, Outgoing outgoing, Reader<T> reader) {
  auto sending = send(client, std::move(outgoing));
  Sent sent = co_await sending;
  if (sent.failure) co_return ApiResult<T>::failed(*sent.failure);
  if (!isSuccess(sent.response->status)) {
    auto reading = failureBody(client, *sent.response);
    Failure failure = co_await reading;
    co_return ApiResult<T>::failed(std::move(failure));
  }
  auto read = bodyText(sent.response->body);
  std::optional<std::string> text = co_await read;
  std::optional<T> value = text ? reader(*text) : std::nullopt;
  if (value) co_return ApiResult<T>::success(std::move(*value));
  client->reportError(base::namedError(std::string(kUnexpectedAnswer)), telemetry::kBadResponse);
  co_return ApiResult<T>::failed(client->made(kInternalError));
}

// A call whose 2xx answer carries nothing the client reads.
Promise<ApiResult<NoValue>> emptyCall(ClientPtr client, Outgoing outgoing) {
  auto sending = send(client, std::move(outgoing));
  Sent sent = co_await sending;
  if (sent.failure) co_return ApiResult<NoValue>::failed(*sent.failure);
  if (!isSuccess(sent.response->status)) {
    auto reading = failureBody(client, *sent.response);
    Failure failure = co_await reading;
    co_return ApiResult<NoValue>::failed(std::move(failure));
  }
  // The body of a 2xx answer is cancelled unread.
  cancelQuietly(sent.response->body);
  co_return ApiResult<NoValue>::success({});
}

}  // namespace

// --- streamed answers ------------------------------------------------------

struct EventStream::State {
  ClientPtr client;
  Outgoing outgoing;
  bool begun = false;
  bool finished = false;  // the last event was given, or the reader stopped
  std::shared_ptr<base::BodyStream> body;
  // Bytes received and not yet handled: complete lines from `lineStart`, then
  // the unfinished one. Lines are split on bytes, so a character split
  // between pieces is whole again before its line is decoded.
  std::string buffer;
  // Offset of the first line not yet handled; the lines before it are erased only when more bytes
  // are needed.
  std::size_t lineStart = 0;
  bool atBodyStart = true;

  // Reading stops for good; the rest of the body is cancelled.
  void finish() {
    finished = true;
    cancelQuietly(body);
  }
  std::optional<StreamEvent> fail(Failure failure) {
    finish();
    return ErrorEvent{std::move(failure)};
  }
  // A byte-order mark opening the body is no part of its text.
  void dropByteOrderMark() {
    // Decides once. With fewer than three bytes it keeps waiting while they could still be the
    // start of the mark; an empty buffer is such a start, so nothing is decided before the first
    // byte.
    if (!atBodyStart) return;
    if (buffer.size() >= kByteOrderMark.size()) {
      if (std::string_view(buffer).starts_with(kByteOrderMark)) buffer.erase(0, 3);
      atBodyStart = false;
    } else if (!kByteOrderMark.starts_with(buffer)) {
      atBodyStart = false;
    }
  }
};

namespace {

using StreamState = EventStream::State;

Promise<std::optional<StreamEvent>> nextEvent(std::shared_ptr<StreamState> s) {
  // A finished stream gives nullopt on every later call.
  if (s->finished) co_return std::nullopt;
  const ClientPtr& client = s->client;
  // The request goes out on the first next, not when the stream is made.
  if (!s->begun) {
    s->begun = true;
    auto sending = send(client, s->outgoing);
    Sent sent = co_await sending;
    // The stream was stopped while sending: a response that came anyway has its body cancelled,
    // and no event is given.
    if (s->finished) {
      if (sent.response) cancelQuietly(sent.response->body);
      co_return std::nullopt;
    }
    if (sent.failure) co_return s->fail(*sent.failure);
    s->body = sent.response->body;
    // A 2xx answer with no body is also handled as a failed answer; failureBody gets the signal so
    // that an abort ends it quietly.
    if (!isSuccess(sent.response->status) || !s->body) {
      auto reading = failureBody(client, *sent.response, s->outgoing.signal);
      Failure failure = co_await reading;
      if (s->finished) co_return std::nullopt;
      co_return s->fail(std::move(failure));
    }
  }
  for (;;) {
    const auto end = s->buffer.find('\n', s->lineStart);
    if (end != std::string::npos) {
      const std::string_view line(s->buffer.data() + s->lineStart, end - s->lineStart);
      s->lineStart = end + 1;
      StreamLine read = readStreamLine(line);
      // Lines of an unknown event type are skipped; any line that is neither that nor an event
      // ends the stream as an internal error.
      if (read.kind == StreamLine::Kind::unknownType) continue;
      if (read.kind == StreamLine::Kind::event) {
        // A final event finishes the stream and cancels the rest of the body, so the next call
        // gives nullopt.
        if (isFinal(*read.event)) s->finish();
        co_return std::move(read.event);
      }
      client->reportError(base::namedError(std::string(kUnexpectedEvent)), telemetry::kBadResponse);
      co_return s->fail(client->made(kInternalError));
    }
    // Only the unfinished line is carried over.
    s->buffer.erase(0, s->lineStart);
    s->lineStart = 0;
    std::optional<std::string> piece;
    try {
      auto reading = s->body->read();
      piece = co_await reading;
    } catch (...) {
      // A read that fails after a stop ends quietly; one failed by the caller's abort is not
      // reported but still gives the unreachable event.
      if (s->finished) co_return std::nullopt;
      if (!s->outgoing.signal.aborted()) {
        client->reportError(Error::fromException(std::current_exception()),
                            telemetry::kUnreachable);
      }
      co_return s->fail(client->made(kUnreachableCode));
    }
    if (s->finished) co_return std::nullopt;
    // The body ended before a final event, so it is reported as StreamEndedEarly and given as
    // unreachable.
    if (!piece) {
      // A last line without its line feed is never handled.
      client->reportError(base::namedError(std::string(kStreamEndedEarly)),
                          telemetry::kUnreachable);
      co_return s->fail(client->made(kUnreachableCode));
    }
    s->buffer += *piece;
    // Checked after each piece until the opening bytes are decided.
    s->dropByteOrderMark();
  }
}

}  // namespace

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced is stopped first, so its answer is cancelled.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventStream::~EventStream() { stop(); }

Promise<std::optional<StreamEvent>> EventStream::next() {
  // A moved-from stream has no state and gives nullopt.
  if (!state_) return Promise<std::optional<StreamEvent>>::resolved(std::nullopt);
  return nextEvent(state_);
}

void EventStream::stop() {
  // Stopping a finished stream does nothing more, because finish has already cancelled the body.
  if (state_ && !state_->finished) state_->finish();
}

// --- operations --------------------------------------------------------------

ServiceApi::ServiceApi(std::string baseUrl, AccessToken accessToken, base::Fetcher fetcher,
                       telemetry::Report report, const i18n::Strings& strings)
    : client_(std::make_shared<const Client>(Client{std::move(baseUrl), std::move(accessToken),
                                                    std::move(fetcher), std::move(report),
                                                    &strings})) {}

Promise<ApiResult<Me>> ServiceApi::me() const {
  return plainCall<Me>(client_, {"GET", "/v1/me", {}, {}, {}}, &readMe);
}

Promise<ApiResult<LanguagePairs>> ServiceApi::languages() const {
  return plainCall<LanguagePairs>(client_, {"GET", "/v1/languages", {}, {}, {}},
                                  &readLanguagePairs);
}

Promise<ApiResult<Me>> ServiceApi::choosePair(std::string pair) const {
  // The pair choice travels as a text-labelled JSON body.
  return plainCall<Me>(
      client_, {"PATCH", "/v1/me", writePairChoice(pair), std::string(kTextContentType), {}},
      &readMe);
}

Promise<ApiResult<BillingLink>> ServiceApi::checkout() const {
  return plainCall<BillingLink>(client_, {"POST", "/v1/billing/checkout", {}, {}, {}},
                                &readBillingLink);
}

Promise<ApiResult<BillingLink>> ServiceApi::portal() const {
  return plainCall<BillingLink>(client_, {"POST", "/v1/billing/portal", {}, {}, {}},
                                &readBillingLink);
}

Promise<ApiResult<NoValue>> ServiceApi::deleteAccount() const {
  return emptyCall(client_, {"DELETE", "/v1/me", {}, {}, {}});
}

Promise<ApiResult<NoValue>> ServiceApi::sendEvents(std::string version,
                                                   std::vector<UsageEvent> events) const {
  std::string body = writeEventBatch({std::move(version), std::move(events)});
  return emptyCall(client_,
                   {"POST", "/v1/events", std::move(body), std::string(kTextContentType), {}});
}

Promise<ApiResult<SessionStart>> ServiceApi::startSession() const {
  return plainCall<SessionStart>(client_, {"POST", "/v1/sessions", {}, {}, {}}, &readSessionStart);
}

EventStream ServiceApi::turn(std::string sessionId, AudioBlob recording,
                             base::AbortSignal signal) const {
  auto state = std::make_shared<StreamState>();
  state->client = client_;
  // The recording bytes are the body and its MIME type the Content-Type; the session id is
  // percent-encoded so it stays one path segment.
  state->outgoing = {"POST", "/v1/sessions/" + encodeUriComponent(sessionId) + "/turns",
                     std::move(recording.bytes), std::move(recording.mimeType), std::move(signal)};
  return EventStream(std::move(state));
}

EventStream ServiceApi::opening(std::string sessionId, base::AbortSignal signal) const {
  auto state = std::make_shared<StreamState>();
  state->client = client_;
  // No body, and so no Content-Type header.
  state->outgoing = {"POST",
                     "/v1/sessions/" + encodeUriComponent(sessionId) + "/opening",
                     {},
                     {},
                     std::move(signal)};
  return EventStream(std::move(state));
}

std::string encodeUriComponent(std::string_view text) {
  // Encodes byte by byte, so each byte of a multibyte UTF-8 character gets its own escape: "a b/"
  // gives "a%20b%2F".
  static constexpr std::string_view kKept = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // The high nibble comes first, then the low one, in uppercase hex.
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return encoded;
}

}  // namespace tomlet::voice
