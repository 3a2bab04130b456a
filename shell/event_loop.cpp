#include "shell/event_loop.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "base/promise.h"

namespace tomlet::shell {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  base::Microtasks::setWakeup([this] {
    QMetaObject::invokeMethod(
        this, [] { base::Microtasks::drain(); }, Qt::QueuedConnection);
  });
  // A nested loop (a modal dialog) would otherwise hold the queue until it ends.
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
          [] { base::Microtasks::drain(); });
}

Application::~Application() {
  base::Microtasks::setWakeup(nullptr);
  base::Microtasks::drain();
  base::detail::SuspendedFrames::destroyAll();
}

void Application::setRealm(QWidget* window, std::shared_ptr<base::Realm> realm) {
  // A reloaded page replaces the window's realm; the clean-up is set up once.
  const bool first = !realms_.contains(window);
  realms_.insert(window, std::move(realm));
  if (!first) return;
  connect(window, &QObject::destroyed, this,
          [this, window] { realms_.remove(static_cast<const QWidget*>(window)); });
}

std::shared_ptr<base::Realm> Application::realmOf(QObject* receiver) const {
  if (realms_.isEmpty() || !receiver->isWidgetType()) return base::currentRealm();
  const QWidget* window = static_cast<QWidget*>(receiver)->window();
  auto found = realms_.constFind(window);
  return found != realms_.constEnd() ? *found : base::currentRealm();
}

bool Application::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  ++depth_;
  {
    auto realm = realmOf(receiver);
    base::RealmScope scope(realm);
    try {
      handled = QApplication::notify(receiver, event);
    } catch (...) {
      const auto error = base::Error::fromException(std::current_exception());
      if (realm) {
        realm->unhandled(error);
      } else {
        base::Realm().unhandled(error);
      }
    }
  }
  --depth_;
  // Only between tasks of a running loop: a nested delivery (sendEvent) is
  // still inside a task, and so is code that sends events before the loop
  // runs (start-up); the queue's wake-up drains for those once it runs.
  if (depth_ == 0 && thread()->loopLevel() > 0) base::Microtasks::drain();
  return handled;
}

base::LoopPorts qtLoopPorts() {
  base::LoopPorts ports;
  ports.after = [](std::int64_t ms, std::function<void()> task) -> base::Cancel {
    auto* timer = new QTimer(qApp);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, task = base::inCurrentRealm(std::move(task))] {
                       timer->deleteLater();
                       task();
                     });
    timer->start(static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX)));
    QPointer<QTimer> guard(timer);
    return [guard] {
      if (guard && guard->isActive()) {
        guard->stop();
        guard->deleteLater();
      }
    };
  };
  ports.now = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  ports.today = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  return ports;
}

}  // namespace tomlet::shell
