/*
 * Reads and writes the JSON records exchanged with the voice service. Each read function turns
 * body text or one stream line into a typed record through parseText and small per-field checkers,
 * and returns nothing when any required field is missing or out of range. Each write function
 * builds an ordered JSON object and dumps it compactly. parseText treats bytes as a UTF-8 text
 * decoder would, parses with long top-level strings cut out for speed, and retries once with
 * unpaired surrogate escapes and out-of-range numbers rewritten. Strict base64, UTF-8 validation
 * and repair, and an https check for billing links complete the file.
 */
#include "voice/wire_records.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tomlet::voice {

namespace {

using json = nlohmann::json;
// Written members keep the order of the record.
using ojson = nlohmann::ordered_json;

// Codes the service may send; failureOf turns any other code into kInternalError.
constexpr std::array<std::string_view, 13> kServiceCodes = {
    kUnauthorized, kInvalidRequest,    kNotFound,       kInternalError, kSubscriptionRequired,
    kOverBudget,   kAlreadySubscribed, kTurnInProgress, kSttFailed,     kLlmFailed,
    kTtsFailed,    kNothingHeard,      kUpdateRequired,
};

// Statuses subscriptionOf accepts; with any other status the subscription is absent.
constexpr std::array<std::string_view, 8> kSubscriptionStatuses = {
    "incomplete", "incomplete_expired", "trialing", "active",
    "past_due",   "canceled",           "unpaid",   "paused",
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// readEventBatch accepts 1 to 50 events.
constexpr std::size_t kMaxBatchEvents = 50;

// Long plain strings (the audio's base64) cost the JSON parser far more than
// everything else on a line: such values of top-level members are cut out
// before parsing and put back afterwards. A string token swapped for another
// string token keeps the text exactly as valid or invalid as it was.
constexpr std::size_t kLongStringBytes = 256;

// A cut member: its key and the raw text between its quotes. Only plain strings are cut, so the
// text needs no unescaping.
struct CutValue {
  std::string_view key;
  std::string_view value;
};

// Fills `shortened` and `cuts`; false when nothing was cut (or the cut could
// be ambiguous), and the text is then parsed whole.
bool cutLongValues(std::string_view text, std::string& shortened, std::vector<CutValue>& cuts) {
  // Every top-level key seen, duplicates kept, so a cut key that occurs twice can be refused.
  std::vector<std::string_view> keys;
  int depth = 0;
  bool expectValue = false;
  std::optional<std::string_view> lastString;  // a plain string that may be a key
  std::optional<std::string_view> key;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Scans to the closing quote, stepping over each escape pair. A string with escapes or control
    // characters is not plain.
    if (c == '"') {
      std::size_t end = i + 1;
      bool plain = true;
      while (end < text.size() && text[end] != '"') {
        if (text[end] == '\\') {
          plain = false;
          end += 2;
          continue;
        }
        if (static_cast<unsigned char>(text[end]) < 0x20) plain = false;
        ++end;
      }
      // An unterminated string: nothing is cut, and the parser gets the whole text to refuse.
      if (end >= text.size()) return false;
      const std::string_view token = text.substr(i + 1, end - i - 1);
      // A top-level member value is cut when it is plain, follows a key, and is at least 256
      // bytes. It becomes an empty string token in shortened and is restored after parsing.
      if (depth == 1 && expectValue) {
        if (plain && key && token.size() >= kLongStringBytes) {
          shortened.append(text.substr(copied, i - copied));
          shortened += "\"\"";
          copied = end + 1;
          cuts.push_back({*key, token});
        }
        expectValue = false;
      } else if (depth == 1) {
        lastString = plain ? std::optional(token) : std::nullopt;
      }
      i = end + 1;
      continue;
    }
    if (c == ':' && depth == 1) {
      // A key with escapes could repeat another under a different spelling.
      if (!lastString) return false;
      expectValue = true;
      key = lastString;
      keys.push_back(*key);
      lastString.reset();
    } else if (c == '{' || c == '[') {
      ++depth;
      expectValue = false;
    } else if (c == '}' || c == ']') {
      --depth;
      expectValue = false;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      expectValue = false;
    }
    ++i;
  }
  // Each cut key must occur exactly once; otherwise restoring by key could not tell which
  // occurrence the long value belonged to.
  if (cuts.empty()) return false;
  for (const auto& cut : cuts) {
    if (std::ranges::count(keys, cut.key) != 1) return false;
  }
  shortened.append(text.substr(copied));
  return true;
}

// Reads the first four characters as one hex code unit. Returns false when fewer than four remain
// or any is not a hex digit.
bool isHex4(std::string_view text, unsigned& unit) {
  if (text.size() < 4) return false;
  unit = 0;
  for (char c : text.substr(0, 4)) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// Two things the JSON grammar allows that our parser refuses: an escaped
// surrogate without its pair (read as U+FFFD, which is what it becomes as
// UTF-8 text), and a number beyond a double (too large reads as null, which
// fails a number check just as an infinite number would; too small reads as
// 0). The rewritten text, or nothing when there was neither.
std::optional<std::string> withinParserLimits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Copies strings escape pair by escape pair, so an escaped quote never ends the string early.
    if (c == '"') {
      out += text[i++];
      while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
          out += text[i++];
          continue;
        }
        unsigned unit = 0;
        if (text[i + 1] == 'u' && isHex4(text.substr(i + 2), unit) && unit >= 0xD800 &&
            unit <= 0xDFFF) {
          unsigned next = 0;
          const bool paired = unit <= 0xDBFF && text.substr(i + 6).starts_with("\\u") &&
                              isHex4(text.substr(i + 8), next) && next >= 0xDC00 && next <= 0xDFFF;
          if (paired) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
            changed = true;
          }
          continue;
        }
        out.append(text.substr(i, 2));
        i += 2;
      }
      if (i < text.size()) out += text[i++];
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      // strchr also matches the terminating NUL, so a NUL byte is excluded explicitly.
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) && text[end] != 0) {
        ++end;
      }
      const std::string_view token = text.substr(i, end - i);
      double value = 0;
      const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), value);
      // Rewritten only when from_chars reads the whole token and finds it out of range: 1e400
      // becomes null and 1e-400 becomes 0. A token it cannot read whole is left for the parser.
      if (error == std::errc::result_out_of_range && rest == token.data() + token.size()) {
        const bool tiny = token.find("e-") != std::string_view::npos ||
                          token.find("E-") != std::string_view::npos;
        out += tiny ? "0" : "null";
        changed = true;
      } else {
        out.append(token);
      }
      i = end;
    } else {
      out += text[i++];
    }
  }
  // Returning nothing when unchanged lets parseText skip a second parse that would fail the same
  // way.
  if (!changed) return std::nullopt;
  return out;
}

