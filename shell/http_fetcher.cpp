#include "shell/http_fetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <deque>
#include <list>
#include <set>
#include <utility>

#include "shell/log.h"

namespace tomlet::shell {

namespace {

using base::Error;
using base::FetchRequest;
using base::FetchResponse;
using base::Promise;
using Piece = std::optional<std::string>;
// Spelled out: resolve(std::nullopt) would deduce nullopt_t and leave the promise pending.
const Piece kEnd = Piece();

QUrl parseUrl(std::string_view text) {
  return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
              QUrl::StrictMode);
}

std::optional<std::string> originOfUrl(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  // QUrl has already lower-cased the scheme and the host.
  const QString scheme = url.scheme();
  int defaultPort = 0;
  if (scheme == QLatin1String("http")) {
    defaultPort = 80;
  } else if (scheme == QLatin1String("https")) {
    defaultPort = 443;
  } else {
    return std::nullopt;
  }
  const QString host = url.host(QUrl::FullyEncoded);
  if (host.isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  const QString shownHost = host.contains(QLatin1Char(':')) ? "[" + host + "]" : host;
  return (scheme + "://" + shownHost + ":" + QString::number(url.port(defaultPort))).toStdString();
}

bool isToken(std::string_view text) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

bool isHeaderValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error networkError(const std::string& message) {
  return Error(std::string(base::kNetworkError), message);
}

// QNetworkReply reports 4xx and 5xx answers as errors of the "content",
// "protocol" and "server" groups; to us those are answers like any other.
bool onlyReportsTheStatus(QNetworkReply::NetworkError error, int status) {
  return status >= 400 && error >= QNetworkReply::ContentAccessDenied;
}

// Answers that have no body by definition: a web client hands them over with
// none, which callers tell apart from an empty one.
bool hasNoBody(int status) {
  return status == 101 || status == 103 || status == 204 || status == 205;
}

// One request and its answer. Reply signals, the abort listener, the time
// limit and the body's reader all end up here; whichever comes first settles
// things, and the rest find them settled.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(QNetworkReply* reply, base::AbortSignal signal)
      : reply_(reply), signal_(std::move(signal)) {}

  Promise<FetchResponse> answer() const { return *answer_; }

  void start(std::optional<std::int64_t> timeLimitMs);
  Promise<Piece> read();
  void cancel();
  // Pieces that arrived before a broken connection stay readable; after an
  // abort or the time limit nothing more is handed over.
  void fail(const Error& error, bool keepReceived = false);

 private:
  void onMetaData();
  void onReadyRead();
  void onFinished();
  void takeAvailable();
  bool cutShort() const;
  void deliver(std::string piece);
  void endReads(const std::optional<Error>& error);
  // Disconnects from the reply before aborting it: abort() emits errorOccurred
  // and finished inside the call.
  void letGo();

  QPointer<QNetworkReply> reply_;
  QPointer<QTimer> timer_;
  std::vector<QMetaObject::Connection> connections_;
  base::AbortSignal signal_;
  std::function<void()> stopListening_;
  // Held only until settled: the answer holds the body, which holds us.
  std::optional<Promise<FetchResponse>> answer_{Promise<FetchResponse>()};
  std::deque<std::string> pieces_;
  std::deque<Promise<Piece>> readers_;
  std::optional<Error> failure_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

class ReplyBody : public base::BodyStream {
 public:
  explicit ReplyBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  // Nobody can read any more: let the connection go.
  ~ReplyBody() override { exchange_->cancel(); }

  Promise<Piece> read() override { return exchange_->read(); }
  void cancel() override { exchange_->cancel(); }

 private:
  std::shared_ptr<Exchange> exchange_;
};

void Exchange::start(std::optional<std::int64_t> timeLimitMs) {
  auto self = shared_from_this();
  QNetworkReply* reply = reply_;
  connections_.push_back(
      QObject::connect(reply, &QNetworkReply::metaDataChanged, [self] { self->onMetaData(); }));
  connections_.push_back(
      QObject::connect(reply, &QNetworkReply::readyRead, [self] { self->onReadyRead(); }));
  connections_.push_back(
      QObject::connect(reply, &QNetworkReply::finished, [self] { self->onFinished(); }));
  if (timeLimitMs) {
    // Not setTransferTimeout: it limits inactivity, and its expiry looks like an abort.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    const auto limitMs = *timeLimitMs;
    connections_.push_back(QObject::connect(timer, &QTimer::timeout, [self, limitMs] {
      self->fail(Error(std::string(base::kTimeoutError),
                       "No complete answer within " + std::to_string(limitMs) + " ms"));
    }));
    timer->start(static_cast<int>(std::clamp<std::int64_t>(limitMs, 0, INT_MAX)));
    timer_ = timer;
  }
  std::weak_ptr<Exchange> weak = self;
  stopListening_ = signal_.onAbort([weak] {
    if (auto exchange = weak.lock()) exchange->fail(exchange->signal_.reason());
  });
}

void Exchange::onMetaData() {
  if (!answer_ || !reply_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;
  const int code = status.toInt();
  if (code >= 300 && code < 400) {
    fail(networkError("The server answered " + std::to_string(code) +
                      ", a redirect, which is not followed"));
    return;
  }
  FetchResponse response;
  response.status = code;
  for (const auto& [name, value] : reply_->rawHeaderPairs()) {
    response.headers.push_back({name.toStdString(), value.toStdString()});
  }
  if (!hasNoBody(code)) response.body = std::make_shared<ReplyBody>(shared_from_this());
  auto answer = std::move(*answer_);
  answer_.reset();
  answer.resolve(std::move(response));
  if (hasNoBody(code)) cancel();
}

void Exchange::onReadyRead() {
  if (answer_) onMetaData();
  if (answer_) return;  // not answered (or refused): nothing to hand over yet
  takeAvailable();
}

void Exchange::takeAvailable() {
  if (!reply_) return;
  const QByteArray data = reply_->readAll();
  received_ += static_cast<std::uint64_t>(data.size());
  if (!data.isEmpty()) deliver(data.toStdString());
}

// Qt may end a reply whose connection dropped part way as if it had ended
// well; a body shorter than its declared length did not. (A decoded body has
// another length than the declared one, so only plain bodies are checked.)
bool Exchange::cutShort() const {
  if (!reply_ || reply_->hasRawHeader("Content-Encoding")) return false;
  bool known = false;
  const auto declared = reply_->header(QNetworkRequest::ContentLengthHeader).toULongLong(&known);
  return known && received_ < declared;
}

void Exchange::deliver(std::string piece) {
  if (cancelled_ || failure_) return;
  if (!readers_.empty()) {
    auto reader = std::move(readers_.front());
    readers_.pop_front();
    reader.resolve(std::move(piece));
  } else {
    pieces_.push_back(std::move(piece));
  }
}

void Exchange::onFinished() {
  if (!reply_) return;
  const auto error = reply_->error();
  if (answer_) onMetaData();
  if (failure_) return;
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (error != QNetworkReply::NoError && !onlyReportsTheStatus(error, status)) {
    if (!answer_) takeAvailable();
    fail(networkError(reply_->errorString().toStdString()), true);
    return;
  }
  if (answer_) {
    fail(networkError("The server closed the connection without an answer"));
    return;
  }
  takeAvailable();
  if (cutShort()) {
    fail(networkError("The connection closed before the whole body arrived"), true);
    return;
  }
  ended_ = true;
  letGo();
  endReads(std::nullopt);
}

Promise<Piece> Exchange::read() {
  if (cancelled_) return Promise<Piece>::resolved(kEnd);
  if (!pieces_.empty()) {
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    return Promise<Piece>::resolved(std::move(piece));
  }
  if (failure_) return Promise<Piece>::rejected(*failure_);
  if (ended_) return Promise<Piece>::resolved(kEnd);
  Promise<Piece> reader;
  readers_.push_back(reader);
  return reader;
}

void Exchange::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  letGo();
  pieces_.clear();
  endReads(std::nullopt);
}

void Exchange::fail(const Error& error, bool keepReceived) {
  if (failure_ || ended_ || cancelled_) return;
  failure_ = error;
  letGo();
  if (answer_) {
    auto answer = std::move(*answer_);
    answer_.reset();
    answer.reject(error);
  }
  if (!keepReceived) pieces_.clear();
  endReads(error);
}

void Exchange::endReads(const std::optional<Error>& error) {
  auto readers = std::move(readers_);
  readers_.clear();
  for (const auto& reader : readers) {
    if (error) {
      reader.reject(*error);
    } else {
      reader.resolve(kEnd);
    }
  }
}

void Exchange::letGo() {
  if (stopListening_) std::exchange(stopListening_, nullptr)();
  if (timer_) timer_->stop();
  for (const auto& connection : connections_) QObject::disconnect(connection);
  connections_.clear();
  if (QNetworkReply* reply = reply_) {
    reply_ = nullptr;
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
  }
}

}  // namespace

std::optional<std::string> originOf(std::string_view url) { return originOfUrl(parseUrl(url)); }

class HttpFetcher::Impl {
 public:
  Impl(const std::vector<std::string>& allowedUrls, std::string trustedCertPath)
      : certPath_(std::move(trustedCertPath)) {
    for (const auto& url : allowedUrls) {
      if (auto origin = originOf(url)) {
        allowed_.insert(*origin);
      } else {
        logLine("http: ignoring an allowed address that is not an http or https URL");
      }
    }
    nam_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }

