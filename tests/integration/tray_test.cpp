// The tray menu as a desktop panel sees it: a stand-in status-notifier
// watcher makes Qt publish its item on the session bus, and the menu is read
// and clicked through the dbusmenu interface, as a panel would.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QProcess>
#include <map>
#include <nlohmann/json.hpp>

#include "shell/opener.h"
#include "shell/pet_panel.h"
#include "shell/window_ops.h"
#include "shell/windows.h"
#include "support/memory_store.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

using nlohmann::json;
using support::waitFor;
using support::waitUntil;

// The interpreter runs the dbusmock watcher, its setup and the panel script.
constexpr const char* kPython = "/usr/bin/python3";
// Qt publishes a tray item on the session bus only when this watcher name is owned there.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// What a panel does: find our item, read its menu, click an entry.
constexpr const char* kPanel = R"(
import dbus, json, sys
bus = dbus.SessionBus()
# Items announce their bus names to the watcher; those still on the bus are live.
watcher = dbus.Interface(bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher'),
                         'org.freedesktop.DBus.Mock')
announced = [str(call[1][0]) for call in watcher.GetMethodCalls('RegisterStatusNotifierItem')]
names = sorted(set(n for n in announced if bus.name_has_owner(n)))
if not names:
    print(json.dumps({'names': []})); sys.exit(0)
item = bus.get_object(names[0], '/StatusNotifierItem')
props = dbus.Interface(item, 'org.freedesktop.DBus.Properties')
path = props.Get('org.kde.StatusNotifierItem', 'Menu')
tooltip = props.Get('org.kde.StatusNotifierItem', 'ToolTip')
pixmaps = props.Get('org.kde.StatusNotifierItem', 'IconPixmap')
menu = dbus.Interface(bus.get_object(names[0], path), 'com.canonical.dbusmenu')
if len(sys.argv) > 1:
    menu.Event(int(sys.argv[1]), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
_, layout = menu.GetLayout(0, -1, [])
items = []
for child in layout[2]:
    props = child[1]
    items.append({'id': int(child[0]), 'label': str(props.get('label', '')),
                  'type': str(props.get('toggle-type', '')),
                  'state': int(props.get('toggle-state', -1)),
                  'separator': str(props.get('type', '')) == 'separator'})
# Pixels are ARGB32 in network order; the picture must be black on transparent.
pixels = [bytes(p[2]) for p in pixmaps]
black = all(px[i + 1] == px[i + 2] == px[i + 3] == 0 for px in pixels for i in range(0, len(px), 4))
alphas = set(px[i] for px in pixels for i in range(0, len(px), 4))
print(json.dumps({'names': [str(n) for n in names], 'items': items, 'tooltip': str(tooltip[2]),
                  'pictures': len(pixmaps), 'black': black,
                  'clear_and_solid': 0 in alphas and 255 in alphas}))
)";

using fakes::MemoryStore;

// Runs the panel script without blocking the loop the tray answers from.
json panel(std::optional<int> click = std::nullopt) {
  // The script runs as a child process while waitUntil keeps turning this thread's event loop,
  // which the tray needs to answer the script's bus calls; a blocking wait would leave those calls
  // unanswered.
  QProcess process;
  QStringList arguments{"-c", kPanel};
  if (click) arguments << QString::number(*click);
  process.start(kPython, arguments);
  waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
  const QByteArray out = process.readAllStandardOutput();
  // A failing script shows its error output; with no click given, it only reads.
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  // Parsing without exceptions gives a discarded value on bad output, turned into an empty object
  // so that size checks fail instead of throwing.
  json seen = json::parse(out.toStdString(), nullptr, false);
  return seen.is_discarded() ? json::object() : seen;
}

