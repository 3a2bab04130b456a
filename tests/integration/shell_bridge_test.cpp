// The window capability sets against a real X server: geometry, click-through,
// the talk key, dialogs, the close of the main window and the events.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <map>
#include <nlohmann/json.hpp>

#include "shell/deep_links.h"
#include "shell/opener.h"
#include "shell/pet_panel.h"
#include "shell/window_ops.h"
#include "shell/windows.h"
#include "support/memory_store.h"
#include "support/qt_wait.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/x11_properties.h"

namespace tomlet::shell {
namespace {

using support::waitFor;
using support::waitUntil;

using fakes::MemoryStore;

// Qt's xcb platform plugin means the app talks to an X server; the fixtures, the Xlib calls and
// xdotool all need that.
bool onX11() { return QGuiApplication::platformName() == "xcb"; }

// Runs xdotool with `arguments`; answers whether it succeeded.
bool xdotool(const QStringList& arguments) { return QProcess::execute("xdotool", arguments) == 0; }

// Each test gets fresh windows and two shells built over the same bus, opener and window set.
class ShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test below runs without the windows built
    // here.
    if (!onX11()) GTEST_SKIP() << "needs an X11 display (scripts/with-desktop)";
    windows_ = std::make_unique<Windows>(buildContext().windows);
    // The pet window is turned into a panel before any shell is built over it, so both shells see
    // it in that form.
    convertToPetPanel(windows_->find("pet"));
    BridgeDeps deps;
    deps.windows = windows_.get();
    deps.bus = &bus_;
    deps.opener = &opener_;
    // A new empty MemoryStore per test keeps stored values from carrying over between tests.
    deps.store = std::make_shared<MemoryStore>();
    deps.strings = &i18n::stringsFor(i18n::Language::en);
    // The pet and main shells share bus_, so an event one of them announces reaches listeners
    // registered through the other.
    pet_ = petShell(deps);
    main_ = mainShell(deps);
  }

  // The window is looked up by label on every call; once destroyed, the lookup gives null.
  QWidget* petWindow() const { return windows_->find("pet"); }

  EventBus bus_;
  Opener opener_{{}};
  std::unique_ptr<Windows> windows_;
  PetShell pet_;
  MainShell main_;
};

// Sizes go in logical pixels but positions and the reported frame are in device pixels: at scale
// 2, resize({200, 150}) and moveTo(80, 120) give the frame {80, 120, 400, 300}.
TEST_F(ShellBridgeTest, GeometryIsInDevicePixelsAndMovesLand) {
  const double scale = petWindow()->devicePixelRatioF();
  ASSERT_TRUE(waitFor(pet_.resize({200, 150})));
  ASSERT_TRUE(waitFor(pet_.moveTo(40 * scale, 60 * scale)));
  ASSERT_TRUE(waitFor(pet_.showWindow({})));
  // The promise is kept in a variable so its value can be read after waitFor has settled it.
  auto place = pet_.place();
  ASSERT_TRUE(waitFor(place));
  EXPECT_EQ(place.value(), (bridge::WindowFrame{40 * scale, 60 * scale, 200 * scale, 150 * scale}));

  const QScreen* primary = QGuiApplication::primaryScreen();
  auto screen = pet_.screen();
  ASSERT_TRUE(waitFor(screen));
  ASSERT_TRUE(screen.value().has_value());
  // The screen size is reported as Qt's logical geometry times the device pixel ratio.
  EXPECT_EQ(screen.value()->width, primary->geometry().width() * scale);
  EXPECT_EQ(screen.value()->height, primary->geometry().height() * scale);
  EXPECT_EQ(screen.value()->scale, scale);
  // One screen: nothing elsewhere.
  EXPECT_TRUE(screen.value()->others.empty());

  auto area = pet_.primaryWorkArea();
  ASSERT_TRUE(waitFor(area));
  ASSERT_TRUE(area.value().has_value());
  const QRect available = primary->availableGeometry();
  // The work area keeps its origin unscaled while its width and height are scaled; at scale 1 both
  // ways give the same numbers.
  EXPECT_EQ(*area.value(),
            (bridge::WorkArea{available.x() * 1.0, available.y() * 1.0, available.width() * scale,
                              available.height() * scale, scale}));
}