  ~Impl() {
    for (const auto& weak : exchanges_) {
      if (auto exchange = weak.lock()) exchange->fail(networkError("The app is shutting down"));
    }
  }

  Promise<FetchResponse> fetch(FetchRequest request) {
    const QUrl url = parseUrl(request.url);
    const auto origin = originOfUrl(url);
    // The message names the origin only: a full URL may carry a code or a token.
    if (!origin) return refused("Not an http or https URL");
    if (!allowed_.contains(*origin))
      return refused(*origin + " is not an origin the app may reach");
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!isToken(method)) return invalid("Not an HTTP method: " + method);

    QNetworkRequest wire(url);
    for (const auto& header : request.headers) {
      if (!isToken(header.name) || !isHeaderValue(header.value)) {
        return invalid("Not a valid header: " + header.name);
      }
      const QByteArray name = QByteArray::fromStdString(header.name);
      const QByteArray value = QByteArray::fromStdString(header.value);
      wire.setRawHeader(name,
                        wire.hasRawHeader(name) ? wire.rawHeader(name) + ", " + value : value);
    }
    if (request.signal.aborted()) return Promise<FetchResponse>::rejected(request.signal.reason());

    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::ManualRedirectPolicy);
    wire.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    wire.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    wire.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    wire.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    wire.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (url.scheme() == QLatin1String("https")) wire.setSslConfiguration(sslConfiguration());

