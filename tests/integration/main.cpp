// Integration tests run on the app's own event loop: one shell::Application
// for the whole run, so promises settle and Qt objects work as in the app.
#include <gtest/gtest.h>

#include "shell/event_loop.h"

int main(int argc, char** argv) {
  // Without a display, Qt's offscreen platform serves.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  ::testing::InitGoogleTest(&argc, argv);
  tomlet::shell::Application app(argc, argv);
  return RUN_ALL_TESTS();
}
