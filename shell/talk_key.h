// The global talk key: a key combination grabbed for the whole desktop, with
// an action for every press (key auto-repeat included) and one for every
// release. A combination another program holds cannot be registered.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string_view>

namespace tomlet::shell {

class TalkKey : public QObject {
  Q_OBJECT
 public:
  explicit TalkKey(QObject* parent = nullptr);
  ~TalkKey() override;

  // Grabs `accelerator` ("Control+Alt+Command+Space": modifiers, then one key)
  // and runs the actions from the event loop, in the realm current now.
  // Registering again replaces the actions (and the key). Throws an Error
  // named "TalkKeyTaken" when another program holds the combination, and
  // "TalkKeyUnavailable" when the accelerator or the display is unusable.
  void registerKey(std::string_view accelerator, std::function<void()> press,
                   std::function<void()> release);

 private:
  struct X11;
  void readEvents();
  std::unique_ptr<X11> x11_;
  std::function<void()> press_;
  std::function<void()> release_;
};

}  // namespace tomlet::shell
