// What the speech bubble says: the talk session's text (a problem, or the
// reply so far) wins over a nudge line; a finished reply fades 4 s after the
// turn ends, and the nudge line under it, if any, shows again. `show` is told
// only when the text changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/loop.h"
#include "voice/talk_session.h"

namespace tomlet::companion {

class BubbleText {
 public:
  static constexpr std::int64_t kFadeMs = 4000;

  struct Ports {
    std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after;
    // The text the bubble shows from now on; none hides the bubble.
    std::function<void(const std::optional<std::string>& text)> show;
  };

  // Throws std::invalid_argument when a port is missing.
  explicit BubbleText(Ports ports);
  // Cancels a pending fade.
  ~BubbleText();
  BubbleText(const BubbleText&) = delete;
  BubbleText& operator=(const BubbleText&) = delete;

  void update(const voice::TalkView& view);
  void clear();
  void nudge(std::optional<std::string> line);

  const std::optional<std::string>& shown() const { return shown_; }

 private:
  void choose();
  void cancelFade();

  Ports ports_;
  std::optional<std::string> shown_;
  std::optional<std::string> talkText_;
  std::optional<std::string> nudgeLine_;
  base::Cancel cancelFade_;
};

}  // namespace tomlet::companion
