/*
 * Builds the operation tables each web window uses to reach the desktop: the main window's and the
 * pet window's, both starting from the part they share. Each operation is a closure over the
 * dependencies that turns a Qt call, a native command through deps.invoke or an event bus call
 * into a promise. Widgets and the event bus are held through QPointer, so an operation run after
 * its window or bus is destroyed rejects instead of touching it. Sizes and positions cross the
 * bridge in device pixels and are converted per screen; dialogs are non-modal message boxes that
 * delete themselves when closed.
 */
#include "shell/window_ops.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "bridge/tray_menu.h"
#include "bridge/window_role.h"
#include "shell/deep_links.h"
#include "shell/opener.h"
#include "shell/pet_panel.h"
#include "shell/talk_key.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace tomlet::shell {

namespace {

using base::Error;
using base::Promise;
using nlohmann::json;

Error windowGone() { return Error("WindowGone", "the window no longer exists"); }

// Converts by pointer and length, so the label need not be zero-terminated.
QString qLabel(std::string_view label) { return QString::fromUtf8(label.data(), label.size()); }

// Qt places screens at their device-pixel origin and scales within each
// screen, so a point converts around the origin of the screen that holds it.
QPointF toDevice(const QScreen* screen, QPointF logical) {
  // Example: a screen at (1920,0) with ratio 2 maps logical (2020,100) to (2120,200).
  const QPointF origin = screen->geometry().topLeft();
  return origin + (logical - origin) * screen->devicePixelRatio();
}

// The corner goes through toDevice; the size is simply scaled by the same ratio.
bridge::Rect deviceFrame(const QScreen* screen, const QRect& logical) {
  const double scale = screen->devicePixelRatio();
  const QPointF topLeft = toDevice(screen, logical.topLeft());
  return {topLeft.x(), topLeft.y(), logical.width() * scale, logical.height() * scale};
}

// Tests each screen's device-pixel frame, left and top edges inclusive, right and bottom
// exclusive; a point on no screen falls back to the primary screen, which may be null when there
// are none.
const QScreen* screenAtDevice(QPointF device) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    const bridge::Rect frame = deviceFrame(screen, screen->geometry());
    if (device.x() >= frame.x && device.x() < frame.x + frame.width && device.y() >= frame.y &&
        device.y() < frame.y + frame.height) {
      return screen;
    }
  }
  return QGuiApplication::primaryScreen();
}

// Rejects with CommandsMissing when no command runner was given, so every command-backed operation
// fails the same way in such a shell.
Promise<json> invoke(const BridgeDeps& deps, const std::string& name,
                     json arguments = json::object()) {
  if (!deps.invoke) {
    return Promise<json>::rejected(Error("CommandsMissing", "no native commands in this shell"));
  }
  return deps.invoke(name, std::move(arguments));
}

// Turns a command's answer into the adapter's, keeping its rejection.
template <class T, class Convert>
Promise<T> answerOf(Promise<json> called, Convert convert) {
  Promise<T> answer;
  // A rejected command passes on unchanged; a successful answer is converted, and a JSON type
  // mismatch in convert becomes a CommandAnswer rejection instead of escaping the callback.
  called.onSettled([answer, convert](const Promise<json>& settled) {
    if (!settled.ok()) return answer.reject(settled.error());
    try {
      if constexpr (std::is_void_v<T>) {
        convert(settled.value());
        answer.resolve();
      } else {
        answer.resolve(convert(settled.value()));
      }
    } catch (const json::exception& error) {
      answer.reject(Error("CommandAnswer", std::string("unexpected answer: ") + error.what()));
    }
  });
  return answer;
}

// Every failure becomes the error named `name`.
Promise<void> renamed(Promise<void> called, std::string name) {
  Promise<void> answer;
  called.onSettled([answer, name](const Promise<void>& settled) {
    if (settled.ok()) return answer.resolve();
    (void)settled.error();
    answer.reject(base::namedError(name));
  });
  return answer;
}

// A command's text rejection becomes an error named by that text; a
// rejection that is already an error object passes unchanged.
Promise<void> namedByText(Promise<void> called) {
  Promise<void> answer;
  called.onSettled([answer](const Promise<void>& settled) {
    if (settled.ok()) return answer.resolve();
    const Error& error = settled.error();
    answer.reject(error.isObject() ? error : base::namedError(error.message()));
  });
  return answer;
}

