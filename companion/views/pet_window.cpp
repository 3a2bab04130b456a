#include "companion/views/pet_window.h"

namespace tomlet::companion {

PetWindow::PetWindow(shell::WindowEnv env, shell::PetShell shell, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), shell_(std::move(shell)) {
  setObjectName("PetWindow");
  // The panel is see-through wherever the pet does not draw.
  setAttribute(Qt::WA_TranslucentBackground);
}

}  // namespace tomlet::companion
