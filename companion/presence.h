// Whether the pet is on the screen right now. It comes when called, when a
// turn starts, when a problem is to be shown or a nudge is on show, and
// leaves 60 s after the last thing it had to do, at once when a nudge ends
// without a conversation or rest begins, and when it is sent away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/loop.h"
#include "base/promise.h"
#include "voice/talk_session.h"

namespace tomlet::companion {

inline constexpr std::int64_t kLeaveDelayMs = 60000;

struct PresencePorts {
  // Brings the pet in; not waited for.
  std::function<void()> enter;
  // Takes the pet away.
  std::function<base::Promise<void>()> leave;
  std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
};

class Presence {
 public:
  // Throws std::invalid_argument when a port is missing.
  explicit Presence(PresencePorts ports);
  // Disarms the leave timer.
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  void call();
  void turn(const voice::TalkView& view);
  void nudge(bool on);
  void rest();
  // Answers when the pet is off the screen; a failed leave rejects.
  base::Promise<void> away();
  bool isAway() const;
  void dialogOpened();
  void dialogClosed();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tomlet::companion
