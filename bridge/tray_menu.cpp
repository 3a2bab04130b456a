/*
 * Builds the tray icon and its menu and runs the menu's own work. `buildTrayMenu` removes any
 * previous icon, moves the old login item and reads the open-at-login state. It then fills one
 * TrayItem per index constant, creates the icon and returns a handle that unticks snooze. The item
 * callbacks capture the ports and actions by value. The check items and the language item catch
 * their failures and pass them to `actions.report`, which is skipped when empty.
 */
#include "bridge/tray_menu.h"

#include <optional>

namespace tomlet::bridge {

namespace {

const std::string kIconId(kTrayIconId);

void reportTo(const TrayActions& actions, const base::Error& error) {
  if (actions.report) actions.report(error);
}

// Sets a check item's tick from a toggle's answer; a throwing toggle is reported.
void tickFrom(TrayMenuPorts ports, TrayActions actions, int index, std::function<bool()> toggle) {
  try {
    const bool ticked = toggle();
    // The tick promise is not awaited; its failure is reported once it settles.
    ports.tray.setChecked(kIconId, index, ticked).onSettled([actions](const auto& set) {
      if (!set.ok()) reportTo(actions, set.error());
    });
  } catch (...) {
    reportTo(actions, base::Error::fromException(std::current_exception()));
  }
}

base::Promise<void> switchLanguage(TrayMenuPorts ports, TrayActions actions) {
  try {
    const i18n::Language other = i18n::otherLanguage(ports.language);
    ports.storage->set(std::string(i18n::kLanguageKey), std::string(i18n::code(other)));
    auto restarted = ports.restart();
    co_await restarted;
  } catch (const base::Error& error) {
    // The stored choice stays; it applies at the next start.
    reportTo(actions, error);
  }
}

// A failed read is reported, and the item then starts unticked.
base::Promise<bool> initialOpenAtLogin(TrayMenuPorts ports, TrayActions actions) {
  try {
    auto status = ports.opensAtLogin();
    co_return co_await status;
  } catch (const base::Error& error) {
    reportTo(actions, error);
    co_return false;
  }
}

}  // namespace

// Flips open at login, reads it back and ticks the item from what the system reports, not from the
// wanted value. `openAtLoginChanged` runs only when the read-back equals the wanted value. If a
// step fails before the read-back, the state is read once more to set the tick. Only the first
// failure is reported, after the tick has been set.
base::Promise<void> toggleOpenAtLogin(TrayMenuPorts ports, TrayActions actions) {
  std::optional<bool> now;
  std::optional<base::Error> failure;
  try {
    auto before = ports.opensAtLogin();
    const bool wanted = !co_await before;
    auto set = ports.setOpenAtLogin(wanted);
    co_await set;
    auto after = ports.opensAtLogin();
    const bool readBack = co_await after;
    now = readBack;
    if (readBack == wanted && actions.openAtLoginChanged) actions.openAtLoginChanged(wanted);
  } catch (const base::Error& error) {
    failure = error;
  }
  if (!now) {
    try {
      auto fresh = ports.opensAtLogin();
      now = co_await fresh;
    } catch (const base::Error& error) {
      // The tick keeps its old state: nothing says what the system holds.
      if (!failure) failure = error;
    }
  }
  if (now) {
    try {
      auto set = ports.tray.setChecked(kIconId, kOpenAtLoginItem, *now);
      co_await set;
    } catch (const base::Error& error) {
      if (!failure) failure = error;
    }
  }
  if (failure) reportTo(actions, *failure);
}

base::Promise<TrayHandle> buildTrayMenu(TrayMenuPorts ports, TrayActions actions) {
  const i18n::Strings::Menu& labels = ports.strings->menu;

  // A reloaded page must not leave a second icon behind.
  try {
    auto removed = ports.tray.removeIcon(kIconId);
    // Removal errors are ignored, not reported.
    co_await removed;
  } catch (const base::Error&) {
  }

  try {
    auto moved = ports.moveOldLoginItem();
    co_await moved;
  } catch (const base::Error& error) {
    reportTo(actions, error);
  }

  // Items are assigned by index constant, so the vector needs all kTrayItemCount slots before any
  // assignment.
  std::vector<TrayItem> items(kTrayItemCount);
  auto openAtLogin = initialOpenAtLogin(ports, actions);
  const bool loginTick = co_await openAtLogin;
  items[kOpenAtLoginItem] = {TrayItem::Kind::check, labels.openAtLogin, loginTick,
                             [ports, actions] { toggleOpenAtLogin(ports, actions); }};

  // Snooze and quiet take their first tick from the rest schedule as it stands now. A click sets
  // the tick from the toggle's answer, not by flipping the old tick.
  items[kSnoozeItem] = {
      TrayItem::Kind::check, labels.snooze, actions.rest.snoozed(),
      [ports, actions] { tickFrom(ports, actions, kSnoozeItem, actions.rest.toggleSnooze); }};
  items[kQuietItem] = {TrayItem::Kind::check, labels.quiet, actions.rest.quiet(), [ports, actions] {
                         tickFrom(ports, actions, kQuietItem, actions.rest.toggleQuiet);
                       }};

  items[kCallItem] = {TrayItem::Kind::item, labels.call, false, actions.call};
  items[kSubscriptionItem] = {TrayItem::Kind::item, labels.subscription, false,
                              actions.subscription};
  items[kSignOutItem] = {TrayItem::Kind::item, labels.signOut, false, actions.signOut};
  items[kLanguageItem] = {TrayItem::Kind::item, labels.language, false,
                          [ports, actions] { switchLanguage(ports, actions); }};
  items[kDeleteAccountItem] = {TrayItem::Kind::item, labels.deleteAccount, false,
                               actions.deleteAccount};
  items[kQuitItem] = {TrayItem::Kind::quit, labels.quit, false, nullptr};

  auto created = ports.tray.createIcon(kIconId, std::string(kTrayTooltip), std::move(items));
  co_await created;

  TrayFacility tray = ports.tray;
  // The handle holds its own copy of the tray facility. `untickSnooze` changes only the menu tick,
  // not the rest schedule.
  co_return TrayHandle{[tray] { return tray.setChecked(kIconId, kSnoozeItem, false); }};
}

}  // namespace tomlet::bridge