// Rejects with WindowGone once the QPointer has cleared because the widget was destroyed; an Error
// thrown by run becomes a rejection, other exceptions are not caught here.
Promise<void> runOnWindow(const QPointer<QWidget>& window,
                          const std::function<void(QWidget*)>& run) {
  if (!window) return Promise<void>::rejected(windowGone());
  try {
    run(window);
  } catch (const Error& error) {
    return Promise<void>::rejected(error);
  }
  return Promise<void>::resolved();
}

// The widget is looked up once by label, so a window destroyed and later recreated under the same
// label is not reached by this bridge.
bridge::ShellBridge shared(const BridgeDeps& deps, std::string label) {
  QPointer<QWidget> window = deps.windows->find(qLabel(label));
  QPointer<EventBus> events(deps.bus);
  const Opener* opener = deps.opener;
  bridge::ShellBridge bridge;
  bridge.windowLabel = [label] { return label; };
  bridge.hideWindow = [window] { return runOnWindow(window, [](QWidget* w) { w->hide(); }); };

  // Each command-backed operation copies deps by value, so the closures stay usable after this
  // function returns.
  bridge.secondsSinceInput = [deps] {
    return answerOf<double>(invoke(deps, "seconds_since_input"),
                            [](const json& v) { return v.get<double>(); });
  };
  bridge.screenKeptAwake = [deps] {
    return answerOf<bool>(invoke(deps, "screen_kept_awake"),
                          [](const json& v) { return v.get<bool>(); });
  };
  bridge.microphoneInUse = [deps] {
    return answerOf<bool>(invoke(deps, "microphone_in_use"),
                          [](const json& v) { return v.get<bool>(); });
  };
  bridge.letCursorChange = [deps] {
    return answerOf<void>(invoke(deps, "let_cursor_change"), [](const json&) {});
  };
  bridge.opensAtLogin = [deps] {
    return answerOf<bool>(invoke(deps, "opens_at_login"),
                          [](const json& v) { return v.get<bool>(); });
  };
  // A failure is renamed by its text, so a command that rejects with a name string surfaces as
  // that named error.
  bridge.setOpenAtLogin = [deps](bool on) {
    return namedByText(
        answerOf<void>(invoke(deps, "set_open_at_login", {{"on", on}}), [](const json&) {}));
  };
  bridge.moveOldLoginItem = [deps] {
    return namedByText(answerOf<void>(invoke(deps, "move_old_login_item"), [](const json&) {}));
  };
  // Copies the setOpenAtLogin closure made just above, so openAtLogin() is set_open_at_login with
  // on=true and keeps its error naming.
  bridge.openAtLogin = [set = bridge.setOpenAtLogin] { return set(true); };

  // The opener pointer is called without a check, so it must outlive every bridge made here.
  bridge.openInBrowser = [opener](std::string url) { return opener->open(url); };
  // Listeners are registered under this window's label; both helpers reject with EventsGone once
  // the bus object is destroyed.
  auto listen = [events, label](const std::string& name, EventBus::Listener listener) {
    if (!events) return Promise<void>::rejected(Error("EventsGone", "the event bus is gone"));
    events->listen(name, std::move(listener), label);
    return Promise<void>::resolved();
  };
  auto announce = [events](const std::string& name, std::optional<std::string> payload) {
    if (!events) return Promise<void>::rejected(Error("EventsGone", "the event bus is gone"));
    events->announce(name, std::move(payload));
    return Promise<void>::resolved();
  };
  // One opened-links event may carry several links; the action runs once per link linksOfPayload
  // returns.
  bridge.onOpenedLinks = [listen](std::function<void(const std::string&)> action) {
    return listen(std::string(bridge::kNewUrlEvent), [action](const auto& payload) {
      for (const std::string& url : linksOfPayload(payload)) action(url);
    });
  };
  bridge.announce = [announce](std::string name) { return announce(name, std::nullopt); };
  bridge.listen = [listen](std::string name, bridge::Action action) {
    return listen(name, [action](const auto&) { action(); });
  };
  bridge.emitSignedInWith = [announce](std::string method) {
    return announce(std::string(bridge::kSignedInWith), method);
  };
  // A sign-in event without payload reaches the action as an empty string.
  bridge.onSignedInWith = [listen](std::function<void(const std::string&)> action) {
    return listen(std::string(bridge::kSignedInWith),
                  [action](const auto& payload) { action(payload.value_or("")); });
  };
  return bridge;
}

