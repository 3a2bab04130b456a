// The Sentry event of one report and the envelope that carries it: the
// event's JSON members in their fixed order, and the three-line envelope
// text posted to the error-report service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/stack_frames.h"

namespace tomlet::telemetry {

struct Tags {
  std::string code;
  std::string window;
};

struct Event {
  std::string eventId;
  std::int64_t timestampMs = 0;  // wall clock, milliseconds since the Unix epoch
  std::string release;           // left out when empty
  std::string environment;       // left out when empty
  Tags tags;
  std::vector<std::string> fingerprint;  // left out when empty
  std::string exceptionType;
  std::vector<Frame> frames;  // outermost first; no stack trace when empty
  std::string sender;
};

inline constexpr std::size_t kMaxTagCharacters = 200;

// The event as one line of JSON (UTF-8).
std::string eventJson(const Event& event);

// Header line, item header line and the event line, each ending in a line feed.
std::string envelopeText(std::string_view eventId, std::int64_t sentAtMs,
                         std::string_view eventJson);

// "2026-01-01T00:00:00.123Z" for wall-clock milliseconds.
std::string isoUtc(std::int64_t wallClockMs);

// A random version 4 UUID as 32 lowercase hexadecimal digits without dashes.
std::string randomEventId();

}  // namespace tomlet::telemetry
