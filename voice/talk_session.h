// The spoken conversation of the pet window: listening while the talk key is
// held (or between two clicks), sending each recording as one turn, showing
// the streamed transcript and reply, playing the reply's voice, the opening
// greeting of a first contact, and a short text for every failure. Stale work
// is abandoned through a generation counter, never cancelled piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loop.h"
#include "i18n/strings.h"
#include "telemetry/report_codes.h"
#include "voice/player_port.h"
#include "voice/recorder_port.h"
#include "voice/service_api.h"

namespace tomlet::voice {

enum class TalkState { idle, listening, thinking, talking };

std::string_view nameOf(TalkState state);

struct TalkView {
  TalkState state = TalkState::idle;
  std::optional<std::string> transcript;  // what the service heard in this turn
  std::vector<std::string> reply;         // the reply's sentences in arrival order
  std::optional<std::string> problem;     // a text for the learner about the last failure
  bool greeting = false;                  // the opening greeting's view, until the next turn

  friend bool operator==(const TalkView&, const TalkView&) = default;
};

inline const TalkView initialTalkView{};

inline constexpr std::int64_t kMinimumRecordingMs = 300;
inline constexpr std::int64_t kMaximumListeningMs = 60000;
inline constexpr std::int64_t kSilenceLimitMs = 30000;
inline constexpr std::int64_t kSilencePollMs = 250;
inline constexpr double kSoundThreshold = 0.002;

struct TalkPorts {
  std::shared_ptr<RecorderPort> recorder;
  std::shared_ptr<PlayerPort> player;
  std::shared_ptr<const ServiceApi> api;  // me, startSession, turn, opening
  const i18n::Strings* strings = nullptr;
  std::function<std::int64_t()> now;
  std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
  std::function<void(const TalkView&)> show;
  std::function<void()> signedOut;
  // Optional.
  telemetry::Report report;
  std::function<void()> subscriptionNeeded;
  std::function<void(std::string_view how)> started;  // "key" or "button"
  std::function<void(const Me&)> met;
};

class TalkSession {
 public:
  // Throws std::invalid_argument when a required port is missing.
  explicit TalkSession(TalkPorts ports);
  // Abandons whatever is under way; nothing is published afterwards.
  ~TalkSession();
  TalkSession(const TalkSession&) = delete;
  TalkSession& operator=(const TalkSession&) = delete;

  void keyDown();
  void keyUp();
  void click();
  void dismiss();
  void leave();
  void greet();
  // The level that drives the bars and the mouth: the microphone's while
  // listening, the reply's while talking, otherwise 0.
  double level() const;

  const TalkView& view() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::voice
