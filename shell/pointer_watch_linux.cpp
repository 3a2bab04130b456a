#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <chrono>

#include "shell/event_loop.h"
#include "shell/pointer_watch.h"

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tomlet::shell {

namespace {

// Raw events are new in XInput 2.0; asking for 2.2 gets them delivered
// whatever grab is active.
constexpr int kXiMajor = 2;
constexpr int kXiMinor = 2;

std::int64_t monotonicNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The X server counts in device pixels; the page in points. Qt keeps each
// screen's top-left corner unscaled and scales from there.
bridge::PointerPoint pointsOf(double x, double y) {
  const QPointF device(x, y);
  QScreen* found = QGuiApplication::primaryScreen();
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRectF logical = screen->geometry();
    const QRectF inDevice(logical.topLeft(), logical.size() * screen->devicePixelRatio());
    if (inDevice.contains(device)) {
      found = screen;
      break;
    }
  }
  if (!found) return {x, y};
  const QPointF origin = found->geometry().topLeft();
  const QPointF points = origin + (device - origin) / found->devicePixelRatio();
  return {points.x(), points.y()};
}

}  // namespace

struct PointerWatcher::Running {
  Display* display = nullptr;
  int xiOpcode = 0;
  QPointer<QWidget> window;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<bridge::PointerPace> pace;
  QObject context;

  ~Running() {
    notifier.reset();
    pace.reset();
    // Closing the connection drops the event selection with it.
    if (display) XCloseDisplay(display);
  }

  // Reads the pointer afresh: the events only say that it moved.
  void handleMove(bool forced) {
    if (!window) return;
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int buttons = 0;
    // False when the pointer is on another X screen than ours.
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                       &winY, &buttons)) {
      return;
    }
    const QRect frame = window->geometry();
    pace->move(pointsOf(rootX, rootY),
               bridge::PointerFrame{static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                                    static_cast<double>(frame.width()),
                                    static_cast<double>(frame.height())},
               forced);
  }

  void readEvents() {
    bool moved = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.xcookie.type == GenericEvent && event.xcookie.extension == xiOpcode &&
          event.xcookie.evtype == XI_RawMotion) {
        moved = true;
      }
    }
    // One reading of the pointer serves every motion read at once.
    if (moved) handleMove(false);
    // The pointer query may have queued events without the socket showing
    // them: read them on the next turn of the loop.
    if (XQLength(display) > 0) {
      QMetaObject::invokeMethod(
          &context, [this] { readEvents(); }, Qt::QueuedConnection);
    }
  }
};

PointerWatcher::PointerWatcher(Ports ports) : ports_(std::move(ports)) {}

PointerWatcher::~PointerWatcher() = default;

bool PointerWatcher::watching() const { return running_ != nullptr; }

std::optional<std::string> PointerWatcher::watch(bool on) {
  if (!on) {
    stop();
    return std::nullopt;
  }
  if (running_) return std::nullopt;
  return start();
}

void PointerWatcher::stop() { running_.reset(); }

std::optional<std::string> PointerWatcher::start() {
  if (!QCoreApplication::instance() ||
      QThread::currentThread() != QCoreApplication::instance()->thread()) {
    return "watch_pointer ran off the main thread";
  }
  QWidget* window = ports_.petWindow ? ports_.petWindow() : nullptr;
  if (!window) return "no pet window";
  if (!window->internalWinId() || QGuiApplication::platformName() != QLatin1String("xcb")) {
    return "no X window for the pet";
  }

  auto running = std::make_unique<Running>();
  running->window = window;
  running->display = XOpenDisplay(nullptr);
  if (!running->display) return "X11 refused the watch of pointer moves: no display";
  int event = 0;
  int error = 0;
  int major = kXiMajor;
  int minor = kXiMinor;
  if (!XQueryExtension(running->display, "XInputExtension", &running->xiOpcode, &event, &error) ||
      XIQueryVersion(running->display, &major, &minor) != Success || major < kXiMajor) {
    return "X11 refused the watch of pointer moves: no XInput 2";
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(running->display, DefaultRootWindow(running->display), &mask, 1) != Success) {
    return "X11 refused the watch of pointer moves";
  }
  XSync(running->display, False);

  Running* raw = running.get();
  running->notifier =
      std::make_unique<QSocketNotifier>(ConnectionNumber(running->display), QSocketNotifier::Read);
  QObject::connect(running->notifier.get(), &QSocketNotifier::activated, &running->context,
                   [raw] { raw->readEvents(); });
  auto send = ports_.send;
  running->pace = std::make_unique<bridge::PointerPace>(bridge::PointerPace::Ports{
      qtLoopPorts().after, monotonicNs, [send](const bridge::PointerPayload& p) { send(p); }});
  running_ = std::move(running);
  running_->handleMove(true);
  return std::nullopt;
}

}  // namespace tomlet::shell
