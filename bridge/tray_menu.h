// The tray menu of the pet window: the nine items with their initial ticks,
// built in a fixed order over the shell's tray facility, and what each item
// does. The open-at-login tick always shows the status read back from the
// system, never the one asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/promise.h"
#include "base/store.h"
#include "bridge/shell_bridge.h"
#include "i18n/language.h"
#include "i18n/strings.h"

namespace tomlet::bridge {

// One entry of the tray's menu. A check item's tick changes only through
// `setChecked`, never by the click itself.
struct TrayItem {
  enum class Kind { item, check, quit };
  Kind kind = Kind::item;
  std::string label;
  bool checked = false;
  std::function<void()> clicked;
};

// Where the items sit in the menu, top to bottom.
enum TrayIndex : int {
  kCallItem,
  kSubscriptionItem,
  kSignOutItem,
  kOpenAtLoginItem,
  kSnoozeItem,
  kQuietItem,
  kLanguageItem,
  kDeleteAccountItem,
  kQuitItem,
  kTrayItemCount
};

// The shell's tray: icons by id, each with a menu of items.
struct TrayFacility {
  std::function<base::Promise<void>(std::string id)> removeIcon;
  // Creates the icon with its menu; the shell draws the icon picture.
  std::function<base::Promise<void>(std::string id, std::string tooltip,
                                    std::vector<TrayItem> items)>
      createIcon;
  std::function<base::Promise<void>(std::string id, int index, bool checked)> setChecked;
};

struct TrayMenuPorts {
  TrayFacility tray;
  std::function<base::Promise<bool>()> opensAtLogin;
  std::function<base::Promise<void>(bool on)> setOpenAtLogin;
  std::function<base::Promise<void>()> moveOldLoginItem;
  std::function<base::Promise<void>()> restart;
  std::shared_ptr<base::Store> storage;
  i18n::Language language = i18n::Language::en;
  const i18n::Strings* strings = nullptr;
};

base::Promise<TrayHandle> buildTrayMenu(TrayMenuPorts ports, TrayActions actions);

// The open-at-login item's click: flip the status, read it back, report the
// change only when it took effect, and tick what the system says.
base::Promise<void> toggleOpenAtLogin(TrayMenuPorts ports, TrayActions actions);

}  // namespace tomlet::bridge
