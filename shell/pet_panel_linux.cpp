#include <QtGui/qguiapplication_platform.h>

#include <QBitmap>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "base/error.h"
#include "shell/pet_panel.h"

// Xlib after Qt: its macros (None, Bool, Status) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shapeconst.h>

namespace tomlet::shell {

namespace {

constexpr long kNetWmStateAdd = 1;
// _NET_WM_DESKTOP's "on every desktop"; some window managers honour only this,
// others only the sticky state.
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;
constexpr const char* kPanelStates[] = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                                        "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};

Display* x11Display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

[[noreturn]] void fail(const std::string& why) {
  throw tomlet::base::Error("PanelConversion", why);
}

// An unmapped window takes the states as a property (Qt merges it with its
// own when it maps the window); a mapped one asks the window manager.
void applyStates(Display* display, Window window) {
  const Atom netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  std::vector<Atom> wanted;
  for (const char* name : kPanelStates) wanted.push_back(XInternAtom(display, name, False));

  std::vector<Atom> states;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netWmState, 0, 1024, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      states.assign(atoms, atoms + count);
    }
    XFree(data);
  }
  for (Atom atom : wanted) {
    if (std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
  }
  XChangeProperty(display, window, netWmState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states.data()),
                  static_cast<int>(states.size()));
  const Atom netWmDesktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  const unsigned long allDesktops = kAllDesktops;
  XChangeProperty(display, window, netWmDesktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&allDesktops), 1);

  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped) {
    for (Atom atom : wanted) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = netWmState;
      event.xclient.format = 32;
      event.xclient.data.l[0] = kNetWmStateAdd;
      event.xclient.data.l[1] = static_cast<long>(atom);
      event.xclient.data.l[3] = 1;  // from a normal application
      XSendEvent(display, DefaultRootWindow(display), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = netWmDesktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(kAllDesktops);
    event.xclient.data.l[1] = 1;  // from a normal application
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }

  // Keyboard focus is never given to the panel.
  XWMHints* hints = XGetWMHints(display, window);
  XWMHints fresh{};
  XWMHints* target = hints ? hints : &fresh;
  target->flags |= InputHint;
  target->input = False;
  XSetWMHints(display, window, target);
  if (hints) XFree(hints);
  XFlush(display);
}

// A mask follows the content at most this often; it is a fallback, not an animation.
constexpr int kShapeIntervalMs = 33;

// Puts the states back before every show: a withdrawn window loses them.
// Without a compositor, it also keeps the window cut to its content as that
// repaints; whether one runs is asked again at every show.
class PanelKeeper : public QObject {
 public:
  explicit PanelKeeper(QWidget* window) : QObject(window), window_(window) {
    shaping_.setSingleShot(true);
    connect(&shaping_, &QTimer::timeout, this, [this] {
      if (!window_) return;
      sinceShaped_.restart();
      shapeToContent(window_);
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    if (event->type() == QEvent::Show) {
      if (Display* display = x11Display()) applyStates(display, window_->winId());
      composited_ = compositorRunning();
      if (composited_) window_->clearMask();
    }
    // A repaint of the window's content is on its way: shape to it once done.
    if (!composited_ && event->type() == QEvent::UpdateRequest && !shaping_.isActive()) {
      const qint64 since = sinceShaped_.isValid() ? sinceShaped_.elapsed() : kShapeIntervalMs;
      shaping_.start(static_cast<int>(std::max<qint64>(0, kShapeIntervalMs - since)));
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QTimer shaping_;
  QElapsedTimer sinceShaped_;
  bool composited_ = true;
};

// Collects the first X error of the requests made while it is installed.
int lastXError = 0;
int recordXError(Display*, XErrorEvent* event) {
  if (!lastXError) lastXError = event->error_code;
  return 0;
}

}  // namespace

void convertToPetPanel(QWidget* window) {
  Display* display = x11Display();
  if (!display) fail("the pet panel needs an X11 display");
  const WId id = window->winId();
  if (!id || !window->windowHandle()) fail("the pet window has no native window");
  // Qt rewrites WM_HINTS on every show from this flag; with it, the input
  // hint stays off.
  QWindow* handle = window->windowHandle();
  handle->setFlags(handle->flags() | Qt::WindowDoesNotAcceptFocus);
  applyStates(display, id);
  window->installEventFilter(new PanelKeeper(window));
}

}  // namespace tomlet::shell

namespace tomlet::shell {

bool compositorRunning() {
  Display* display = x11Display();
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

void shapeToContent(QWidget* window) {
  QImage content(window->size(), QImage::Format_ARGB32_Premultiplied);
  content.fill(Qt::transparent);
  window->render(&content, QPoint(), QRegion(), QWidget::RenderFlags(QWidget::DrawChildren));
  const QBitmap drawn =
      QBitmap::fromImage(content.createAlphaMask(Qt::ThresholdAlphaDither | Qt::ThresholdDither));
  QRegion region(drawn);
  // An empty mask would mean no mask at all: the whole window, black.
  if (region.isEmpty()) region = QRegion(-1, -1, 1, 1);
  if (region != window->mask()) window->setMask(region);
}

void setClickThrough(QWidget* window, bool on) {
  Display* display = x11Display();
  if (!display) throw base::Error("ClickThrough", "click-through needs an X11 display");
  if (!window || !window->winId())
    throw base::Error("ClickThrough", "the window has no native window");
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
    throw base::Error("ClickThrough", "the X server has no XFixes extension");
  }
  int major = 0;
  int minor = 0;
  // Input shapes came with version 2.
  if (!XFixesQueryVersion(display, &major, &minor) || major < 2) {
    throw base::Error("ClickThrough", "the X server's XFixes is older than 2.0");
  }
  // Errors arrive asynchronously: sync while our handler is installed.
  XSync(display, False);
  lastXError = 0;
  auto* previous = XSetErrorHandler(recordXError);
  if (on) {
    XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window->winId(), ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
  } else {
    // No region: the input shape is the window's whole area again.
    XFixesSetWindowShapeRegion(display, window->winId(), ShapeInput, 0, 0, 0);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  if (lastXError) {
    throw base::Error("ClickThrough", "the X server refused the input shape (error " +
                                          std::to_string(lastXError) + ")");
  }
}

}  // namespace tomlet::shell
