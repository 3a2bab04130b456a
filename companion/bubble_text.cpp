#include "companion/bubble_text.h"

#include <stdexcept>
#include <utility>

namespace tomlet::companion {

namespace {

std::optional<std::string> talkTextOf(const voice::TalkView& view) {
  if (view.problem) return view.problem;
  if (view.reply.empty()) return std::nullopt;
  std::string text = view.reply.front();
  for (std::size_t i = 1; i < view.reply.size(); ++i) text += " " + view.reply[i];
  return text;
}

}  // namespace

BubbleText::BubbleText(Ports ports) : ports_(std::move(ports)) {
  if (!ports_.after || !ports_.show) throw std::invalid_argument("BubbleText needs after and show");
}

BubbleText::~BubbleText() { cancelFade(); }

void BubbleText::update(const voice::TalkView& view) {
  cancelFade();
  talkText_ = talkTextOf(view);
  // Armed before `show` hears of the text, so that an update made from within
  // `show` cancels this fade instead of being undone by it.
  if (talkText_ && view.state == voice::TalkState::idle && !view.problem) {
    cancelFade_ = ports_.after(kFadeMs, [this] {
      cancelFade_ = nullptr;
      talkText_.reset();
      choose();
    });
  }
  choose();
}

void BubbleText::clear() {
  cancelFade();
  talkText_.reset();
  choose();
}

void BubbleText::nudge(std::optional<std::string> line) {
  nudgeLine_ = std::move(line);
  choose();
}

void BubbleText::choose() {
  std::optional<std::string> candidate = talkText_ ? talkText_ : nudgeLine_;
  if (candidate == shown_) return;
  shown_ = std::move(candidate);
  // A copy: whoever is shown the text may change the bubble again meanwhile.
  const std::optional<std::string> text = shown_;
  ports_.show(text);
}

void BubbleText::cancelFade() {
  if (cancelFade_) std::exchange(cancelFade_, nullptr)();
}

}  // namespace tomlet::companion
