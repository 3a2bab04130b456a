#include "account/views/main_window_root.h"

namespace tomlet::account {

MainWindowRoot::MainWindowRoot(shell::WindowEnv env, shell::MainShell shell, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), shell_(std::move(shell)) {
  setObjectName("MainWindowRoot");
  // Closing this window takes the pet with it and ends the app.
  shell_.destroyPetOnClose();
}

}  // namespace tomlet::account
