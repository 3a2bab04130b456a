// The main window's root: sign-in, language pair, subscription and set-up,
// with the shell operations the main window is granted.
#pragma once

#include <QWidget>

#include "shell/window_env.h"
#include "shell/window_ops.h"

namespace tomlet::account {

class MainWindowRoot : public QWidget {
  Q_OBJECT
 public:
  MainWindowRoot(shell::WindowEnv env, shell::MainShell shell, QWidget* parent);

  const shell::WindowEnv& env() const { return env_; }

 private:
  shell::WindowEnv env_;
  shell::MainShell shell_;
};

}  // namespace tomlet::account