// Parses without exceptions: bad JSON becomes a discarded value, which is not an array. "[10,
// 20.5]" gives (10, 20.5); "[1]", a non-number element or no payload give nullopt.
std::optional<bridge::Point> pointOfPayload(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  const auto point = json::parse(*payload, nullptr, false);
  if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
    return std::nullopt;
  }
  return bridge::Point{point[0].get<double>(), point[1].get<double>()};
}

// One per window for the life of the process: a reloaded page reuses it.
template <class T>
T* ownedBy(QWidget* window) {
  // Only direct children count; a new T gets the window as Qt parent, so it lives as long as the
  // window and a second call finds it.
  if (T* existing = window->findChild<T*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
  return new T(window);
}

// info ends at the Information fallback after the switch.
QMessageBox::Icon iconOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning:
      return QMessageBox::Warning;
    case DialogKind::error:
      return QMessageBox::Critical;
    case DialogKind::info:
      break;
  }
  return QMessageBox::Information;
}

// WA_DeleteOnClose makes the box delete itself once closed, and non-modal keeps other windows
// usable while it is open.
QMessageBox* openDialog(DialogKind kind, const std::string& title, const std::string& text) {
  auto* box =
      new QMessageBox(iconOf(kind), QString::fromStdString(title), QString::fromStdString(text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  return box;
}

}  // namespace

Promise<std::string> askDialog(DialogKind kind, std::string title, std::string text,
                               std::string acceptLabel, std::string refuseLabel) {
  Promise<std::string> answer;
  QMessageBox* box = openDialog(kind, title, text);
  auto* accept = box->addButton(QString::fromStdString(acceptLabel), QMessageBox::AcceptRole);
  auto* refuse = box->addButton(QString::fromStdString(refuseLabel), QMessageBox::RejectRole);
  // Refuse is both default and escape button, so Enter or Escape without a choice gives the refuse
  // label.
  box->setDefaultButton(refuse);
  box->setEscapeButton(refuse);
  // The box is the connection's context, so the slot cannot run after the box is deleted; the
  // answer is the label text, and any close that did not press accept reads as refuse.
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, accept, answer, acceptLabel, refuseLabel] {
                     answer.resolve(box->clickedButton() == accept ? acceptLabel : refuseLabel);
                   });
  // open() shows the box without blocking; the promise settles when it finishes.
  box->open();
  return answer;
}

Promise<void> tellDialog(DialogKind kind, std::string title, std::string text) {
  Promise<void> done;
  QMessageBox* box = openDialog(kind, title, text);
  box->setStandardButtons(QMessageBox::Ok);
  // Resolves on close however the box was dismissed.
  QObject::connect(box, &QMessageBox::finished, box, [done] { done.resolve(); });
  box->open();
  return done;
}

MainShell mainShell(BridgeDeps deps) {
  const std::string label(bridge::kMainLabel);
  MainShell shell;
  // Copies the shared operations into the MainShell's ShellBridge part; the assignments after this
  // override or extend them.
  static_cast<bridge::ShellBridge&>(shell) = shared(deps, label);
  QPointer<QWidget> window = deps.windows->find(qLabel(label));
  Windows* all = deps.windows;
  // With focus the window is raised and activated after showing; without it the window is only
  // shown.
  shell.showWindow = [window](bridge::ShowOptions options) {
    return runOnWindow(window, [options](QWidget* w) {
      w->show();
      if (options.focus) {
        w->raise();
        w->activateWindow();
      }
    });
  };
  // Registers a close handler on the main window; the pet is destroyed only if its label is still
  // among the windows, so a pet already gone is skipped.
  shell.destroyPetOnClose = [all, label] {
    const QString pet = qLabel(bridge::kPetLabel);
    all->onCloseRequested(qLabel(label), [all, pet] {
      if (all->labels().contains(pet)) all->destroy(pet);
    });
    return Promise<void>::resolved();
  };
  // Rejects when the shell was built without a reload function.
  shell.reloadPage = [reload = deps.reload] {
    if (!reload)
      return Promise<void>::rejected(Error("ReloadUnavailable", "this window cannot reload"));
    reload();
    return Promise<void>::resolved();
  };
  return shell;
}

