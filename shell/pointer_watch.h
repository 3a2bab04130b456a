// The watch of the pointer for the pet window: while it runs, every pointer
// move anywhere on the screen is turned into the pet's `pointer` payload (a
// point in the pet window, or null once it leaves), paced to one every 16 ms.
// Nothing runs while the pointer is still.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/pointer_pace.h"

namespace tomlet::shell {

class PointerWatcher {
 public:
  struct Ports {
    // The window labelled `pet`, or null.
    std::function<QWidget*()> petWindow;
    // Sends the `pointer` event to the pet window.
    std::function<void(const bridge::PointerPayload&)> send;
  };

  explicit PointerWatcher(Ports ports);
  ~PointerWatcher();
  PointerWatcher(const PointerWatcher&) = delete;
  PointerWatcher& operator=(const PointerWatcher&) = delete;

  // Starts (sending the current state at once) or stops the watch; starting a
  // running watch and stopping a stopped one change nothing. Answers the
  // error text of a watch that could not start.
  std::optional<std::string> watch(bool on);
  bool watching() const;

  struct Running;

 private:
  std::optional<std::string> start();
  void stop();

  Ports ports_;
  std::unique_ptr<Running> running_;
};

}  // namespace tomlet::shell