json parseJson(std::string_view bytes) {
  std::string shortened;
  std::vector<CutValue> cuts;
  // With cuts, the shortened text must parse as an object before each long value is put back as a
  // string member.
  if (cutLongValues(bytes, shortened, cuts)) {
    json value = json::parse(shortened.begin(), shortened.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return json(json::value_t::discarded);
    for (const auto& cut : cuts) value[std::string(cut.key)] = std::string(cut.value);
    return value;
  }
  // Parsing without exceptions: a failure comes back as a discarded value.
  return json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// JSON text as a decoder of UTF-8 text would hand it to a JSON parser.
// `body` drops a leading byte-order mark, as decoding a whole body does.
std::optional<json> parseText(std::string_view bytes, bool body) {
  // Only one leading mark is dropped, and only for whole bodies; stream lines that start with one
  // are refused.
  if (body && bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  // The parser would skip a byte-order mark itself; as text it is no white space.
  if (bytes.starts_with(kByteOrderMark)) return std::nullopt;
  std::string replaced;
  // Invalid UTF-8 becomes U+FFFD per maximal bad subpart before parsing, as a text decoder would
  // do.
  if (!isValidUtf8(bytes)) {
    replaced = utf8Text(bytes);
    bytes = replaced;
  }
  json value = parseJson(bytes);
  // Rare enough to pay for a second reading only when the first one failed.
  if (value.is_discarded()) {
    if (auto rewritten = withinParserLimits(bytes)) value = parseJson(*rewritten);
  }
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump(const ojson& value) {
  // Compact output. Invalid UTF-8 inside a string is replaced instead of throwing.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Null when the member is missing; each checker below treats null as absent.
const json* member(const json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringOf(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> nonEmptyString(const json* value) {
  auto text = stringOf(value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<double> finiteNumber(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A whole number within the safe-integer range, however it was written (1, 1.0, 1e3).
std::optional<std::int64_t> safeInteger(const json* value) {
  // Example: 1e3 parses as a float, is whole, and gives 1000. 1.5, or a value past kMaxSafeInteger
  // in either sign, gives nothing.
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number > kMaxSafeInteger || number < -kMaxSafeInteger) return std::nullopt;
    return number;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    if (std::fabs(number) > static_cast<double>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integerAtLeastZero(const json* value) {
  auto number = safeInteger(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

std::optional<double> numberAtLeastZero(const json* value) {
  auto number = finiteNumber(value);
  // finiteNumber already refused NaN and infinities. Here negative numbers are refused too, while
  // -0 passes.
  if (!number || !(*number >= 0)) return std::nullopt;
  return number;
}

std::optional<bool> boolean(const json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Needs a string code and a non-empty message. An unknown code keeps its message but becomes
// kInternalError.
std::optional<Failure> failureOf(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = stringOf(member(value, "code"));
  auto message = nonEmptyString(member(value, "message"));
  if (!code || !message) return std::nullopt;
  if (!isServiceCode(*code)) code = std::string(kInternalError);
  return Failure{std::move(*code), std::move(*message)};
}

std::optional<Subscription> subscriptionOf(const json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto status = stringOf(member(*value, "status"));
  auto periodEnd = integerAtLeastZero(member(*value, "periodEnd"));
  // periodEnd must be a whole number of at least 0, and status one of kSubscriptionStatuses.
  if (!status || !periodEnd) return std::nullopt;
  if (std::ranges::find(kSubscriptionStatuses, *status) == kSubscriptionStatuses.end()) {
    return std::nullopt;
  }
  return Subscription{std::move(*status), *periodEnd};
}

// Any invalid required field refuses the whole record. nudgeLines must be a non-empty array of
// non-empty strings, and pair must be present as null or a non-empty string. Only subscription is
// lenient: missing or invalid, it is simply absent.
std::optional<Me> meOf(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Me me;
  auto learnerId = nonEmptyString(member(value, "learnerId"));
  auto firstContact = boolean(member(value, "firstContact"));
  auto seconds = numberAtLeastZero(member(value, "secondsLeftToday"));
  auto entitled = boolean(member(value, "entitled"));
  if (!learnerId || !firstContact || !seconds || !entitled) return std::nullopt;
  const json* lines = member(value, "nudgeLines");
  if (!lines || !lines->is_array() || lines->empty()) return std::nullopt;
  for (const auto& line : *lines) {
    auto text = nonEmptyString(&line);
    if (!text) return std::nullopt;
    me.nudgeLines.push_back(std::move(*text));
  }
  const json* pair = member(value, "pair");
  if (!pair) return std::nullopt;
  if (!pair->is_null()) {
    me.pair = nonEmptyString(pair);
    if (!me.pair) return std::nullopt;
  }
  me.learnerId = std::move(*learnerId);
  me.firstContact = *firstContact;
  me.secondsLeftToday = *seconds;
  me.subscription = subscriptionOf(member(value, "subscription"));
  me.entitled = *entitled;
  return me;
}

std::optional<LanguagePair> languagePairOf(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto pair = nonEmptyString(member(value, "pair"));
  auto native = nonEmptyString(member(value, "native"));
  auto target = nonEmptyString(member(value, "target"));
  if (!pair || !native || !target) return std::nullopt;
  return LanguagePair{std::move(*pair), std::move(*native), std::move(*target)};
}

// Takes a string member out of a parsed line without copying it.
std::optional<std::string> takeString(json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::move(found->get_ref<std::string&>());
}

// Reached only for the five known types. Anything not matched below is the error type, read as a
// failure from the line's own code and message.
std::optional<StreamEvent> knownEventOf(std::string_view type, json& value) {
  if (type == "transcript") {
    auto text = takeString(value, "text");
    if (!text) return std::nullopt;
    return TranscriptEvent{std::move(*text)};
  }
  if (type == "text") {
    auto sentence = integerAtLeastZero(member(value, "sentence"));
    auto text = takeString(value, "text");
    // A text event needs a sentence index of at least 0 and a non-empty text.
    if (!sentence || !text || text->empty()) return std::nullopt;
    return TextEvent{*sentence, std::move(*text)};
  }
  if (type == "audio") {
    auto seq = integerAtLeastZero(member(value, "seq"));
    auto rate = safeInteger(member(value, "sampleRate"));
    // The sample rate must lie between kMinSampleRateHz and kMaxSampleRateHz, and the data must be
    // non-empty strict base64.
    if (!seq || !rate || *rate < kMinSampleRateHz || *rate > kMaxSampleRateHz) {
      return std::nullopt;
    }
    auto data = takeString(value, "data");
    if (!data || !isStrictBase64(*data)) return std::nullopt;
    return AudioEvent{*seq, static_cast<int>(*rate), std::move(*data)};
  }
  if (type == "done") {
    // All four timings must be finite and at least 0, or the done event is refused.
    const json* timings = member(value, "timings");
    if (!timings || !timings->is_object()) return std::nullopt;
    auto transcription = numberAtLeastZero(member(*timings, "transcriptionMs"));
    auto firstText = numberAtLeastZero(member(*timings, "modelFirstTextMs"));
    auto firstAudio = numberAtLeastZero(member(*timings, "voiceFirstAudioMs"));
    auto total = numberAtLeastZero(member(*timings, "totalMs"));
    if (!transcription || !firstText || !firstAudio || !total) return std::nullopt;
    return DoneEvent{Timings{*transcription, *firstText, *firstAudio, *total}};
  }
  auto failure = failureOf(value);
  if (!failure) return std::nullopt;
  return ErrorEvent{std::move(*failure)};
}

// Accepts three dot-separated groups of 1 to 5 digits: 1.20.3 passes, while 1.2, 1..2 and a
// six-digit group fail.
bool isVersion(std::string_view text) {
  int groups = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 5) return false;
    } else if (c == '.' && digits > 0 && groups < 2) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 2 && digits > 0;
}

ojson usageEventJson(const UsageEvent& event) {
  // detail is written only when present, matching readEventBatch, which refuses an empty or
  // non-string detail.
  ojson value = {{"name", event.name}};
  if (event.detail) value["detail"] = *event.detail;
  return value;
}

// --- URLs -----------------------------------------------------------------

// The code point starting at `bytes[at]` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  // Length comes from the lead byte and is clipped to what remains. Example: bytes C2 A0 give
  // (0x02 << 6) | 0x20 = U+00A0.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, bytes.size() - at);
  char32_t point = length == 1   ? lead
                   : length == 2 ? (lead & 0x1F)
                   : length == 3 ? (lead & 0x0F)
                                 : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    point = (point << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
  }
  return {point, length};
}

// White space and line terminators as text trimming knows them.
bool isTrimmedSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims whole code points from both ends. It expects valid UTF-8, which billingUrl checks first.
std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [point, length] = codePointAt(text, start);
    if (!isTrimmedSpace(point)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    if (!isTrimmedSpace(codePointAt(text, lead).first)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A host may not contain control characters, space, DEL or any of the listed delimiters.
bool isForbiddenHostChar(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty means no port. Leading zeros are ignored, so 000443 is 443 and 0000 is port 0. At most
// five significant digits are allowed, so stoi cannot overflow, and the value may not exceed
// 65535.
bool isPort(std::string_view port) {
  if (port.empty()) return true;
  if (!std::ranges::all_of(port, isAsciiDigit)) return false;
  const auto significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return significant.size() <= 5 &&
         (significant.empty() || std::stoi(std::string(significant)) <= 65535);
}

// Whether `url` (tab, CR and LF already removed) parses as an absolute https URL.
bool isHttpsUrl(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // The scheme must start with a letter and, lowercased, equal https.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  // A special scheme ignores any run of slashes and backslashes before its authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // Userinfo is dropped up to the last @: with authority u@h:8443 the host is h and the port 8443.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host holds only hex digits, colons and dots, and only a port may follow the
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
    host = authority.substr(0, close + 1);
  } else {
    // Otherwise the port begins at the first colon, and the host may hold no forbidden character.
    const auto portColon = authority.find(':');
    if (portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      port = authority.substr(portColon + 1);
    }
    if (std::ranges::any_of(host, [](char c) { return isForbiddenHostChar(c); })) return false;
  }
  return !host.empty() && isPort(port);
}

}  // namespace

bool isServiceCode(std::string_view code) {
  return std::ranges::find(kServiceCodes, code) != kServiceCodes.end();
}

// done and error are the two events that end a turn's stream.
bool isFinal(const StreamEvent& event) {
  return std::holds_alternative<DoneEvent>(event) || std::holds_alternative<ErrorEvent>(event);
}

// Each reader below returns nothing for text that fails to parse or fails any check of its record.
std::optional<Failure> readFailure(std::string_view text) {
  auto value = parseText(text, true);
  if (!value) return std::nullopt;
  return failureOf(*value);
}

std::optional<Me> readMe(std::string_view text) {
  auto value = parseText(text, true);
  if (!value) return std::nullopt;
  return meOf(*value);
}

std::optional<Subscription> readSubscription(std::string_view text) {
  auto value = parseText(text, true);
  if (!value) return std::nullopt;
  return subscriptionOf(&*value);
}

std::optional<LanguagePairs> readLanguagePairs(std::string_view text) {
  auto value = parseText(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  const json* pairs = member(*value, "pairs");
  if (!pairs || !pairs->is_array() || pairs->empty()) return std::nullopt;
  LanguagePairs answer;
  for (const auto& entry : *pairs) {
    auto pair = languagePairOf(entry);
    if (!pair) return std::nullopt;
    answer.pairs.push_back(std::move(*pair));
  }
  return answer;
}

std::optional<BillingLink> readBillingLink(std::string_view text) {
  auto value = parseText(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  auto url = stringOf(member(*value, "url"));
  if (!url) return std::nullopt;
  auto handedOn = billingUrl(*url);
  if (!handedOn) return std::nullopt;
  return BillingLink{std::move(*handedOn)};
}

std::optional<SessionStart> readSessionStart(std::string_view text) {
  auto value = parseText(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  auto sessionId = nonEmptyString(member(*value, "sessionId"));
  if (!sessionId) return std::nullopt;
  return SessionStart{std::move(*sessionId)};
}

StreamLine readStreamLine(std::string_view line) {
  auto value = parseText(line, false);
  // A line that does not parse, is not an object, or has no string type yields the default
  // StreamLine. body is false, so a leading mark is refused.
  if (!value || !value->is_object()) return {};
  auto type = takeString(*value, "type");
  if (!type) return {};
  static constexpr std::array<std::string_view, 5> kKnownTypes = {"transcript", "text", "audio",
                                                                  "done", "error"};
  // An unknown type yields unknownType with no event. A known type with bad fields falls through
  // to the default StreamLine.
  if (std::ranges::find(kKnownTypes, *type) == kKnownTypes.end()) {
    return {StreamLine::Kind::unknownType, std::nullopt};
  }
  auto event = knownEventOf(*type, *value);
  if (!event) return {};
  return {StreamLine::Kind::event, std::move(event)};
}

std::optional<std::string> readPairChoice(std::string_view text) {
  auto value = parseText(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  return nonEmptyString(member(*value, "pair"));
}

std::optional<EventBatch> readEventBatch(std::string_view text) {
  auto value = parseText(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  auto version = stringOf(member(*value, "version"));
  const json* events = member(*value, "events");
  if (!version || !isVersion(*version) || !events || !events->is_array()) return std::nullopt;
  // A batch holds 1 to kMaxBatchEvents events, and one bad entry refuses the whole batch.
  if (events->empty() || events->size() > kMaxBatchEvents) return std::nullopt;
  EventBatch batch{std::move(*version), {}};
  for (const auto& entry : *events) {
    if (!entry.is_object()) return std::nullopt;
    auto name = nonEmptyString(member(entry, "name"));
    if (!name) return std::nullopt;
    UsageEvent event{std::move(*name), std::nullopt};
    // detail is optional but, when present, must be a non-empty string.
    if (const json* detail = member(entry, "detail")) {
      event.detail = nonEmptyString(detail);
      if (!event.detail) return std::nullopt;
    }
    batch.events.push_back(std::move(event));
  }
  return batch;
}

std::string writeFailure(const Failure& failure) {
  return dump({{"code", failure.code}, {"message", failure.message}});
}

std::string writeMe(const Me& me) {
  // Members are written in this order. subscription and pair start as null, and the assignments
  // below replace them in place.
  ojson value = {
      {"learnerId", me.learnerId},
      {"firstContact", me.firstContact},
      {"nudgeLines", me.nudgeLines},
      {"secondsLeftToday", me.secondsLeftToday},
      {"subscription", nullptr},
      {"entitled", me.entitled},
      {"pair", nullptr},
  };
  if (me.subscription) {
    value["subscription"] = {{"status", me.subscription->status},
                             {"periodEnd", me.subscription->periodEnd}};
  }
  if (me.pair) value["pair"] = *me.pair;
  return dump(value);
}

std::string writeLanguagePairs(const LanguagePairs& pairs) {
  ojson list = ojson::array();
  for (const auto& pair : pairs.pairs) {
    list.push_back({{"pair", pair.pair}, {"native", pair.native}, {"target", pair.target}});
  }
  return dump({{"pairs", list}});
}

std::string writeBillingLink(const BillingLink& link) { return dump({{"url", link.url}}); }

std::string writeSessionStart(const SessionStart& start) {
  return dump({{"sessionId", start.sessionId}});
}

std::string writeStreamEvent(const StreamEvent& event) {
  struct Writer {
    ojson operator()(const TranscriptEvent& e) const {
      return {{"type", "transcript"}, {"text", e.text}};
    }
    ojson operator()(const TextEvent& e) const {
      return {{"type", "text"}, {"sentence", e.sentence}, {"text", e.text}};
    }
    ojson operator()(const AudioEvent& e) const {
      return {{"type", "audio"}, {"seq", e.seq}, {"sampleRate", e.sampleRate}, {"data", e.data}};
    }
    ojson operator()(const DoneEvent& e) const {
      return {{"type", "done"},
              {"timings",
               {{"transcriptionMs", e.timings.transcriptionMs},
                {"modelFirstTextMs", e.timings.modelFirstTextMs},
                {"voiceFirstAudioMs", e.timings.voiceFirstAudioMs},
                {"totalMs", e.timings.totalMs}}}};
    }
    ojson operator()(const ErrorEvent& e) const {
      return {{"type", "error"}, {"code", e.failure.code}, {"message", e.failure.message}};
    }
  };
  // Each event type writes type first, then the same members readStreamLine checks.
  return dump(std::visit(Writer{}, event));
}

std::string writePairChoice(std::string_view pair) { return dump({{"pair", pair}}); }

std::string writeEventBatch(const EventBatch& batch) {
  ojson events = ojson::array();
  for (const auto& event : batch.events) events.push_back(usageEventJson(event));
  return dump({{"version", batch.version}, {"events", events}});
}

// Checks the text as UTF-8 first, then trims Unicode white space at both ends and removes tab, CR
// and LF anywhere. The cleaned string is returned only if it parses as an absolute https URL.
std::optional<std::string> billingUrl(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  std::string handedOn;
  for (char c : trimSpace(text)) {
    if (c != '\t' && c != '\r' && c != '\n') handedOn.push_back(c);
  }
  if (!isHttpsUrl(handedOn)) return std::nullopt;
  return handedOn;
}

namespace {

// Strict standard base64 by table. libsodium's decoder runs in constant time,
// which secrets need and a second of reply audio does not: this one is
// several times faster, and reading a turn is mostly base64.
constexpr std::uint8_t kNotBase64 = 0xFF;
// Maps each alphabet byte to its 6-bit value. Every other byte, '=' included, maps to 0xFF, whose
// top bits mark it invalid.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

// Decodes strict base64 into `out` (when given) and answers whether it was
// valid: the standard alphabet, length a multiple of 4, '=' only as one or
// two final characters. The bits a padded group leaves over are dropped, as
// every standard decoder does, whatever they hold.
bool decodeStrict(std::string_view text, std::string* out) {
  // Empty text passes and yields no bytes; isStrictBase64 refuses empty text separately.
  if (text.size() % 4 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::size_t padding = 0;
  // Padding is counted from the last two characters. A '=' anywhere else maps to 0xFF and fails
  // the group check.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Example: 8 characters ending in one '=' hold 2 groups and give 2 * 3 - 1 = 5 bytes.
  if (out) out->resize(groups * 3 - padding);
  auto* o = out ? reinterpret_cast<unsigned char*>(out->data()) : nullptr;
  const std::size_t whole = padding ? groups - 1 : groups;
  for (std::size_t g = 0; g < whole; ++g, p += 4) {
    const std::uint32_t a = kBase64Values[p[0]], b = kBase64Values[p[1]], c = kBase64Values[p[2]],
                        d = kBase64Values[p[3]];
    // OR-ing the four values tests all of them at once for a 0xFF marker.
    if (((a | b | c | d) & 0xC0) != 0) return false;
    if (o) {
      const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
      *o++ = static_cast<unsigned char>(bits >> 16);
      *o++ = static_cast<unsigned char>(bits >> 8);
      *o++ = static_cast<unsigned char>(bits);
    }
  }
  if (!padding) return true;
  // The final group: with one '=' three characters give 2 bytes, and with two '=' two characters
  // give 1 byte.
  const std::uint32_t a = kBase64Values[p[0]], b = kBase64Values[p[1]];
  const std::uint32_t c = padding == 1 ? kBase64Values[p[2]] : 0;
  if (((a | b | c) & 0xC0) != 0) return false;
  if (o) {
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6);
    *o++ = static_cast<unsigned char>(bits >> 16);
    if (padding == 1) *o++ = static_cast<unsigned char>(bits >> 8);
  }
  return true;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string bytes;
  if (!decodeStrict(text, &bytes)) return std::nullopt;
  return bytes;
}

bool isStrictBase64(std::string_view text) { return !text.empty() && decodeStrict(text, nullptr); }

std::string encodeBase64(std::string_view bytes) {
  // libsodium's encoded length counts a terminating NUL, which is dropped after encoding.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

namespace {

// What a UTF-8 lead byte promises: how many continuation bytes follow, and
// the range the first of them must fall in (which excludes overlong forms,
// surrogates and code points past U+10FFFF). Nothing for a byte that cannot
// start a sequence.
struct Utf8Sequence {
  std::size_t needed;
  unsigned char lower;
  unsigned char upper;
};

// Example: lead E0 needs a second byte from A0 upward, so the overlong E0 80 80 fails. Lead ED
// stops at 9F, which refuses surrogates.
std::optional<Utf8Sequence> sequenceFrom(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return Utf8Sequence{1, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return Utf8Sequence{2, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                        static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return Utf8Sequence{3, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                        static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return std::nullopt;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A byte with its top bit set stops the fast path at this word, and the byte loop below
      // handles it.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    const auto sequence = sequenceFrom(lead);
    if (!sequence) return false;
    const std::size_t needed = sequence->needed;
    // Fewer bytes left than the lead promises means a truncated sequence.
    if (static_cast<std::size_t>(end - p) <= needed) return false;
    if (p[1] < sequence->lower || p[1] > sequence->upper) return false;
    for (std::size_t i = 2; i <= needed; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += needed + 1;
  }
  return true;
}

std::string utf8Text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const auto sequence = sequenceFrom(lead);
    if (!sequence) {
      text += kReplacement;
      ++i;
      continue;
    }
    const std::size_t needed = sequence->needed;
    unsigned char lower = sequence->lower;
    unsigned char upper = sequence->upper;
    // The maximal subpart of a valid sequence becomes one replacement; the
    // byte that broke it is read again as the start of what follows.
    std::size_t seen = 0;
    // The first continuation byte is checked against the lead's range, later ones against 80 to
    // BF. Example: E2 82 41 gives one U+FFFD for E2 82, then 41 is read again as ASCII.
    while (seen < needed && i + 1 + seen < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1 + seen]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      text.append(bytes.substr(i, needed + 1));
    } else {
      text += kReplacement;
    }
    // Consumes the lead plus its valid continuations. A sequence truncated at the end likewise
    // becomes a single replacement.
    i += seen + 1;
  }
  return text;
}

}  // namespace tomlet::voice
