// Turns the pet window into the pet panel: above other windows, on every
// workspace, out of the task bar and the pager, never taking keyboard focus.
// The window manager drops these states when a window is withdrawn, so they
// are put back each time the panel is shown. Transparency needs a compositing
// manager; without one, the panel takes the shape of what its content draws.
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

// Whether a compositing manager runs on the window's screen: only then do
// transparent pixels show what lies behind.
bool compositorRunning();

// Cuts `window` to what its content draws now (a hard-edged mask of the
// pixels at least half opaque): the panel's fallback without a compositor.
void shapeToContent(QWidget* window);

}  // namespace tomlet::shell
