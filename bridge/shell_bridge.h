// What the window roots may ask of the shell: one adapter per facility, with
// the shapes the logic modules take as ports. Each window gets only its own
// capability set (`PetBridge` or `MainBridge`); both hold the shared part
// (`ShellBridge`). Geometry is in device pixels, with the scale alongside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/promise.h"

namespace tomlet::bridge {

// The global talk key, in the shortcut facility's own notation.
inline constexpr std::string_view kTalkKeyAccelerator = "Control+Alt+Command+Space";
inline constexpr std::string_view kTrayIconId = "tomlet";
inline constexpr std::string_view kTrayTooltip = "Tomlet";
inline constexpr int kTrayIconSizePx = 72;

// Event names between the windows.
inline constexpr std::string_view kSignedIn = "signed-in";
inline constexpr std::string_view kSignInNeeded = "sign-in-needed";
inline constexpr std::string_view kSignedInWith = "signed-in-with";
inline constexpr std::string_view kSigningInAgain = "signing-in-again";
inline constexpr std::string_view kSignedOut = "signed-out";
inline constexpr std::string_view kSubscriptionNeeded = "subscription-needed";
inline constexpr std::string_view kTalkKeyDown = "talk-key-down";
inline constexpr std::string_view kTalkKeyUp = "talk-key-up";
inline constexpr std::string_view kPointerEvent = "pointer";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Error names the adapters turn failures into.
inline constexpr std::string_view kClickThroughRefused = "ClickThroughRefused";
inline constexpr std::string_view kPointerWatch = "PointerWatch";

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The window's outer frame: top-left corner on the desktop and outer size.
struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// The screen the window is on, and the frames of the screens whose top-left
// corner differs from this one's (a mirrored screen is not another place).
struct ScreenInfo {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  std::vector<Rect> others;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

// The primary screen's work area (without panels and docks).
struct WorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

// A pointer position over the pet window, in points from its top-left.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct ShowOptions {
  bool focus = false;
};

struct Size {
  double width = 0;  // points
  double height = 0;
};

// An update the feed announced; `install` downloads, verifies and installs it.
struct UpdateOffer {
  std::string version;
  std::function<base::Promise<void>()> install;
};

// The rest schedule as the tray sees it: the current ticks and the toggles,
// which answer the new state.
struct TrayRest {
  std::function<bool()> snoozed;
  std::function<bool()> quiet;
  std::function<bool()> toggleSnooze;
  std::function<bool()> toggleQuiet;
};

struct TrayActions {
  std::function<void()> call;
  std::function<void()> signOut;
  std::function<void()> subscription;
  std::function<void()> deleteAccount;
  // Receives every failure of the tray's own work.
  std::function<void(const base::Error&)> report;
  TrayRest rest;
  // Open at login really changed to the value given.
  std::function<void(bool on)> openAtLoginChanged;
};

struct TrayHandle {
  std::function<base::Promise<void>()> untickSnooze;
};

using Action = std::function<void()>;

// What both windows may do.
struct ShellBridge {
  std::function<std::string()> windowLabel;
  std::function<base::Promise<void>()> hideWindow;

  // Native commands; failures arrive as the command's error text, except
  // where said.
  std::function<base::Promise<double>()> secondsSinceInput;
  std::function<base::Promise<bool>()> screenKeptAwake;
  std::function<base::Promise<bool>()> microphoneInUse;
  std::function<base::Promise<void>()> letCursorChange;
  std::function<base::Promise<bool>()> opensAtLogin;
  // A failure text becomes an error named by that text.
  std::function<base::Promise<void>(bool on)> setOpenAtLogin;
  std::function<base::Promise<void>()> moveOldLoginItem;
  std::function<base::Promise<void>()> openAtLogin;

  std::function<base::Promise<void>(std::string url)> openInBrowser;
  // Each URL of every `tomlet://` link batch, one call per URL, in order.
  std::function<base::Promise<void>(std::function<void(const std::string& url)>)> onOpenedLinks;
  // Events without payload, to every window.
  std::function<base::Promise<void>(std::string name)> announce;
  std::function<base::Promise<void>(std::string name, Action)> listen;
  std::function<base::Promise<void>(std::string method)> emitSignedInWith;
  std::function<base::Promise<void>(std::function<void(const std::string& method)>)> onSignedInWith;
};

struct MainBridge : ShellBridge {
  // Shows the window; with `focus`, also raises it and gives it the keyboard.
  std::function<base::Promise<void>(ShowOptions)> showWindow;
  // From now on, closing this window destroys the pet window first.
  std::function<base::Promise<void>()> destroyPetOnClose;
  // Drops everything of this page and starts it again as at launch, once the
  // caller has returned.
  std::function<base::Promise<void>()> reloadPage;
};

struct PetBridge : ShellBridge {
  // Shows the window; the pet may not take focus, so `focus` is refused.
  std::function<base::Promise<void>(ShowOptions)> showWindow;
  std::function<base::Promise<void>(Size)> resize;
  std::function<base::Promise<WindowFrame>()> place;
  std::function<base::Promise<std::optional<ScreenInfo>>()> screen;
  std::function<base::Promise<std::optional<WorkArea>>()> primaryWorkArea;
  std::function<base::Promise<void>(double x, double y)> moveTo;
  // Any failure is an error named ClickThroughRefused.
  std::function<base::Promise<void>(bool on)> setClickThrough;
  // Any failure is an error named PointerWatch.
  std::function<base::Promise<void>(bool on)> watchPointer;
  std::function<base::Promise<void>(std::function<void(std::optional<Point>)>)> onPointer;
  // Moves the window with the pointer while the button is held.
  std::function<base::Promise<void>()> startDragging;
  // Press runs on every press of the talk key (auto-repeat too), release on
  // every release. A key taken by another program rejects.
  std::function<base::Promise<void>(Action press, Action release)> onTalkKey;
  std::function<base::Promise<bool>(std::string message)> confirmDeletion;
  std::function<base::Promise<void>(std::string message)> sayNotDeleted;
  std::function<base::Promise<void>()> restart;
  std::function<base::Promise<std::optional<UpdateOffer>>()> checkForUpdate;
  std::function<base::Promise<TrayHandle>(TrayActions)> buildTrayMenu;
};

}  // namespace tomlet::bridge