bool watcherRunning() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher);
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb" || !QDBusConnection::sessionBus().isConnected()) {
      GTEST_SKIP() << "needs an X11 display and a session bus (scripts/with-desktop)";
    }
    // dbusmock is given the watcher's bus name, object path and interface, so Qt takes it for a
    // real watcher.
    watcher_.start(kPython, {"-m", "dbusmock", kWatcher, "/StatusNotifierWatcher", kWatcher});
    ASSERT_TRUE(waitUntil(watcherRunning, 10000)) << "python3-dbusmock did not start";
    // The watcher's side of the protocol, as far as Qt asks for it.
    QProcess setup;
    // The register methods take a string and return nothing, so Qt's calls succeed and are
    // recorded where the panel script reads them with GetMethodCalls.
    setup.start(kPython, {"-c", R"(
import dbus
w = dbus.Interface(dbus.SessionBus().get_object('org.kde.StatusNotifierWatcher',
    '/StatusNotifierWatcher'), 'org.freedesktop.DBus.Mock')
w.AddMethod('org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierItem', 's', '', '')
w.AddMethod('org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierHost', 's', '', '')
w.AddProperty('org.kde.StatusNotifierWatcher', 'IsStatusNotifierHostRegistered', True)
w.AddProperty('org.kde.StatusNotifierWatcher', 'ProtocolVersion', dbus.Int32(0))
w.AddProperty('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems',
    dbus.Array([], signature='s'))
)"});
    ASSERT_TRUE(waitUntil([&] { return setup.state() == QProcess::NotRunning; }, 10000));
    ASSERT_EQ(setup.exitCode(), 0) << setup.readAllStandardError().toStdString();

    // Unlike the shell bridge tests, the pet window is not turned into a panel here.
    windows_ = std::make_unique<Windows>(buildContext().windows);
    BridgeDeps deps;
    deps.windows = windows_.get();
    deps.bus = &bus_;
    deps.opener = &opener_;
    deps.store = store_;
    deps.strings = &i18n::stringsFor(i18n::Language::en);
    // Every command is recorded by name; opens_at_login answers loginOn_, set_open_at_login stores
    // its "on" argument, and every other command resolves to null.
    deps.invoke = [this](std::string name, json arguments) {
      commands_.push_back(name);
      if (name == "opens_at_login") return base::Promise<json>::resolved(loginOn_);
      if (name == "set_open_at_login") {
        loginOn_ = arguments.at("on").get<bool>();
        return base::Promise<json>::resolved(nullptr);
      }
      return base::Promise<json>::resolved(nullptr);
    };
    pet_ = petShell(deps);
  }

  void TearDown() override {
    // The windows go first, so the tray item leaves the bus before the watcher is stopped.
    windows_.reset();
    if (watcher_.state() != QProcess::NotRunning) {
      watcher_.terminate();
      // The watcher is given up to five seconds to end.
      watcher_.waitForFinished(5000);
    }
  }

  // Clicks are recorded by name; snooze flips snoozed_, while quiet always reads true and its
  // toggle changes nothing.
  bridge::TrayActions actions() {
    bridge::TrayActions actions;
    actions.call = [this] { clicked_.push_back("call"); };
    actions.signOut = [this] { clicked_.push_back("signOut"); };
    actions.subscription = [this] { clicked_.push_back("subscription"); };
    actions.deleteAccount = [this] { clicked_.push_back("deleteAccount"); };
    actions.report = [this](const base::Error& error) { reported_.push_back(error.name()); };
    actions.rest.snoozed = [this] { return snoozed_; };
    actions.rest.quiet = [] { return true; };
    // The assignment answers the new value, which is what the tray shows as the tick.
    actions.rest.toggleSnooze = [this] { return snoozed_ = !snoozed_; };
    actions.rest.toggleQuiet = [] { return false; };
    actions.openAtLoginChanged = [this](bool on) { changes_.push_back(on); };
    return actions;
  }

  QProcess watcher_;
  EventBus bus_;
  Opener opener_{{}};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<Windows> windows_;
  PetShell pet_;
  // Open at login starts on, so the menu should show that entry ticked.
  bool loginOn_ = true;
  bool snoozed_ = false;
  std::vector<std::string> commands_;
  std::vector<std::string> clicked_;
  std::vector<std::string> reported_;
  std::vector<bool> changes_;
};

TEST_F(TrayTest, ThePanelSeesTheNineItemsWithTheirTicksAndClicksReachTheApp) {
  auto built = pet_.buildTrayMenu(actions());
  ASSERT_TRUE(waitFor(built));
  ASSERT_TRUE(built.ok()) << built.error().message();
  // Building the menu moves the old login item first and then asks whether the app opens at login.
  EXPECT_EQ(commands_, (std::vector<std::string>{"move_old_login_item", "opens_at_login"}));

  json seen;
  ASSERT_TRUE(
      waitUntil([&] { return (seen = panel()).value("items", json::array()).size() == 9; }, 15000))
      << seen.dump();
  const auto& menu = i18n::stringsFor(i18n::Language::en).menu;
  const std::vector<std::string> labels = {menu.call,        menu.subscription,  menu.signOut,
                                           menu.openAtLogin, menu.snooze,        menu.quiet,
                                           menu.language,    menu.deleteAccount, menu.quit};
  std::map<std::string, int> ids;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Items are compared by index, so the label list also fixes the menu's order.
    const json& item = seen["items"][i];
    // dbusmenu marks mnemonics with underscores; our labels have none.
    EXPECT_EQ(item["label"], labels[i]) << i;
    EXPECT_FALSE(item["separator"].get<bool>()) << i;
    ids[labels[i]] = item["id"].get<int>();
    const bool check =
        labels[i] == menu.openAtLogin || labels[i] == menu.snooze || labels[i] == menu.quiet;
    // Only the three toggles carry a checkmark; every other item has no toggle type.
    EXPECT_EQ(item["type"], check ? "checkmark" : "") << labels[i];
  }
  EXPECT_EQ(seen["items"][3]["state"], 1);  // open at login: on
  EXPECT_EQ(seen["items"][4]["state"], 0);  // not snoozed
  EXPECT_EQ(seen["items"][5]["state"], 1);  // quiet hours on
  EXPECT_EQ(seen["tooltip"], "Tomlet");
  EXPECT_GT(seen["pictures"], 0);
  EXPECT_TRUE(seen["black"]);
  EXPECT_TRUE(seen["clear_and_solid"]);

  // Clicks go by the ids the panel read from the layout.
  panel(ids[menu.call]);
  ASSERT_TRUE(waitUntil([&] { return clicked_ == std::vector<std::string>{"call"}; }));

  seen = panel(ids[menu.snooze]);
  // The snooze click flips snoozed_, and the panel is read again until the tick shows it.
  ASSERT_TRUE(waitUntil([&] { return panel()["items"][4]["state"] == 1; }));

  panel(ids[menu.openAtLogin]);
  // The click flips loginOn_ from true to false, reports false once and then shows the entry
  // unticked.
  ASSERT_TRUE(waitUntil([&] { return changes_ == std::vector<bool>{false}; }));
  EXPECT_TRUE(waitUntil([&] { return panel()["items"][3]["state"] == 0; }));
  EXPECT_TRUE(reported_.empty());

  // A reloaded page builds the menu again: still one icon.
  auto again = pet_.buildTrayMenu(actions());
  ASSERT_TRUE(waitFor(again));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(waitUntil(
      [&] {
        seen = panel();
        return seen["names"].size() == 1 && seen["items"].size() == 9;
      },
      10000))
      << seen.dump();
}

}  // namespace
}  // namespace tomlet::shell
