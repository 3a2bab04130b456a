/*
 * Restarts the app in two steps. request() checks that the program path names an executable file,
 * marks the restart and calls the quit callback. The destructor later starts the program detached
 * with the saved arguments, but only after a successful request.
 */
#include "shell/relaunch.h"

#include <QFileInfo>
#include <QProcess>

#include "base/error.h"
#include "shell/deep_links.h"
#include "shell/log.h"

namespace tomlet::shell {

Relaunch::Relaunch(QString program, QStringList arguments, std::function<void()> quit)
    : program_(std::move(program)), arguments_(std::move(arguments)), quit_(std::move(quit)) {}

Relaunch::~Relaunch() {
  if (!requested_) return;
  if (!QProcess::startDetached(program_, arguments_)) {
    logLine("could not start " + program_.toStdString() + " again");
  }
}

base::Promise<void> Relaunch::request() {
  // Checked before ending: past this point, nobody could be told.
  const QFileInfo file(program_);
  if (!file.isFile() || !file.isExecutable()) {
    return base::Promise<void>::rejected(
        base::Error("RestartFailed", "cannot start " + program_.toStdString()));
  }
  requested_ = true;
  if (quit_) quit_();
  return base::Promise<void>::resolved();
}

QStringList relaunchArguments(const QStringList& arguments) {
  QStringList kept = arguments.mid(1);
  // Index 0 is the program path, which mid(1) dropped; removeOne then drops one matching entry for
  // each link that linksIn reports.
  for (const QString& link : linksIn(kept)) kept.removeOne(link);
  return kept;
}

}  // namespace tomlet::shell
