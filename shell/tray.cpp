/*
 * Draws the tray picture and keeps one QSystemTrayIcon with its own menu for each id in icons_.
 * facility() wraps remove, create and setChecked as promise-returning operations that hold a
 * QPointer, so once the Tray is destroyed they reject with TrayGone instead of touching it.
 * create() keeps the actions in menu order so that setChecked can address them by index.
 */
#include "shell/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSystemTrayIcon>

#include "base/error.h"
#include "base/microtasks.h"
#include "bridge/shell_bridge.h"
#include "shell/log.h"

namespace tomlet::shell {

QImage trayIconImage() {
  const int size = bridge::kTrayIconSizePx;
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // A small ghost: round head, wavy hem, two eyes cut out.
  QPainterPath body;
  // The outline starts at the bottom left, rises to the head's arc, comes down the right side and
  // returns along the hem in four curves.
  body.moveTo(14, 66);
  body.lineTo(14, 34);
  body.arcTo(QRectF(14, 8, 44, 52), 180, -180);
  body.lineTo(58, 66);
  body.quadTo(53, 58, 47, 66);
  body.quadTo(41, 58, 36, 66);
  body.quadTo(31, 58, 25, 66);
  body.quadTo(19, 58, 14, 66);
  body.closeSubpath();
  QPainterPath eyes;
  eyes.addEllipse(QRectF(26, 28, 7, 10));
  eyes.addEllipse(QRectF(39, 28, 7, 10));
  // subtracted() cuts the eye ellipses out of the body, so the eyes stay transparent.
  painter.fillPath(body.subtracted(eyes), Qt::black);
  painter.end();
  return image;
}

Tray::Tray(QObject* parent) : QObject(parent) {}

// Neither the menus nor the icons were given a Qt parent, so they are deleted here.
Tray::~Tray() {
  for (auto& [id, icon] : icons_) {
    delete icon.icon;
    delete icon.menu;
  }
}

bridge::TrayFacility Tray::facility() {
  QPointer<Tray> self(this);
  auto gone = [] { return base::Error("TrayGone", "the tray no longer exists"); };
  bridge::TrayFacility facility;
  facility.removeIcon = [self, gone](std::string id) {
    if (!self) return base::Promise<void>::rejected(gone());
    self->remove(id);
    return base::Promise<void>::resolved();
  };
  facility.createIcon = [self, gone](std::string id, std::string tooltip,
                                     std::vector<bridge::TrayItem> items) {
    if (!self) return base::Promise<void>::rejected(gone());
    self->create(id, tooltip, std::move(items));
    return base::Promise<void>::resolved();
  };
  facility.setChecked = [self, gone](std::string id, int index, bool checked) {
    if (!self) return base::Promise<void>::rejected(gone());
    // TrayItemMissing errors become rejected promises instead of exceptions leaving the callback.
    try {
      self->setChecked(id, index, checked);
    } catch (const base::Error& error) {
      return base::Promise<void>::rejected(error);
    }
    return base::Promise<void>::resolved();
  };
  return facility;
}

void Tray::remove(const std::string& id) {
  auto found = icons_.find(id);
  if (found == icons_.end()) return;
  found->second.icon->hide();
  // deleteLater frees the icon and menu only once control returns to the event loop, so a call
  // made while the menu is still handling an event does not free it underneath.
  found->second.icon->deleteLater();
  found->second.menu->deleteLater();
  icons_.erase(found);
}

void Tray::create(const std::string& id, const std::string& tooltip,
                  std::vector<bridge::TrayItem> items) {
  remove(id);
  Icon icon;
  icon.menu = new QMenu();
  for (auto& item : items) {
    auto* action = icon.menu->addAction(QString::fromStdString(item.label));
    if (item.kind == bridge::TrayItem::Kind::quit) {
      action->setMenuRole(QAction::QuitRole);
      // Queued, so quit runs from the event loop after the menu has finished handling the trigger.
      connect(action, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    } else {
      auto clicked =
          item.clicked ? base::inCurrentRealm(std::move(item.clicked)) : std::function<void()>();
      if (item.kind == bridge::TrayItem::Kind::check) {
        action->setCheckable(true);
        action->setChecked(item.checked);
      }
      connect(action, &QAction::triggered, this, [action, clicked](bool checked) {
        // The click itself does not move the tick; the item's action does.
        if (action->isCheckable()) action->setChecked(!checked);
        if (clicked) clicked();
      });
    }
    icon.actions.push_back(action);
  }
  icon.icon = new QSystemTrayIcon();
  QIcon picture(QPixmap::fromImage(trayIconImage()));
  // Drawn like a template image: the desktop may recolour it to its theme.
  picture.setIsMask(true);
  icon.icon->setIcon(picture);
  icon.icon->setToolTip(QString::fromStdString(tooltip));
  icon.icon->setContextMenu(icon.menu);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Panels often start after the apps of the session; the icon shows once one does.
    logLine("no system tray yet; the tray icon waits for one");
  }
  icon.icon->show();
  icons_[id] = icon;
}

void Tray::setChecked(const std::string& id, int index, bool checked) {
  auto found = icons_.find(id);
  if (found == icons_.end()) {
    throw base::Error("TrayItemMissing", "no tray icon with the id " + id);
  }
  const auto& actions = found->second.actions;
  // Indexes count every item, including plain and Quit items, so index 2 is the third menu entry
  // whatever its kind.
  if (index < 0 || index >= static_cast<int>(actions.size()) || !actions[index]->isCheckable()) {
    throw base::Error("TrayItemMissing", "no check item at " + std::to_string(index));
  }
  actions[index]->setChecked(checked);
}

QMenu* Tray::menu(const std::string& id) const {
  auto found = icons_.find(id);
  return found == icons_.end() ? nullptr : found->second.menu;
}

}  // namespace tomlet::shell
