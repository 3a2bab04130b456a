// Restarting the app. This process ends first and lets go of everything it
// holds (its windows, the talk key's grab, the tray icon, the running-instance
// name); the new launch starts as its very last step, so that it finds them
// free instead of handing itself over to the ending app.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "base/promise.h"

namespace tomlet::shell {

class Relaunch {
 public:
  // `program` is taken now: an update may replace the file while the app runs.
  // `quit` ends the app's event loop.
  Relaunch(QString program, QStringList arguments, std::function<void()> quit);
  ~Relaunch();
  Relaunch(const Relaunch&) = delete;
  Relaunch& operator=(const Relaunch&) = delete;

  // Rejects with an error named "RestartFailed" when the program cannot be
  // started; otherwise ends the app, which starts again as it goes.
  base::Promise<void> request();

 private:
  QString program_;
  QStringList arguments_;
  std::function<void()> quit_;
  bool requested_ = false;
};

// The arguments of a new launch: this launch's (without the program), less
// its links, which were delivered once already.
QStringList relaunchArguments(const QStringList& arguments);

}  // namespace tomlet::shell
