// The tray menu's order of building, its initial ticks, and the rule that the
// open-at-login tick always shows the status read back from the system.
#include "bridge/tray_menu.h"

#include <gtest/gtest.h>

#include <map>

#include "base/virtual_loop.h"
#include "support/memory_store.h"

namespace tomlet::bridge {
namespace {

using base::Error;
using base::Promise;

using fakes::MemoryStore;

// A fake system and tray that record what the menu asks of them.
struct Fixture {
  base::VirtualLoop loop;
  std::vector<std::string> calls;
  std::vector<TrayItem> items;
  std::map<int, bool> ticks;
  // The system's open-at-login state: opensAtLogin reads it, and setOpenAtLogin writes it unless
  // loginNeedsApproval is set.
  bool loginStatus = false;
  bool loginReadFails = false;
  bool loginSetFails = false;
  bool loginNeedsApproval = false;  // the set answers but nothing changes
  bool removeFails = false;
  bool migrationFails = false;
  bool restartFails = false;
  bool snoozed = false;
  bool quiet = true;
  std::vector<std::string> reported;
  std::vector<bool> changes;
  // Receives the stored language when the language item is clicked.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

  TrayMenuPorts ports() {
    TrayMenuPorts ports;
    // Each port logs its call, so the order of the build steps can be checked.
    ports.tray.removeIcon = [this](std::string id) {
      calls.push_back("remove " + id);
      return removeFails ? Promise<void>::rejected(Error("TrayGone", "no"))
                         : Promise<void>::resolved();
    };
    // Ticks start from each item's checked flag and afterwards change only through setChecked, so
    // tests see what the menu set.
    ports.tray.createIcon = [this](std::string id, std::string tooltip, std::vector<TrayItem> all) {
      calls.push_back("create " + id + " " + tooltip);
      items = std::move(all);
      for (int i = 0; i < static_cast<int>(items.size()); ++i) ticks[i] = items[i].checked;
      return Promise<void>::resolved();
    };
    ports.tray.setChecked = [this](std::string, int index, bool checked) {
      ticks[index] = checked;
      return Promise<void>::resolved();
    };
    ports.opensAtLogin = [this] {
      calls.push_back("opensAtLogin");
      if (loginReadFails) return Promise<bool>::rejected(Error("LoginItemRead", "cannot read"));
      return Promise<bool>::resolved(loginStatus);
    };
    ports.setOpenAtLogin = [this](bool on) {
      calls.push_back(on ? "setOpenAtLogin on" : "setOpenAtLogin off");
      if (loginSetFails) return Promise<void>::rejected(base::namedError("LoginItemAdd"));
      if (!loginNeedsApproval) loginStatus = on;
      return Promise<void>::resolved();
    };
    ports.moveOldLoginItem = [this] {
      calls.push_back("moveOldLoginItem");
      return migrationFails ? Promise<void>::rejected(base::namedError("LoginItemNoHome"))
                            : Promise<void>::resolved();
    };
    ports.restart = [this] {
      calls.push_back("restart");
      return restartFails ? Promise<void>::rejected(Error("RestartFailed", "no"))
                          : Promise<void>::resolved();
    };
    ports.storage = store;
    ports.language = i18n::Language::en;
    ports.strings = &i18n::stringsFor(i18n::Language::en);
    return ports;
  }

  TrayActions actions() {
    TrayActions actions;
    actions.call = [this] { calls.push_back("call"); };
    actions.signOut = [this] { calls.push_back("signOut"); };
    actions.subscription = [this] { calls.push_back("subscription"); };
    actions.deleteAccount = [this] { calls.push_back("deleteAccount"); };
    // Only the error name is kept, so reports compare as a list of names.
    actions.report = [this](const Error& error) { reported.push_back(error.name()); };
    actions.rest.snoozed = [this] { return snoozed; };
    actions.rest.quiet = [this] { return quiet; };
    // Flips the snooze state and returns the new value, which the menu uses as the tick.
    actions.rest.toggleSnooze = [this] { return snoozed = !snoozed; };
    // Always throws, to show that a failing toggle is reported and leaves its tick alone.
    actions.rest.toggleQuiet = [this]() -> bool { throw Error("RestBroken", "no"); };
    actions.openAtLoginChanged = [this](bool on) { changes.push_back(on); };
    return actions;
  }

  // Settles before checking, so asynchronous build steps have run. A failed build returns an empty
  // handle so the test can go on.
  TrayHandle build() {
    auto built = buildTrayMenu(ports(), actions());
    loop.settle();
    EXPECT_TRUE(built.ok());
    return built.ok() ? built.value() : TrayHandle{};
  }

