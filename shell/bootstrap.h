// The start of one window: its role from its label, the interface language,
// its own HTTP client and error reporter with their hooks, then its root view
// mounted into the window's "app" container.
#pragma once

#include <QWidget>
#include <memory>

#include "base/store.h"
#include "shell/context.h"
#include "shell/event_bus.h"
#include "shell/native_commands.h"
#include "shell/relaunch.h"
#include "shell/windows.h"

namespace tomlet::shell {

class Application;

struct SharedShell {
  Application& app;
  const ShellContext& context;
  Windows& windows;
  EventBus& bus;
  std::shared_ptr<base::Store> store;
  NativeCommands& commands;
  // The app's restart, when it can restart.
  Relaunch* relaunch = nullptr;
};

// Throws an Error when the window cannot start (no "app" container, a missing
// build setting); the window then stays empty.
void bootstrapWindow(QWidget* window, SharedShell& shared);

// Starts the window's page again from nothing, as at launch: the old root,
// realm, HTTP client and reporter go, and nothing the old page left behind
// (listeners, timers, tray actions, pending work) runs any more. Happens as a
// task of its own, after the caller has returned; `shared` must outlive it.
void reloadWindow(QWidget* window, SharedShell& shared);

}  // namespace tomlet::shell
