// The HTTP port. Logic asks for a request and reads the answer's body piece
// by piece as it arrives; the shell provides it over the network. A request
// that does not get an answer rejects: kNetworkError (no connection, TLS
// failure, a redirect, a broken body), kTimeoutError (the time limit),
// kOriginRefused (an address the app may not contact), or the abort reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.h"
#include "base/promise.h"

namespace tomlet::base {

inline constexpr std::string_view kNetworkError = "NetworkError";
inline constexpr std::string_view kTimeoutError = "TimeoutError";
inline constexpr std::string_view kOriginRefused = "OriginRefused";

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  AbortSignal signal;
  // Covers the whole exchange, the body included.
  std::optional<std::int64_t> timeLimitMs;
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or nullopt at its end. Rejects like the
  // request itself when the exchange fails part way.
  virtual Promise<std::optional<std::string>> read() = 0;
  // Stops reading and lets the connection go; later reads answer the end.
  virtual void cancel() = 0;
};

struct FetchResponse {
  int status = 0;
  std::vector<Header> headers;
  std::shared_ptr<BodyStream> body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

using Fetcher = std::function<Promise<FetchResponse>(FetchRequest)>;

// Reads a body to its end.
Promise<std::string> readAll(std::shared_ptr<BodyStream> body);

}  // namespace tomlet::base