  // at() throws for an index past the menu, so a bad index fails the test; settle then runs the
  // handler's continuations.
  void click(int index) {
    items.at(index).clicked();
    loop.settle();
  }
};

// The old icon is removed first, and its failure is neither reported nor fatal. Migration, the
// login read and icon creation follow in that order. Ticks come from loginStatus, snoozed and
// quiet.
TEST(TrayMenuTest, BuildsTheNineItemsInOrderAfterRemovingTheOldIconAndMigrating) {
  Fixture f;
  f.loginStatus = true;
  f.removeFails = true;  // ignored
  f.build();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"remove tomlet", "moveOldLoginItem", "opensAtLogin",
                                               "create tomlet Tomlet"}));
  const auto& menu = i18n::stringsFor(i18n::Language::en).menu;
  std::vector<std::string> labels;
  for (const auto& item : f.items) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{menu.call, menu.subscription, menu.signOut,
                                              menu.openAtLogin, menu.snooze, menu.quiet,
                                              menu.language, menu.deleteAccount, menu.quit}));
  using Kind = TrayItem::Kind;
  std::vector<Kind> kinds;
  for (const auto& item : f.items) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::item, Kind::item, Kind::item, Kind::check, Kind::check,
                                      Kind::check, Kind::item, Kind::item, Kind::quit}));
  EXPECT_TRUE(f.items[kOpenAtLoginItem].checked);
  EXPECT_FALSE(f.items[kSnoozeItem].checked);
  EXPECT_TRUE(f.items[kQuietItem].checked);
  EXPECT_TRUE(f.reported.empty());

  f.calls.clear();
  // Plain items only call their action, in the order clicked.
  for (int index : {kCallItem, kSubscriptionItem, kSignOutItem, kDeleteAccountItem}) f.click(index);
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"call", "subscription", "signOut", "deleteAccount"}));
}

// Failures are reported in the order they happen, migration before the read. An unreadable status
// leaves the tick off.
TEST(TrayMenuTest, UnreadableLoginStatusAndFailedMigrationAreReportedAndTheBuildGoesOn) {
  Fixture f;
  f.loginReadFails = true;
  f.migrationFails = true;
  f.build();
  EXPECT_FALSE(f.items.at(kOpenAtLoginItem).checked);
  EXPECT_EQ(f.reported, (std::vector<std::string>{"LoginItemNoHome", "LoginItemRead"}));
}

TEST(TrayMenuTest, TheOpenAtLoginTickShowsTheStatusReadBack) {
  struct Case {
    const char* what;
    bool before;
    bool needsApproval;
    bool setFails;
    bool tick;
    std::vector<bool> changes;
    std::vector<std::string> reported;
  };
  // After a click the tick shows the status read back. Needing approval leaves it off with no
  // change signalled. A refused set is reported and keeps the earlier status. openAtLoginChanged
  // fires only when the status really changed.
  for (const Case& c : std::vector<Case>{
           {"turned on", false, false, false, true, {true}, {}},
           {"turned off", true, false, false, false, {false}, {}},
           {"needs the learner's approval", false, true, false, false, {}, {}},
           {"refused", false, false, true, false, {}, {"LoginItemAdd"}},
           {"refused while on", true, false, true, true, {}, {"LoginItemAdd"}},
       }) {
    Fixture f;
    f.loginStatus = c.before;
    f.build();
    f.loginNeedsApproval = c.needsApproval;
    f.loginSetFails = c.setFails;
    // Pre-sets the opposite tick, so only a setChecked after the click can make the check pass.
    f.ticks[kOpenAtLoginItem] = !c.tick;  // whatever the click left
    f.click(kOpenAtLoginItem);
    EXPECT_EQ(f.ticks[kOpenAtLoginItem], c.tick) << c.what;
    EXPECT_EQ(f.changes, c.changes) << c.what;
    EXPECT_EQ(f.reported, c.reported) << c.what;
  }
}

TEST(TrayMenuTest, RestItemsTickTheToggleAnswerAndUntickSnoozeClearsIt) {
  Fixture f;
  TrayHandle handle = f.build();
  f.click(kSnoozeItem);
  EXPECT_TRUE(f.ticks[kSnoozeItem]);
  f.click(kQuietItem);  // the toggle throws: reported, tick untouched
  EXPECT_TRUE(f.ticks[kQuietItem]);
  EXPECT_EQ(f.reported, (std::vector<std::string>{"RestBroken"}));

  // untickSnooze resolves asynchronously, so the loop must settle before the tick is checked.
  auto unticked = handle.untickSnooze();
  f.loop.settle();
  EXPECT_TRUE(unticked.ok());
  EXPECT_FALSE(f.ticks[kSnoozeItem]);
}

TEST(TrayMenuTest, TheLanguageItemStoresTheOtherLanguageThenRestarts) {
  Fixture f;
  f.build();
  f.calls.clear();
  f.restartFails = true;
  f.click(kLanguageItem);
  // The other language is stored under "language" before the restart is asked for; a failed
  // restart is only reported.
  EXPECT_EQ(f.store->values["language"], "fr");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"restart"}));
  EXPECT_EQ(f.reported, (std::vector<std::string>{"RestartFailed"}));
}

}  // namespace
}  // namespace tomlet::bridge