PetShell petShell(BridgeDeps deps) {
  const std::string label(bridge::kPetLabel);
  PetShell shell;
  static_cast<bridge::ShellBridge&>(shell) = shared(deps, label);
  QPointer<QWidget> window = deps.windows->find(qLabel(label));
  QPointer<EventBus> events(deps.bus);

  // The pet window may be shown but never focused; a focus request rejects before the window is
  // even checked.
  shell.showWindow = [window](bridge::ShowOptions options) {
    if (options.focus) {
      return Promise<void>::rejected(Error("NotAllowed", "the pet window may not take focus"));
    }
    return runOnWindow(window, [](QWidget* w) { w->show(); });
  };
  // Sizes arrive as doubles and are rounded: 120.5 by 80.4 gives a fixed 121 by 80.
  shell.resize = [window](bridge::Size size) {
    return runOnWindow(window, [size](QWidget* w) {
      // The pet window is not resizable by the learner: its size is fixed at
      // each step. Its content follows through the layout.
      w->setFixedSize(qRound(size.width), qRound(size.height));
    });
  };
  // Reports the frame, decorations included, in device pixels around the window's current screen,
  // as deviceFrame does.
  shell.place = [window]() -> Promise<bridge::WindowFrame> {
    if (!window) return Promise<bridge::WindowFrame>::rejected(windowGone());
    const QRect frame = window->frameGeometry();
    const QScreen* screen = window->screen();
    const double scale = screen->devicePixelRatio();
    const QPointF topLeft = toDevice(screen, frame.topLeft());
    return Promise<bridge::WindowFrame>::resolved(
        {topLeft.x(), topLeft.y(), frame.width() * scale, frame.height() * scale});
  };
  // Resolves nullopt when Qt reports no screens; others lists each screen whose device-pixel
  // corner differs from the current one, so the current screen itself is left out.
  shell.screen = [window]() -> Promise<std::optional<bridge::ScreenInfo>> {
    using Answer = Promise<std::optional<bridge::ScreenInfo>>;
    if (!window) return Answer::rejected(windowGone());
    if (QGuiApplication::screens().isEmpty()) return Answer::resolved(std::nullopt);
    const QScreen* current = window->screen();
    const bridge::Rect frame = deviceFrame(current, current->geometry());
    bridge::ScreenInfo info{
        frame.x, frame.y, frame.width, frame.height, current->devicePixelRatio(), {}};
    for (const QScreen* other : QGuiApplication::screens()) {
      const bridge::Rect otherFrame = deviceFrame(other, other->geometry());
      // A mirrored screen shares the corner: it is not another place.
      if (otherFrame.x != frame.x || otherFrame.y != frame.y) info.others.push_back(otherFrame);
    }
    return Answer::resolved(info);
  };
  // The primary screen's available area, which Qt gives without panels and docks, in device
  // pixels; nullopt without a primary screen.
  shell.primaryWorkArea = []() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return Promise<std::optional<bridge::WorkArea>>::resolved(std::nullopt);
    const bridge::Rect area = deviceFrame(primary, primary->availableGeometry());
    return Promise<std::optional<bridge::WorkArea>>::resolved(
        bridge::WorkArea{area.x, area.y, area.width, area.height, primary->devicePixelRatio()});
  };
  // Inverse of toDevice around the screen holding the point: device (2120,200) on a ratio-2 screen
  // at (1920,0) gives logical (2020,100); with no screen at all the value is used unscaled.
  shell.moveTo = [window](double x, double y) {
    return runOnWindow(window, [x, y](QWidget* w) {
      const QPointF device(x, y);
      const QScreen* screen = screenAtDevice(device);
      QPointF logical = device;
      if (screen) {
        const QPointF origin = screen->geometry().topLeft();
        logical = origin + (device - origin) / screen->devicePixelRatio();
      }
      w->move(logical.toPoint());
    });
  };
  // Any failure, a gone window included, is reported as kClickThroughRefused.
  shell.setClickThrough = [window](bool on) {
    return renamed(runOnWindow(window, [on](QWidget* w) { setClickThrough(w, on); }),
                   std::string(bridge::kClickThroughRefused));
  };
  // Whether the command is missing, rejected or answered oddly, the error is kPointerWatch.
  shell.watchPointer = [deps](bool on) {
    return renamed(answerOf<void>(invoke(deps, "watch_pointer", {{"on", on}}), [](const json&) {}),
                   std::string(bridge::kPointerWatch));
  };
  // Malformed or missing payloads reach the action as nullopt rather than being dropped.
  shell.onPointer = [events, label](std::function<void(std::optional<bridge::Point>)> action) {
    if (!events) return Promise<void>::rejected(Error("EventsGone", "the event bus is gone"));
    events->listen(
        std::string(bridge::kPointerEvent),
        [action](const auto& payload) { action(pointOfPayload(payload)); }, label);
    return Promise<void>::resolved();
  };
  shell.startDragging = [window] {
    return runOnWindow(window, [](QWidget* w) {
      // A window without a native handle, or a window system that declines startSystemMove,
      // rejects with DragRefused.
      if (!w->windowHandle() || !w->windowHandle()->startSystemMove()) {
        throw Error("DragRefused", "the window system did not start the move");
      }
    });
  };
  shell.onTalkKey = [window](bridge::Action press, bridge::Action release) {
    return runOnWindow(window, [press, release](QWidget* w) {
      // The TalkKey is reused across reloads through ownedBy, so a repeated registration goes to
      // the same object.
      ownedBy<TalkKey>(w)->registerKey(bridge::kTalkKeyAccelerator, press, release);
    });
  };
  const i18n::Strings* strings = deps.strings;
  // Resolves true only when the confirm button is pressed; refusing, Escape or closing resolves
  // false, and a failed dialog passes its error on.
  shell.confirmDeletion = [strings](std::string message) {
    const std::string confirm = strings->deletion.confirm;
    Promise<bool> confirmed;
    askDialog(DialogKind::warning, strings->deletion.title, message, confirm,
              strings->deletion.cancel)
        .onSettled([confirmed, confirm](const Promise<std::string>& pressed) {
          if (!pressed.ok()) return confirmed.reject(pressed.error());
          confirmed.resolve(pressed.value() == confirm);
        });
    return confirmed;
  };
  shell.sayNotDeleted = [strings](std::string message) {
    return tellDialog(DialogKind::error, strings->deletion.notDeleted, message);
  };
  // Rejects when no restart was given; otherwise the restart's own promise is returned.
  shell.restart = [restart = deps.restart] {
    if (!restart)
      return Promise<void>::rejected(Error("RestartUnavailable", "this shell cannot restart"));
    return restart();
  };
  // Checks through whatever checkForUpdate was handed in; without one it rejects with
  // UpdaterMissing.
  shell.checkForUpdate = [check = deps.checkForUpdate] {
    if (!check) {
      return Promise<std::optional<bridge::UpdateOffer>>::rejected(
          Error("UpdaterMissing", "this shell has no updater"));
    }
    return check();
  };
  // The tray reuses the login and restart operations made above, copied now, so later changes to
  // shell's fields do not reach the tray.
  bridge::TrayMenuPorts trayPorts;
  trayPorts.opensAtLogin = shell.opensAtLogin;
  trayPorts.setOpenAtLogin = shell.setOpenAtLogin;
  trayPorts.moveOldLoginItem = shell.moveOldLoginItem;
  trayPorts.restart = shell.restart;
  trayPorts.storage = deps.store;
  trayPorts.language = deps.language;
  trayPorts.strings = deps.strings;
  // mutable because each call stores the window's tray facility into this closure's copy of the
  // ports before building the menu; the Tray itself is made once per window.
  shell.buildTrayMenu = [window, trayPorts](bridge::TrayActions actions) mutable {
    if (!window) return Promise<bridge::TrayHandle>::rejected(windowGone());
    trayPorts.tray = ownedBy<Tray>(window)->facility();
    return bridge::buildTrayMenu(trayPorts, std::move(actions));
  };
  return shell;
}

}  // namespace tomlet::shell