    // post() would add a form Content-Type to a request that names none; a
    // custom verb sends exactly the headers given.
    QNetworkReply* reply = nullptr;
    if (request.body.empty() && method == "GET") {
      reply = nam_.get(wire);
    } else if (request.body.empty() && method == "HEAD") {
      reply = nam_.head(wire);
    } else {
      reply = nam_.sendCustomRequest(wire, QByteArray::fromStdString(method),
                                     QByteArray::fromStdString(request.body));
    }

    auto exchange = std::make_shared<Exchange>(reply, request.signal);
    exchange->start(request.timeLimitMs);
    std::erase_if(exchanges_, [](const auto& weak) { return weak.expired(); });
    exchanges_.push_back(exchange);
    return exchange->answer();
  }

 private:
  static Promise<FetchResponse> refused(std::string message) {
    return Promise<FetchResponse>::rejected(
        Error(std::string(base::kOriginRefused), std::move(message)));
  }
  static Promise<FetchResponse> invalid(std::string message) {
    return Promise<FetchResponse>::rejected(Error("TypeError", std::move(message)));
  }

  // Made at the first https request: listing the system's certificates takes
  // a moment. The extra certificate is read again until it has been found, as
  // the local service may make its certificate after the app started.
  void loadCertificates() {
    ssl_ = QSslConfiguration::defaultConfiguration();
    if (certPath_.empty()) {
      certsLoaded_ = true;
      return;
    }
    const auto extra = QSslCertificate::fromPath(QString::fromStdString(certPath_), QSsl::Pem,
                                                 QSslCertificate::PatternSyntax::FixedString);
    if (extra.isEmpty()) {
      if (!certMissingLogged_) logLine("http: no certificate could be read from " + certPath_);
      certMissingLogged_ = true;
      return;
    }
    // Setting the list turns off Qt's on-demand loading of the system's
    // certificates, so they are listed here explicitly.
    ssl_.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    certsLoaded_ = true;
  }

  const QSslConfiguration& sslConfiguration() {
    if (!certsLoaded_) loadCertificates();
    return ssl_;
  }

  std::set<std::string> allowed_;
  std::string certPath_;
  QSslConfiguration ssl_;
  bool certsLoaded_ = false;
  bool certMissingLogged_ = false;
  QNetworkAccessManager nam_;
  std::list<std::weak_ptr<Exchange>> exchanges_;
};

HttpFetcher::HttpFetcher(const std::vector<std::string>& allowedUrls, std::string trustedCertPath)
    : impl_(std::make_shared<Impl>(allowedUrls, std::move(trustedCertPath))) {}

HttpFetcher::~HttpFetcher() = default;

Promise<FetchResponse> HttpFetcher::fetch(FetchRequest request) {
  return impl_->fetch(std::move(request));
}

base::Fetcher HttpFetcher::port() const {
  return [weak = std::weak_ptr<Impl>(impl_)](FetchRequest request) {
    if (auto impl = weak.lock()) return impl->fetch(std::move(request));
    return Promise<FetchResponse>::rejected(networkError("The app's network layer has shut down"));
  };
}

}  // namespace tomlet::shell