TEST_F(ShellBridgeTest, ThePetMayNotTakeFocusAndTheMainWindowMay) {
  auto focused = pet_.showWindow({.focus = true});
  ASSERT_TRUE(waitFor(focused));
  // Asking the pet to take focus is refused by name, and the refusal also leaves the window hidden
  // rather than showing it unfocused.
  EXPECT_FALSE(focused.ok());
  EXPECT_EQ(focused.error().name(), "NotAllowed");
  EXPECT_FALSE(petWindow()->isVisible());
  auto shown = main_.showWindow({.focus = true});
  ASSERT_TRUE(waitFor(shown));
  EXPECT_TRUE(shown.ok());
  EXPECT_TRUE(windows_->find("main")->isVisible());
  // windowLabel answers at once, with no promise to wait for.
  EXPECT_EQ(pet_.windowLabel(), "pet");
  EXPECT_EQ(main_.windowLabel(), "main");
}

// The names in the window's _NET_WM_STATE, and its _NET_WM_DESKTOP.
std::pair<std::vector<std::string>, std::optional<unsigned long>> panelProperties(WId window) {
  // A separate Xlib connection reads the properties as the server holds them, apart from Qt's own
  // connection; it is closed before returning.
  Display* display = XOpenDisplay(nullptr);
  auto properties = std::pair(support::atomNames(display, window, "_NET_WM_STATE"),
                              support::cardinal(display, window, "_NET_WM_DESKTOP"));
  XCloseDisplay(display);
  return properties;
}

TEST_F(ShellBridgeTest, ThePanelNeverTakesFocusKeepsItsStatesAndIsFilledByItsContent) {
  // The learner is typing in another window.
  QLineEdit front;
  // Giving this line edit the focus first lets the test check that a click on the panel does not
  // take that focus away.
  front.setGeometry(600, 100, 300, 40);
  front.show();
  front.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &front; }));

  ASSERT_TRUE(waitFor(pet_.resize({260, 190})));
  ASSERT_TRUE(waitFor(pet_.moveTo(100, 100)));
  ASSERT_TRUE(waitFor(pet_.showWindow({})));
  ASSERT_TRUE(waitUntil([&] { return petWindow()->isVisible(); }));
  // The pause lets the window manager map the panel; at scale 1 the click at (200, 180) lands
  // inside its area, from (100, 100) to (360, 290).
  support::runFor(200);
  ASSERT_TRUE(xdotool({"mousemove", "200", "180", "click", "1"}));
  support::runFor(300);
  EXPECT_EQ(QApplication::focusWidget(), &front);
  EXPECT_NE(QGuiApplication::focusWindow(), petWindow()->windowHandle());

  // A hidden and shown again panel is still one.
  ASSERT_TRUE(waitFor(pet_.hideWindow()));
  // The state list is checked only after a hide and a show, because under EWMH a window manager
  // drops _NET_WM_STATE when a window is withdrawn, so the panel must set it again on each show.
  support::runFor(100);
  ASSERT_TRUE(waitFor(pet_.showWindow({})));
  support::runFor(200);
  const auto [states, desktop] = panelProperties(petWindow()->winId());
  for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                             "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), wanted), states.end()) << wanted;
  }
  // EWMH uses 0xFFFFFFFF in _NET_WM_DESKTOP for a window on all desktops, which goes with the
  // sticky state.
  EXPECT_EQ(desktop, 0xFFFFFFFFul);

  // The page's container follows every resize.
  ASSERT_TRUE(waitFor(pet_.resize({300, 240})));
  // The page's container is found by its object name among the pet window's children.
  const QWidget* app = petWindow()->findChild<QWidget*>(kAppContainerName);
  ASSERT_TRUE(app);
  // The container is resized through the layout, which happens later, so the size is polled
  // instead of read at once.
  ASSERT_TRUE(waitUntil([&] { return app->size() == QSize(300, 240); }));
  EXPECT_EQ(app->pos(), QPoint(0, 0));
}

// A round blob filling its widget, with transparent corners.
class Blob : public QWidget {
 protected:
  // Only the ellipse inside the rectangle is painted, so the widget's corners stay transparent and
  // shapeToContent should leave them out of the mask.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setBrush(Qt::black);
    painter.drawEllipse(rect());
  }
};

