// The closed list of report codes and the `report` port every module gets.
// A code names the place or kind of an unexpected failure; the error that
// comes with it is only ever sent as its type and its stack positions.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tomlet::telemetry {

inline constexpr std::string_view kUnhandled = "unhandled";
inline constexpr std::string_view kTurnFailed = "turn_failed";
inline constexpr std::string_view kPlaybackFailed = "playback_failed";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kBadResponse = "bad_response";
inline constexpr std::string_view kRecorderFailed = "recorder_failed";
inline constexpr std::string_view kAudioStopped = "audio_stopped";
inline constexpr std::string_view kEventsRefused = "events_refused";
inline constexpr std::string_view kShellFailed = "shell_failed";
inline constexpr std::string_view kSignInFailed = "sign_in_failed";
inline constexpr std::string_view kUpdateFailed = "update_failed";
inline constexpr std::string_view kPetFailed = "pet_failed";

inline constexpr std::array<std::string_view, 12> reportCodes = {
    kUnhandled,    kTurnFailed,    kPlaybackFailed, kUnreachable,  kBadResponse,  kRecorderFailed,
    kAudioStopped, kEventsRefused, kShellFailed,    kSignInFailed, kUpdateFailed, kPetFailed,
};

// Reports an unexpected failure; returns at once and never throws.
using Report = std::function<void(const base::Error&, std::string_view code)>;

}  // namespace tomlet::telemetry
