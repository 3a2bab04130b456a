// The app's loop: microtasks between tasks, and each window's escaped errors
// reaching that window's hooks.
#include "shell/event_loop.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

class ThrowingWidget : public QWidget {
 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw base::namedError("HandlerFailed");
    return QWidget::event(event);
  }
};

struct Hooked {
  std::shared_ptr<base::Realm> realm = std::make_shared<base::Realm>();
  std::vector<std::string> heard;
  Hooked() {
    realm->onUnhandled = [this](const base::Error& error) { heard.push_back(error.name()); };
  }
};

TEST(EventLoopTest, AnExceptionEscapingAWindowsHandlerReachesThatWindowsHook) {
  auto* app = static_cast<Application*>(QCoreApplication::instance());
  Hooked pet, main;
  ThrowingWidget petWindow, mainWindow;
  app->setRealm(&petWindow, pet.realm);
  app->setRealm(&mainWindow, main.realm);

  QCoreApplication::postEvent(&petWindow, new QEvent(QEvent::User));
  ASSERT_TRUE(support::waitUntil([&] { return !pet.heard.empty(); }));
  EXPECT_EQ(pet.heard, std::vector<std::string>{"HandlerFailed"});
  EXPECT_TRUE(main.heard.empty());
}

TEST(EventLoopTest, ARejectionNobodyAwaitsInATimerOfAWindowReachesItsHookOnce) {
  Hooked window;
  {
    base::RealmScope scope(window.realm);
    qtLoopPorts().after(1, [] { base::Promise<int>::rejected(base::namedError("Forgotten")); });
  }
  ASSERT_TRUE(support::waitUntil([&] { return !window.heard.empty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(window.heard, std::vector<std::string>{"Forgotten"});
}

TEST(EventLoopTest, TimersCancelAndContinuationsRunBetweenTasks) {
  auto ports = qtLoopPorts();
  std::vector<std::string> order;
  base::Promise<void> first;
  auto cancel = ports.after(1, [&] { order.push_back("cancelled"); });
  cancel();
  ports.after(5, [&] {
    order.push_back("timer");
    first.resolve();
    order.push_back("after resolve");
  });
  first.onSettled([&](const auto&) { order.push_back("continuation"); });
  ASSERT_TRUE(support::waitFor(first));
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "after resolve", "continuation"}));
}

}  // namespace
}  // namespace tomlet::shell