TEST_F(ShellBridgeTest, WithoutACompositorThePanelTakesTheShapeOfItsContent) {
  // The test desktop runs one; the app asks again at every show.
  EXPECT_TRUE(compositorRunning());

  Blob* blob = new Blob();
  blob->setFixedSize(80, 80);
  // The blob goes into the container's layout, so it is placed inside the pet window at its fixed
  // 80 by 80 size.
  petWindow()->findChild<QWidget*>(kAppContainerName)->layout()->addWidget(blob);
  ASSERT_TRUE(waitFor(pet_.resize({200, 150})));
  ASSERT_TRUE(waitFor(pet_.showWindow({})));
  ASSERT_TRUE(waitUntil([&] { return blob->isVisible(); }));
  // shapeToContent is called directly, so the mask is checked whether a compositor runs or not.
  shapeToContent(petWindow());
  const QPoint centre = blob->mapTo(petWindow(), blob->rect().center());
  // Point (2, 2) of the 80 by 80 blob is about 54 pixels from its centre, outside the 40-pixel
  // radius, so it is not painted.
  const QPoint corner = blob->mapTo(petWindow(), QPoint(2, 2));
  EXPECT_TRUE(petWindow()->mask().contains(centre));
  EXPECT_FALSE(petWindow()->mask().contains(corner));
  // Near the window's corner nothing is painted wherever the layout put the blob, since even at
  // the origin this would be the blob's clear corner.
  EXPECT_FALSE(petWindow()->mask().contains(QPoint(1, 1)));

  // Nothing drawn: nothing of the window shows, rather than all of it.
  blob->hide();
  shapeToContent(petWindow());
  EXPECT_FALSE(petWindow()->mask().isEmpty());
  // Qt treats an empty mask as no mask, under which the whole window shows, so "nothing" has to be
  // a non-empty region lying entirely outside the window.
  EXPECT_FALSE(petWindow()->mask().intersects(petWindow()->rect()));
}

// Counts the presses of the left button on a window.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  // Any button is counted; the tests only click button 1.
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST_F(ShellBridgeTest, ClickThroughLetsClicksReachTheWindowBelow) {
  PressCounter below;
  // The window below covers (100, 100) to (500, 500) on screen, so both clicks below fall on it as
  // well as on the pet window at (200, 200).
  below.setGeometry(100, 100, 400, 400);
  below.show();
  ASSERT_TRUE(waitUntil([&] { return below.isVisible(); }));
  PressCounter* onPet = new PressCounter();
  // The counter goes into the pet window's own layout, not into the page's container.
  petWindow()->layout()->addWidget(onPet);
  ASSERT_TRUE(waitFor(pet_.moveTo(200, 200)));
  ASSERT_TRUE(waitFor(pet_.showWindow({})));
  support::runFor(200);

  auto through = pet_.setClickThrough(true);
  ASSERT_TRUE(waitFor(through));
  ASSERT_TRUE(through.ok());
  // With click-through on, this press passes the pet window and reaches the counter below.
  ASSERT_TRUE(xdotool({"mousemove", "300", "330", "click", "1"}));
  ASSERT_TRUE(waitUntil([&] { return below.presses == 1; }));
  EXPECT_EQ(onPet->presses, 0);

  auto taken = pet_.setClickThrough(false);
  ASSERT_TRUE(waitFor(taken));
  ASSERT_TRUE(taken.ok());
  // The counter fills the lower half of the pet window.
  ASSERT_TRUE(xdotool({"mousemove", "300", "340", "click", "1"}));
  ASSERT_TRUE(waitUntil([&] { return onPet->presses == 1; }));
  // The window below still counts one: the second click was taken by the pet window.
  EXPECT_EQ(below.presses, 1);
}

TEST_F(ShellBridgeTest, ClickThroughOnAGoneWindowIsRefusedByName) {
  // The pet shell keeps its label after the window is gone, so the call reaches the window set and
  // is refused there by name.
  windows_->destroy("pet");
  auto through = pet_.setClickThrough(true);
  ASSERT_TRUE(waitFor(through));
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().name(), "ClickThroughRefused");
}

TEST_F(ShellBridgeTest, TheTalkKeyReportsEveryPressIncludingRepeatsAndEachRelease) {
  std::vector<char> seen;
  // The first callback runs on each press and the second on each release, so the order of 'p' and
  // 'r' in seen is the order of the events.
  auto registered = pet_.onTalkKey([&] { seen.push_back('p'); }, [&] { seen.push_back('r'); });
  ASSERT_TRUE(waitFor(registered));
  ASSERT_TRUE(registered.ok()) << registered.error().message();

  // keydown holds space together with Control, Alt and Super until the matching keyup.
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+super+space"}));
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
  // Held past the server's auto-repeat delay.
  support::runFor(1000);
  ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+super+space"}));
  ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back() == 'r'; }));
  // A short wait after the release catches late events, so a stray press or a second release would
  // show in the counts.
  support::runFor(100);
  EXPECT_GE(std::count(seen.begin(), seen.end(), 'p'), 2) << "no repeated presses";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'r'), 1);
  EXPECT_EQ(seen.back(), 'r');

  // Space alone, or with other modifiers, is not the talk key.
  seen.clear();
  // None of these carries Super, so none matches the talk key's exact set of modifiers.
  ASSERT_TRUE(xdotool({"key", "space", "ctrl+space", "ctrl+alt+space"}));
  support::runFor(200);
  EXPECT_TRUE(seen.empty());

  // With Num Lock on, the key still works.
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
  // X matches a grab against the exact modifier state, and Num Lock adds a modifier bit of its
  // own, so the key must be grabbed for that state too.
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+super+space"}));
  EXPECT_TRUE(waitUntil([&] { return seen == std::vector<char>{'p', 'r'}; }));
  // Num Lock is toggled back off so that later tests start without it.
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
}

