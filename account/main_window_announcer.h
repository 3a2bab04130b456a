// Turns each step the main window publishes into the event the pet window
// waits for (`signed-in` or `sign-in-needed`), and shows the window while
// sign-in is needed, hiding it once the learner is ready.
#pragma once

#include <functional>
#include <string>

#include "account/onboarding_screen.h"
#include "base/promise.h"

namespace tomlet::account {

struct AnnouncerPorts {
  // Shows the main window and gives it focus.
  std::function<base::Promise<void>()> show;
  std::function<base::Promise<void>()> hide;
  std::function<base::Promise<void>(std::string name)> announce;
};

class MainWindowAnnouncer {
 public:
  // Throws std::invalid_argument when a port is missing.
  explicit MainWindowAnnouncer(AnnouncerPorts ports);

  // Failures of the ports are left to the window's error hooks.
  void update(Step step);

 private:
  AnnouncerPorts ports_;
  bool signInShown_ = false;  // the main window starts hidden
};

}  // namespace tomlet::account
