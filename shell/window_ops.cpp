#include "shell/window_ops.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>

#include "bridge/window_role.h"
#include "shell/opener.h"
#include "shell/windows.h"

namespace tomlet::shell {

namespace {

base::Error windowGone() { return base::Error("WindowGone", "the window no longer exists"); }

CommonShell common(Windows& windows, EventBus& bus, const Opener& opener, const QString& label) {
  QPointer<QWidget> window = windows.find(label);
  QPointer<EventBus> events(&bus);
  CommonShell shell;
  shell.announce = [events](const std::string& name, std::optional<std::string> payload) {
    if (events) events->announce(name, std::move(payload));
  };
  shell.listen = [events](const std::string& name, EventBus::Listener listener) {
    return events ? events->listen(name, std::move(listener)) : std::function<void()>([] {});
  };
  shell.openInBrowser = [opener](const std::string& url) { return opener.open(url); };
  shell.show = [window] {
    if (!window) return base::Promise<void>::rejected(windowGone());
    window->show();
    return base::Promise<void>::resolved();
  };
  shell.hide = [window] {
    if (!window) return base::Promise<void>::rejected(windowGone());
    window->hide();
    return base::Promise<void>::resolved();
  };
  return shell;
}

QMessageBox::Icon iconOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning:
      return QMessageBox::Warning;
    case DialogKind::error:
      return QMessageBox::Critical;
    case DialogKind::info:
      break;
  }
  return QMessageBox::Information;
}

// Dialogs are opened without a nested event loop; the answer comes later.
QMessageBox* openDialog(DialogKind kind, const std::string& title, const std::string& text) {
  auto* box = new QMessageBox(iconOf(kind), QString::fromStdString(title),
                              QString::fromStdString(text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  return box;
}

}  // namespace

MainShell mainShell(Windows& windows, EventBus& bus, const Opener& opener) {
  const QString label = QString::fromUtf8(bridge::kMainLabel.data(), bridge::kMainLabel.size());
  MainShell shell;
  static_cast<CommonShell&>(shell) = common(windows, bus, opener, label);
  QPointer<QWidget> window = windows.find(label);
  Windows* all = &windows;
  shell.focus = [window] {
    if (!window) return base::Promise<void>::rejected(windowGone());
    window->show();
    window->raise();
    window->activateWindow();
    return base::Promise<void>::resolved();
  };
  shell.listWindows = [all] { return all->labels(); };
  shell.destroyWindow = [all](const QString& which) { all->destroy(which); };
  shell.destroyPetOnClose = [all, label] {
    const QString pet = QString::fromUtf8(bridge::kPetLabel.data(), bridge::kPetLabel.size());
    all->onCloseRequested(label, [all, pet] { all->destroy(pet); });
  };
  return shell;
}

PetShell petShell(Windows& windows, EventBus& bus, const Opener& opener) {
  const QString label = QString::fromUtf8(bridge::kPetLabel.data(), bridge::kPetLabel.size());
  PetShell shell;
  static_cast<CommonShell&>(shell) = common(windows, bus, opener, label);
  shell.ask = [](DialogKind kind, std::string title, std::string text, std::string acceptLabel,
                 std::string refuseLabel) {
    base::Promise<std::string> answer;
    QMessageBox* box = openDialog(kind, title, text);
    auto* accept = box->addButton(QString::fromStdString(acceptLabel), QMessageBox::AcceptRole);
    auto* refuse = box->addButton(QString::fromStdString(refuseLabel), QMessageBox::RejectRole);
    box->setDefaultButton(refuse);
    box->setEscapeButton(refuse);
    QObject::connect(box, &QMessageBox::finished, box, [box, accept, answer, acceptLabel, refuseLabel] {
      auto* pressed = box->clickedButton();
      answer.resolve(pressed == accept ? acceptLabel : refuseLabel);
    });
    box->open();
    return answer;
  };
  shell.tell = [](DialogKind kind, std::string title, std::string text) {
    base::Promise<void> done;
    QMessageBox* box = openDialog(kind, title, text);
    box->setStandardButtons(QMessageBox::Ok);
    QObject::connect(box, &QMessageBox::finished, box, [done] { done.resolve(); });
    box->open();
    return done;
  };
  shell.restart = [] {
    const QString program = QCoreApplication::applicationFilePath();
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    if (!QProcess::startDetached(program, arguments)) {
      return base::Promise<void>::rejected(
          base::Error("RestartFailed", "could not start " + program.toStdString()));
    }
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return base::Promise<void>::resolved();
  };
  return shell;
}

}  // namespace tomlet::shell
