// The client of the service API: the learner's record, language pairs,
// billing links, account deletion, usage events, and conversations whose
// answers stream in line by line. It never throws to its callers: every call
// ends in an ApiResult, every streamed call in one done or error event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.h"
#include "base/fetcher.h"
#include "base/promise.h"
#include "i18n/strings.h"
#include "telemetry/report_codes.h"
#include "voice/recorder_port.h"
#include "voice/wire_records.h"

namespace tomlet::voice {

// Report names of conditions the client notices without a thrown error.
inline constexpr std::string_view kUnexpectedAnswer = "UnexpectedAnswer";
inline constexpr std::string_view kUnexpectedEvent = "UnexpectedEvent";
inline constexpr std::string_view kStreamEndedEarly = "StreamEndedEarly";

// The events of one streamed answer, read one at a time. The answer is asked
// for on the first next(); the last event given is done or error, after which
// next() gives nullopt. Stopping (or dropping the stream) cancels the rest of
// the answer. One next() at a time.
class EventStream {
 public:
  struct State;
  explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  base::Promise<std::optional<StreamEvent>> next();
  void stop();

 private:
  std::shared_ptr<State> state_;
};

class ServiceApi {
 public:
  // The current access token, or none when signed out; it may reject.
  using AccessToken = std::function<base::Promise<std::optional<std::string>>()>;

  // `baseUrl` has no trailing slash. Client-made failures take their messages
  // from `strings`. A null `report` reports nothing.
  ServiceApi(std::string baseUrl, AccessToken accessToken, base::Fetcher fetcher,
             telemetry::Report report, const i18n::Strings& strings);

  base::Promise<ApiResult<Me>> me() const;
  base::Promise<ApiResult<LanguagePairs>> languages() const;
  base::Promise<ApiResult<Me>> choosePair(std::string pair) const;
  base::Promise<ApiResult<BillingLink>> checkout() const;
  base::Promise<ApiResult<BillingLink>> portal() const;
  base::Promise<ApiResult<NoValue>> deleteAccount() const;
  base::Promise<ApiResult<NoValue>> sendEvents(std::string version,
                                               std::vector<UsageEvent> events) const;
  base::Promise<ApiResult<SessionStart>> startSession() const;
  // Aborting `signal` ends the answer quietly: nothing is reported and a
  // reader still reading gets a final unreachable event.
  EventStream turn(std::string sessionId, AudioBlob recording, base::AbortSignal signal) const;
  EventStream opening(std::string sessionId, base::AbortSignal signal) const;

  struct Client;

 private:
  std::shared_ptr<const Client> client_;
};

// `text` percent-encoded as a URI component (all but A-Z a-z 0-9 - _ . ! ~ * ' ( )).
std::string encodeUriComponent(std::string_view text);

}  // namespace tomlet::voice
