#include <QSocketNotifier>
#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/microtasks.h"
#include "shell/talk_key.h"

// Xlib after Qt: its macros (None, Bool, Status) would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tomlet::shell {

namespace {

base::Error unavailable(const std::string& why) { return base::Error("TalkKeyUnavailable", why); }

// The modifier bit that carries any of `keysyms` in the current keyboard
// map, or `fallback`.
unsigned modifierBit(Display* display, std::initializer_list<KeySym> keysyms, unsigned fallback) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return fallback;
  unsigned found = 0;
  for (int modifier = 0; modifier < 8 && !found; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
      if (!code) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      if (std::find(keysyms.begin(), keysyms.end(), sym) != keysyms.end()) {
        found = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

struct Combination {
  KeyCode keycode = 0;
  unsigned modifiers = 0;
};

Combination parseAccelerator(Display* display, std::string_view accelerator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : accelerator) {
    if (c == '+') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  if (parts.size() < 2)
    throw unavailable("the accelerator names no modifier: " + std::string(accelerator));

  Combination combination;
  const std::string key = parts.back();
  parts.pop_back();
  for (const std::string& name : parts) {
    if (name == "Control" || name == "Ctrl") {
      combination.modifiers |= ControlMask;
    } else if (name == "Shift") {
      combination.modifiers |= ShiftMask;
    } else if (name == "Alt" || name == "Option") {
      combination.modifiers |= modifierBit(display, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
    } else if (name == "Command" || name == "Cmd" || name == "Super" || name == "Meta") {
      // The key the desktop calls Super stands for the Mac's Command key.
      combination.modifiers |= modifierBit(display, {XK_Super_L, XK_Super_R}, Mod4Mask);
    } else {
      throw unavailable("unknown modifier '" + name + "' in " + std::string(accelerator));
    }
  }
  KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    sym = XStringToKeysym(lower.c_str());
  }
  if (sym == NoSymbol) throw unavailable("unknown key '" + key + "'");
  combination.keycode = XKeysymToKeycode(display, sym);
  if (!combination.keycode) throw unavailable("no key of the keyboard types '" + key + "'");
  return combination;
}

// The first X error of the requests made while it is installed.
int grabError = 0;
int recordGrabError(Display*, XErrorEvent* event) {
  if (!grabError) grabError = event->error_code;
  return 0;
}

}  // namespace

// A connection of our own: the grab and its events stay apart from Qt's.
struct TalkKey::X11 {
  Display* display = nullptr;
  QSocketNotifier* notifier = nullptr;
  Combination grabbed;
  std::vector<unsigned> variants;

  ~X11() {
    if (display) {
      ungrab();
      XCloseDisplay(display);
    }
  }

  void ungrab() {
    const Window root = DefaultRootWindow(display);
    for (unsigned variant : variants) {
      XUngrabKey(display, grabbed.keycode, grabbed.modifiers | variant, root);
    }
    variants.clear();
    XSync(display, False);
  }
};

TalkKey::TalkKey(QObject* parent) : QObject(parent) {}

TalkKey::~TalkKey() = default;

void TalkKey::registerKey(std::string_view accelerator, std::function<void()> press,
                          std::function<void()> release) {
  if (!x11_) {
    auto x11 = std::make_unique<X11>();
    x11->display = XOpenDisplay(nullptr);
    if (!x11->display) throw unavailable("cannot open the X display");
    // A held key then repeats its presses without releases in between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(x11->display, True, &supported);
    x11->notifier =
        new QSocketNotifier(ConnectionNumber(x11->display), QSocketNotifier::Read, this);
    connect(x11->notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
    x11_ = std::move(x11);
  }
  Display* display = x11_->display;
  const Combination wanted = parseAccelerator(display, accelerator);
  x11_->ungrab();

  // The grab must hold whatever Caps Lock and Num Lock are.
  const unsigned numLock = modifierBit(display, {XK_Num_Lock}, Mod2Mask);
  const std::vector<unsigned> variants = {0, LockMask, numLock, LockMask | numLock};
  const Window root = DefaultRootWindow(display);
  XSync(display, False);
  grabError = 0;
  auto* previous = XSetErrorHandler(recordGrabError);
  for (unsigned variant : variants) {
    XGrabKey(display, wanted.keycode, wanted.modifiers | variant, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  // A conflicting grab fails only when the server answers.
  XSync(display, False);
  XSetErrorHandler(previous);
  x11_->grabbed = wanted;
  x11_->variants = variants;
  if (grabError) {
    const int error = grabError;
    x11_->ungrab();
    if (error == BadAccess) {
      throw base::Error("TalkKeyTaken",
                        std::string(accelerator) + " is already taken by another program");
    }
    throw unavailable("the X server refused the grab of " + std::string(accelerator) + " (error " +
                      std::to_string(error) + ")");
  }
  press_ = base::inCurrentRealm(std::move(press));
  release_ = base::inCurrentRealm(std::move(release));
  // XSync may have read events already; they would not wake the notifier.
  readEvents();
}

void TalkKey::readEvents() {
  if (!x11_) return;
  Display* display = x11_->display;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // A release carries the modifiers' state of that moment, which may be
    // empty already: the key alone decides. Releases of the modifiers
    // themselves have other keycodes.
    if (event.type == KeyPress && event.xkey.keycode == x11_->grabbed.keycode) {
      if (press_) press_();
    } else if (event.type == KeyRelease && event.xkey.keycode == x11_->grabbed.keycode) {
      if (release_) release_();
    }
  }
}

}  // namespace tomlet::shell
