// What each window's root may ask of the shell. A root receives only the
// operations its role is granted, so a window cannot reach what it was not
// given: the main window may focus itself and list or destroy windows; the
// pet window may show dialogs and restart the app; both may send and hear
// events, open their allowed pages and show or hide themselves.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "base/promise.h"
#include "shell/event_bus.h"

namespace tomlet::shell {

class Windows;
class Opener;

struct CommonShell {
  std::function<void(const std::string& name, std::optional<std::string> payload)> announce;
  std::function<std::function<void()>(const std::string& name, EventBus::Listener)> listen;
  std::function<base::Promise<void>(const std::string& url)> openInBrowser;
  std::function<base::Promise<void>()> show;
  std::function<base::Promise<void>()> hide;
};

struct MainShell : CommonShell {
  // Shows the window if needed, raises it and gives it keyboard focus.
  std::function<base::Promise<void>()> focus;
  std::function<QStringList()> listWindows;
  std::function<void(const QString& label)> destroyWindow;
  // From now on, closing this window destroys the pet window first; the
  // close itself is never refused.
  std::function<void()> destroyPetOnClose;
};

enum class DialogKind { info, warning, error };

struct PetShell : CommonShell {
  // A message dialog with two buttons; answers the label of the one pressed
  // (the refusing label when the dialog is dismissed).
  std::function<base::Promise<std::string>(DialogKind, std::string title, std::string text,
                                           std::string acceptLabel, std::string refuseLabel)>
      ask;
  // A message dialog with its single OK button.
  std::function<base::Promise<void>(DialogKind, std::string title, std::string text)> tell;
  // Starts the app anew with the same arguments, then ends this process.
  std::function<base::Promise<void>()> restart;
};

MainShell mainShell(Windows& windows, EventBus& bus, const Opener& opener);
PetShell petShell(Windows& windows, EventBus& bus, const Opener& opener);

}  // namespace tomlet::shell
