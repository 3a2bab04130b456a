// The app's event loop: Qt's, with the microtask queue drained after every
// task it runs (and before it sleeps), each window's events delivered in that
// window's realm, and exceptions that escape a handler sent to the realm's
// hooks instead of through Qt.
#pragma once

#include <QApplication>
#include <QHash>
#include <QPointer>
#include <memory>

#include "base/loop.h"
#include "base/microtasks.h"

namespace tomlet::shell {

class Application : public QApplication {
  Q_OBJECT
 public:
  Application(int& argc, char** argv);
  ~Application() override;

  bool notify(QObject* receiver, QEvent* event) override;

  // Events of `window` and its children are handled in `realm`.
  void setRealm(QWidget* window, std::shared_ptr<base::Realm> realm);

 private:
  std::shared_ptr<base::Realm> realmOf(QObject* receiver) const;
  QHash<const QWidget*, std::shared_ptr<base::Realm>> realms_;
  int depth_ = 0;
};

// Loop ports on Qt timers and the system clocks.
base::LoopPorts qtLoopPorts();

}  // namespace tomlet::shell