TEST_F(ShellBridgeTest, ATalkKeyHeldByAnotherProgramIsARegistrationFailure) {
  // A second connection to the X server plays the other program: it grabs space with Control, Alt
  // and Super on the root window.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const KeyCode space = XKeysymToKeycode(other, XK_space);
  XGrabKey(other, space, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  // XSync makes sure the server has taken the grab before the app tries to register the same key.
  XSync(other, False);

  auto registered = pet_.onTalkKey([] {}, [] {});
  ASSERT_TRUE(waitFor(registered));
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().name(), "TalkKeyTaken");

  // Once the other program lets go, the key can be had.
  XCloseDisplay(other);
  // A failed registration does not block a later try: once the other connection's grab is gone,
  // the same call succeeds.
  auto again = pet_.onTalkKey([] {}, [] {});
  ASSERT_TRUE(waitFor(again));
  EXPECT_TRUE(again.ok());
}

// Polls the top-level widgets until a visible message box shows up; if waitUntil times out it
// answers null, and the callers assert on that.
QMessageBox* openBox() {
  QMessageBox* found = nullptr;
  waitUntil([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) found = box;
    }
    return found != nullptr;
  });
  return found;
}

// The label must match the button text exactly; null when no button has it.
QAbstractButton* buttonLabelled(QMessageBox* box, const std::string& label) {
  for (QAbstractButton* button : box->buttons()) {
    if (button->text().toStdString() == label) return button;
  }
  return nullptr;
}

TEST_F(ShellBridgeTest, ConfirmDeletionIsTrueOnlyForTheConfirmingButton) {
  const auto& deletion = i18n::stringsFor(i18n::Language::en).deletion;
  enum class Answer { confirm, cancel, escape };
  for (Answer answer : {Answer::confirm, Answer::cancel, Answer::escape}) {
    // Each round asks again, so each answer meets a fresh dialog and its own promise.
    auto confirmed = pet_.confirmDeletion("Delete everything?");
    QMessageBox* box = openBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowTitle().toStdString(), deletion.title);
    EXPECT_EQ(box->text(), "Delete everything?");
    ASSERT_EQ(box->buttons().size(), 2);
    QAbstractButton* confirm = buttonLabelled(box, deletion.confirm);
    QAbstractButton* cancel = buttonLabelled(box, deletion.cancel);
    ASSERT_TRUE(confirm && cancel);
    if (answer == Answer::confirm) confirm->click();
    if (answer == Answer::cancel) cancel->click();
    // reject is what pressing Escape does to a message box; it counts as not confirmed.
    if (answer == Answer::escape) box->reject();
    ASSERT_TRUE(waitFor(confirmed));
    // Only the confirming button gives true; cancelling and rejecting both give false.
    EXPECT_EQ(confirmed.value(), answer == Answer::confirm);
  }
}

TEST_F(ShellBridgeTest, SayNotDeletedIsAnErrorDialogWithOneButton) {
  auto said = pet_.sayNotDeleted("It went wrong.");
  QMessageBox* box = openBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->windowTitle().toStdString(),
            i18n::stringsFor(i18n::Language::en).deletion.notDeleted);
  ASSERT_EQ(box->buttons().size(), 1);
  // The promise stays open while the dialog is shown and settles only when its button is clicked.
  EXPECT_FALSE(said.settled());
  box->buttons().front()->click();
  ASSERT_TRUE(waitFor(said));
  EXPECT_TRUE(said.ok());
}

