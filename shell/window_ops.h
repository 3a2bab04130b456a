// Builds each window's capability set over the shell: the main window's and
// the pet window's, each holding only the operations its role is granted.
// A root receives its set at start and reaches the shell through nothing else.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/promise.h"
#include "base/store.h"
#include "bridge/shell_bridge.h"
#include "i18n/language.h"
#include "i18n/strings.h"
#include "shell/event_bus.h"

namespace tomlet::shell {

class Windows;
class Opener;

using MainShell = bridge::MainBridge;
using PetShell = bridge::PetBridge;

// Invokes a native command by name with its JSON arguments; answers the
// command's JSON answer, or rejects with an error whose message is the
// command's error text.
using InvokeCommand =
    std::function<base::Promise<nlohmann::json>(std::string name, nlohmann::json arguments)>;

// What a window's set is built over.
struct BridgeDeps {
  Windows* windows = nullptr;
  EventBus* bus = nullptr;
  const Opener* opener = nullptr;
  InvokeCommand invoke;
  std::shared_ptr<base::Store> store;
  i18n::Language language = i18n::Language::en;
  const i18n::Strings* strings = nullptr;
  // Ends the app and starts it again; without one, a restart rejects.
  std::function<base::Promise<void>()> restart;
  // Starts the window's page again (see reloadWindow); without one, a reload rejects.
  std::function<void()> reload;
  // The updater's check; without one, a check rejects.
  std::function<base::Promise<std::optional<bridge::UpdateOffer>>()> checkForUpdate;
};

MainShell mainShell(BridgeDeps deps);
PetShell petShell(BridgeDeps deps);

enum class DialogKind { info, warning, error };

// A message dialog with two buttons; answers the label of the one pressed (the
// refusing label when the dialog is dismissed). Opened without a nested loop.
base::Promise<std::string> askDialog(DialogKind kind, std::string title, std::string text,
                                     std::string acceptLabel, std::string refuseLabel);
// A message dialog with its single OK button.
base::Promise<void> tellDialog(DialogKind kind, std::string title, std::string text);

}  // namespace tomlet::shell
