// The records the service API exchanges, with their checks and their JSON
// text in both directions: the app reads answers and writes requests, the
// local service reads requests and writes answers, from these same rules.
// A reader gives nullopt for anything that fails its record's checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomlet::voice {

// Failure codes. The service sends the first thirteen; the client alone makes
// `unreachable`.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInternalError = "internal_error";
inline constexpr std::string_view kSubscriptionRequired = "subscription_required";
inline constexpr std::string_view kOverBudget = "over_budget";
inline constexpr std::string_view kAlreadySubscribed = "already_subscribed";
inline constexpr std::string_view kTurnInProgress = "turn_in_progress";
inline constexpr std::string_view kSttFailed = "stt_failed";
inline constexpr std::string_view kLlmFailed = "llm_failed";
inline constexpr std::string_view kTtsFailed = "tts_failed";
inline constexpr std::string_view kNothingHeard = "nothing_heard";
inline constexpr std::string_view kUpdateRequired = "update_required";
inline constexpr std::string_view kUnreachableCode = "unreachable";

// Whether the service may send `code`.
bool isServiceCode(std::string_view code);

// Integers on the wire are whole numbers a double holds exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr int kMinSampleRateHz = 8000;
inline constexpr int kMaxSampleRateHz = 96000;

struct Failure {
  std::string code;
  std::string message;  // shown to the learner as it is

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The value of an answer that carries none (any 2xx).
using NoValue = std::monostate;

template <class T>
struct ApiResult {
  bool ok = false;
  T value{};          // meaningful when ok
  Failure failure{};  // meaningful when not ok

  static ApiResult success(T value) { return {true, std::move(value), {}}; }
  static ApiResult failed(Failure failure) { return {false, T{}, std::move(failure)}; }
  friend bool operator==(const ApiResult&, const ApiResult&) = default;
};

struct Subscription {
  // incomplete, incomplete_expired, trialing, active, past_due, canceled, unpaid, paused
  std::string status;
  std::int64_t periodEnd = 0;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Me {
  std::string learnerId;
  bool firstContact = false;
  std::vector<std::string> nudgeLines;
  double secondsLeftToday = 0;
  std::optional<Subscription> subscription;  // a missing or malformed one reads as none
  bool entitled = false;
  std::optional<std::string> pair;  // none before the learner chose

  friend bool operator==(const Me&, const Me&) = default;
};

struct LanguagePair {
  std::string pair;  // "<target code>-<native code>"
  std::string native;
  std::string target;

  friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

struct LanguagePairs {
  std::vector<LanguagePair> pairs;  // at least one

  friend bool operator==(const LanguagePairs&, const LanguagePairs&) = default;
};

struct BillingLink {
  std::string url;  // trimmed, an absolute https URL without tab, CR or LF

  friend bool operator==(const BillingLink&, const BillingLink&) = default;
};

struct SessionStart {
  std::string sessionId;

  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};

// One usage event of a batch; `detail` only for the names that take one.
struct UsageEvent {
  std::string name;
  std::optional<std::string> detail;

  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

// The events of a streamed answer, one per line.
struct TranscriptEvent {
  std::string text;  // may be empty
  friend bool operator==(const TranscriptEvent&, const TranscriptEvent&) = default;
};
struct TextEvent {
  std::int64_t sentence = 0;
  std::string text;
  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};
struct AudioEvent {
  std::int64_t seq = 0;
  int sampleRate = 0;
  std::string data;  // standard base64 of mono s16le PCM
  friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};
struct Timings {
  double transcriptionMs = 0;
  double modelFirstTextMs = 0;
  double voiceFirstAudioMs = 0;
  double totalMs = 0;
  friend bool operator==(const Timings&, const Timings&) = default;
};
struct DoneEvent {
  Timings timings;
  friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};
struct ErrorEvent {
  Failure failure;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using StreamEvent = std::variant<TranscriptEvent, TextEvent, AudioEvent, DoneEvent, ErrorEvent>;

// done and error end an answer.
bool isFinal(const StreamEvent& event);

// A stream line is an event, a line of a type this client does not know
// (skipped), or malformed.
struct StreamLine {
  enum class Kind { event, unknownType, malformed };
  Kind kind = Kind::malformed;
  std::optional<StreamEvent> event;
};

// Answer and line readers. `json` is the bytes of the body or line; they are
// read as UTF-8 text (a leading byte-order mark dropped, invalid sequences
// replaced by U+FFFD) before being parsed.
std::optional<Failure> readFailure(std::string_view json);  // unknown codes become internal_error
std::optional<Me> readMe(std::string_view json);
std::optional<Subscription> readSubscription(std::string_view json);
std::optional<LanguagePairs> readLanguagePairs(std::string_view json);
std::optional<BillingLink> readBillingLink(std::string_view json);
std::optional<SessionStart> readSessionStart(std::string_view json);
StreamLine readStreamLine(std::string_view line);

// Request readers for the service's side.
std::optional<std::string> readPairChoice(std::string_view json);  // {pair}
struct EventBatch {
  std::string version;
  std::vector<UsageEvent> events;
  friend bool operator==(const EventBatch&, const EventBatch&) = default;
};
std::optional<EventBatch> readEventBatch(std::string_view json);

// Writers: one compact JSON text each (a stream line without its line feed).
std::string writeFailure(const Failure& failure);
std::string writeMe(const Me& me);
std::string writeLanguagePairs(const LanguagePairs& pairs);
std::string writeBillingLink(const BillingLink& link);
std::string writeSessionStart(const SessionStart& start);
std::string writeStreamEvent(const StreamEvent& event);
std::string writePairChoice(std::string_view pair);
std::string writeEventBatch(const EventBatch& batch);

// The value handed on for a billing link's `url`, or nullopt when it is not an
// absolute https URL after trimming.
std::optional<std::string> billingUrl(std::string_view text);

// Strict standard base64 (padding required, no white space): the bytes, or
// nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
// Whether `text` is non-empty strict standard base64.
bool isStrictBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// `bytes` as UTF-8 text the way a streaming decoder gives it: invalid
// sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8Text(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

}  // namespace tomlet::voice
