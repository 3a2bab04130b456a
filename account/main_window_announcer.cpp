#include "account/main_window_announcer.h"

#include <stdexcept>
#include <utility>

#include "bridge/shell_bridge.h"

namespace tomlet::account {

MainWindowAnnouncer::MainWindowAnnouncer(AnnouncerPorts ports) : ports_(std::move(ports)) {
  if (!ports_.show || !ports_.hide || !ports_.announce) {
    throw std::invalid_argument("MainWindowAnnouncer needs show, hide and announce");
  }
}

void MainWindowAnnouncer::update(Step step) {
  if (step == Step::loading) return;
  const bool needed = step != Step::signedIn;
  // Every publication announces, not only changes: the pet window takes
  // repeats calmly, and one that missed an event catches up.
  ports_.announce(std::string(needed ? bridge::kSignInNeeded : bridge::kSignedIn));
  if (needed == signInShown_) return;
  signInShown_ = needed;
  if (needed) {
    ports_.show();
  } else {
    ports_.hide();
  }
}

}  // namespace tomlet::account
