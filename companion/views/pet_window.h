// The pet window's root: everything the pet does is built from here, with
// the shell operations the pet window is granted.
#pragma once

#include <QWidget>

#include "shell/window_env.h"
#include "shell/window_ops.h"

namespace tomlet::companion {

class PetWindow : public QWidget {
  Q_OBJECT
 public:
  PetWindow(shell::WindowEnv env, shell::PetShell shell, QWidget* parent);

  const shell::WindowEnv& env() const { return env_; }

 private:
  shell::WindowEnv env_;
  shell::PetShell shell_;
};

}  // namespace tomlet::companion
