/*
 * Builds the report payload in two layers. eventJson turns one Event into a single JSON line whose
 * members keep their insertion order. envelopeText wraps that line with an envelope header and an
 * item header stating its byte length. isoUtc formats the send time for that header, and
 * randomEventId makes a random identifier in the 32-digit form.
 */
#include "telemetry/envelope.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tomlet::telemetry {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPlatform = "javascript";
constexpr std::string_view kLevel = "error";
constexpr std::string_view kSdkVersion = "1.0.0";
constexpr std::size_t kUuidBytes = 16;

// The first `limit` characters of UTF-8 text, never splitting one.
std::string firstCharacters(std::string_view text, std::size_t limit) {
  // Only lead bytes are counted, and the cut falls just before the lead byte that would exceed the
  // limit. For "héllo" with limit 2, h and é are counted, and the cut lands at the first l, giving
  // "hé" (3 bytes).
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && characters++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Text that is not valid UTF-8 becomes replacement characters instead of failing.
std::string written(const Json& json) {
  // Indent -1 keeps the output on one line, and non-ASCII text is written as raw UTF-8 rather than
  // escaped.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json frameJson(const Frame& frame) {
  Json json = Json::object();
  // The function member is left out when unknown rather than written as null.
  if (frame.function) json["function"] = *frame.function;
  json["filename"] = frame.filename;
  json["lineno"] = frame.lineno;
  json["colno"] = frame.colno;
  return json;
}

}  // namespace

std::string eventJson(const Event& event) {
  // ordered_json keeps members in the order assigned below, which fixes the output order.
  Json json = Json::object();
  json["event_id"] = event.eventId;
  // Milliseconds become fractional seconds: 1500 becomes 1.5.
  json["timestamp"] = static_cast<double>(event.timestampMs) / 1000.0;
  json["platform"] = kPlatform;
  json["level"] = kLevel;
  if (!event.release.empty()) json["release"] = event.release;
  if (!event.environment.empty()) json["environment"] = event.environment;
  // Tags are cut to kMaxTagCharacters characters, not bytes.
  json["tags"] = {{"code", firstCharacters(event.tags.code, kMaxTagCharacters)},
                  {"window", firstCharacters(event.tags.window, kMaxTagCharacters)}};
  if (!event.fingerprint.empty()) json["fingerprint"] = event.fingerprint;

  Json exception = Json::object();
  exception["type"] = event.exceptionType;
  // The exception value carries the full, uncut code.
  exception["value"] = event.tags.code;
  exception["mechanism"] = {{"type", "generic"}, {"handled", true}};
  if (!event.frames.empty()) {
    Json frames = Json::array();
    for (const auto& frame : event.frames) frames.push_back(frameJson(frame));
    exception["stacktrace"] = {{"frames", std::move(frames)}};
  }
  json["exception"] = {{"values", Json::array({std::move(exception)})}};
  json["sdk"] = {
      {"name", event.sender}, {"version", kSdkVersion}, {"settings", {{"infer_ip", "never"}}}};
  return written(json);
}

std::string envelopeText(std::string_view eventId, std::int64_t sentAtMs,
                         std::string_view eventJson) {
  Json header = Json::object();
  header["event_id"] = eventId;
  header["sent_at"] = isoUtc(sentAtMs);
  Json item = Json::object();
  item["type"] = "event";
  item["length"] = eventJson.size();  // bytes of the UTF-8 text
  // The event text is inserted unchanged, so the length in the item header matches its bytes.
  return written(header) + "\n" + written(item) + "\n" + std::string(eventJson) + "\n";
}

std::string isoUtc(std::int64_t wallClockMs) {
  using namespace std::chrono;
  // Flooring to days also handles times before the epoch and keeps the time of day non-negative:
  // -1 ms gives 1969-12-31T23:59:59.999Z.
  const sys_time<milliseconds> time{milliseconds(wallClockMs)};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text.data();
}

std::string randomEventId() {
  // sodium_init answers 1 when already started, so only a negative result throws.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::array<unsigned char, kUuidBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Two hex digits per byte plus a terminator gives 33 characters for 16 bytes, written in
  // lowercase.
  std::array<char, kUuidBytes * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return hex.data();
}

}  // namespace tomlet::telemetry
