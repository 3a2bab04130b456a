// The eight native commands the windows invoke by name with JSON arguments:
// the system probes, the pointer watch and opening at login. An answer is a
// JSON value (null for commands that answer nothing); a failure rejects with
// the command's error text as a text rejection (an error that is no object,
// whose message is the text). A name that is not a command is answered as
// unknown, and a missing or non-boolean `on` is refused before the command runs.
#pragma once

#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/promise.h"
#include "shell/login_item.h"
#include "shell/pointer_watch.h"
#include "shell/probes.h"

namespace tomlet::shell {

class EventBus;
class Windows;

class NativeCommands {
 public:
  struct Ports {
    // The window labelled `pet`, or null.
    std::function<QWidget*()> petWindow;
    // Sends the `pointer` event with its JSON payload ("[x,y]" or "null") to
    // the pet window.
    std::function<void(const std::string& payload)> sendPointer;
  };

  explicit NativeCommands(Ports ports, Probes probes = Probes(), LoginItem loginItem = LoginItem());
  NativeCommands(const NativeCommands&) = delete;
  NativeCommands& operator=(const NativeCommands&) = delete;

  base::Promise<nlohmann::json> invoke(std::string name, nlohmann::json arguments);

  // Whether the pointer watch runs now.
  bool watchingPointer() const { return pointer_.watching(); }

 private:
  Probes probes_;
  LoginItem loginItem_;
  PointerWatcher pointer_;
};

// The ports over the app's windows and event bus: `pointer` goes out on the bus.
NativeCommands::Ports nativeCommandPorts(Windows& windows, EventBus& bus);

}  // namespace tomlet::shell