TEST_F(ShellBridgeTest, ClosingTheMainWindowDestroysThePetFirst) {
  bool allGone = false;
  QObject::connect(windows_.get(), &Windows::allGone, [&] { allGone = true; });
  // Closing the main window destroys the pet only if this is registered, which is why it comes
  // before the window is shown and closed.
  ASSERT_TRUE(waitFor(main_.destroyPetOnClose()));
  ASSERT_TRUE(waitFor(main_.showWindow({})));
  windows_->find("main")->close();
  // This is checked right after close, with no turn of the event loop, so the pet is destroyed
  // within the close itself; allGone may come later.
  EXPECT_FALSE(windows_->find("pet"));
  ASSERT_TRUE(waitUntil([&] { return allGone; }));
  EXPECT_TRUE(windows_->labels().isEmpty());
}

TEST_F(ShellBridgeTest, LoginItemTextRefusalsBecomeNamedErrorsAndErrorObjectsPassAsTheyAre) {
  // This shell gets its own deps with an invoke that rejects every command; store and strings are
  // left unset.
  BridgeDeps deps;
  deps.windows = windows_.get();
  deps.bus = &bus_;
  deps.opener = &opener_;
  deps.invoke = [](std::string name, nlohmann::json) {
    // A command refuses with its text; the shell's own failures are error objects.
    return base::Promise<nlohmann::json>::rejected(
        name == "set_open_at_login" ? base::Error::notAnObject("LoginItemAddUnknown")
                                    : base::Error("CommandAnswer", "unexpected answer"));
  };
  MainShell main = mainShell(deps);
  auto set = main.setOpenAtLogin(true);
  // moveOldLoginItem calls a command other than set_open_at_login, so it meets the error object.
  auto moved = main.moveOldLoginItem();
  ASSERT_TRUE(waitFor(set) && waitFor(moved));
  ASSERT_FALSE(set.ok() || moved.ok());
  // A text refusal from a command comes out as an error named by that text, while an error object
  // keeps its own name and message.
  EXPECT_EQ(set.error().name(), "LoginItemAddUnknown");
  EXPECT_EQ(moved.error().name(), "CommandAnswer");
  EXPECT_EQ(moved.error().message(), "unexpected answer");
}

TEST_F(ShellBridgeTest, EventsCarryTheirPayloadsInOrder) {
  // Links that arrive before anybody listens wait for the first listener.
  deliverLinks(bus_, {"tomlet://signed-in?code=1", "tomlet://signed-in?error=denied"});
  deliverLinks(bus_, {"tomlet://signed-in?code=2"});
  std::vector<std::string> links;
  ASSERT_TRUE(waitFor(main_.onOpenedLinks([&](const std::string& url) { links.push_back(url); })));

  std::vector<std::optional<bridge::Point>> points;
  ASSERT_TRUE(
      waitFor(pet_.onPointer([&](std::optional<bridge::Point> p) { points.push_back(p); })));
  std::vector<std::string> methods;
  ASSERT_TRUE(waitFor(pet_.onSignedInWith([&](const std::string& m) { methods.push_back(m); })));
  int signedIn = 0;
  ASSERT_TRUE(waitFor(pet_.listen("signed-in", [&] { ++signedIn; })));
  int pointerInMain = 0;
  ASSERT_TRUE(waitFor(main_.listen("pointer", [&] { ++pointerInMain; })));

  // The native side sends the pointer to the pet window only.
  bus_.announceTo("pet", "pointer", "[12.5,40]");
  bus_.announceTo("pet", "pointer", "null");
  bus_.announceTo("pet", "pointer", std::nullopt);
  // emitSignedInWith goes out through the main shell and reaches the pet shell's listener over the
  // shared bus.
  ASSERT_TRUE(waitFor(main_.emitSignedInWith("google")));
  ASSERT_TRUE(waitFor(main_.announce("signed-in")));

  // Only the last events are waited for; links and methods are checked right after, since they
  // arrived earlier.
  ASSERT_TRUE(waitUntil([&] { return signedIn == 1 && points.size() == 3; }));
  EXPECT_EQ(links, (std::vector<std::string>{"tomlet://signed-in?code=1",
                                             "tomlet://signed-in?error=denied",
                                             "tomlet://signed-in?code=2"}));
  EXPECT_EQ(points, (std::vector<std::optional<bridge::Point>>{bridge::Point{12.5, 40},
                                                               std::nullopt, std::nullopt}));
  EXPECT_EQ(methods, std::vector<std::string>{"google"});
  // The pointer was announced to the pet window only, so the main shell's listener of the same
  // event never ran.
  EXPECT_EQ(pointerInMain, 0);
}

}  // namespace
}  // namespace tomlet::shell
