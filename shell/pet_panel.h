// Turns the pet window into the pet panel: above other windows, on every
// workspace, out of the task bar and the pager, never taking keyboard focus.
// The window manager drops these states when a window is withdrawn, so they
// are put back each time the panel is shown.
#pragma once

#include <QWidget>

namespace tomlet::shell {

// Converts `window`; throws an Error named "PanelConversion" when the
// platform cannot (no X11 connection, the window has no native handle).
void convertToPetPanel(QWidget* window);

// With `on`, clicks anywhere on `window` go to what lies behind it (its input
// shape is emptied); without, the window takes them again. Throws an Error
// named "ClickThrough" when the platform cannot.
void setClickThrough(QWidget* window, bool on);

}  // namespace tomlet::shell
