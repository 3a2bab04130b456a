// The tray facility: icons by id, each with a menu of plain items, check
// items and the Quit item. A check item's tick changes only when asked, never
// by the click itself, so that it always shows what the app decided.
#pragma once

#include <QImage>
#include <QObject>
#include <map>
#include <string>
#include <vector>

#include "bridge/tray_menu.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tomlet::shell {

// The tray picture: 72 × 72, black on transparent; the desktop may recolour it.
QImage trayIconImage();

class Tray : public QObject {
  Q_OBJECT
 public:
  explicit Tray(QObject* parent = nullptr);
  ~Tray() override;

  // The facility's operations; they stay harmless after the tray is gone.
  bridge::TrayFacility facility();

  // Removing an id that has no icon does nothing.
  void remove(const std::string& id);
  // Replaces an icon of the same id. Item actions run in the realm current now.
  void create(const std::string& id, const std::string& tooltip,
              std::vector<bridge::TrayItem> items);
  // Throws an Error named "TrayItemMissing" for an unknown id or index, or an
  // item without a tick.
  void setChecked(const std::string& id, int index, bool checked);

  // For inspection: the menu of an icon, or null.
  QMenu* menu(const std::string& id) const;

 private:
  struct Icon {
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    std::vector<QAction*> actions;
  };
  std::map<std::string, Icon> icons_;
};

}  // namespace tomlet::shell
