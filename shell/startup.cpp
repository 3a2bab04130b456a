#include "shell/startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "build_config.h"
#include "shell/bootstrap.h"
#include "shell/deep_links.h"
#include "shell/event_loop.h"
#include "shell/log.h"
#include "shell/pet_panel.h"
#include "shell/single_instance.h"
#include "shell/store.h"

namespace tomlet::shell {

namespace {

// Status of a fatal stop, the same as a failed context build.
constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::exit(kFatalExitStatus);
}

// SIGTERM and SIGINT end the event loop from inside it, so that windows and
// the store close as on Quit. The handler only writes to a socket.
int signalSocket[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalSocket[0], &byte, 1);
}

void quitOnSignals(QObject* parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) != 0) {
    logLine("cannot watch for SIGTERM: socketpair failed");
    return;
  }
  auto* notifier = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char byte = 0;
    [[maybe_unused]] auto read = ::read(signalSocket[1], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Runs once, before the loop: the pet window must exist and become the panel.
void startupHook(Windows& windows) {
  // On X11 the app shows in the task bar only through the main window: the
  // pet window is a tool window and the tray icon is not a window.
  QWidget* pet = windows.find("pet");
  if (!pet) fatal("the pet window exists");
  try {
    convertToPetPanel(pet);
  } catch (const base::Error& error) {
    fatal("error while running the Tomlet app: " + error.message());
  }
}

}  // namespace

int run(int argc, char** argv) {
  const ShellContext context = createContext();

  Application app(argc, argv);
  Application::setApplicationName(QString::fromUtf8(buildconfig::kProductName.data()));
  Application::setApplicationVersion(QString::fromUtf8(buildconfig::kVersion.data()));
  Application::setDesktopFileName(QString::fromUtf8(buildconfig::kAppId.data()));
  // Hiding the main window must not end the app; its close does, explicitly.
  Application::setQuitOnLastWindowClosed(false);
  quitOnSignals(&app);
  // Made before everything it must outlive: a restart starts the new launch
  // only once the windows, the tray and the running-instance name are gone.
  Relaunch relaunch(Application::applicationFilePath(), relaunchArguments(Application::arguments()),
                    [] { QCoreApplication::quit(); });

  // One running app per session: a later launch hands its links over and ends.
  EventBus bus;
  SingleInstance instance(QString::fromUtf8(buildconfig::kAppId.data()));
  const QStringList links = linksIn(Application::arguments());
  const auto claim = instance.claim([&bus](const QStringList& urls) {
    // The links themselves may hold sign-in codes: only their number is logged.
    logLine("a later launch handed over " + std::to_string(urls.size()) + " link(s)");
    deliverLinks(bus, urls);
  });
  if (claim == SingleInstance::Claim::another) return instance.handOver(links) ? 0 : 1;
  try {
    registerLinkScheme(Application::applicationFilePath());
  } catch (const base::Error& error) {
    logLine(error.message());
  }
  deliverLinks(bus, links);

  // One store for both windows.
  auto store = std::make_shared<FileStore>();
  Windows windows(context.windows);
  QObject::connect(&windows, &Windows::allGone, &app, &QCoreApplication::quit);

  startupHook(windows);

  // The native commands serve both windows; the pointer event goes to the pet.
  NativeCommands commands(nativeCommandPorts(windows, bus));
  SharedShell shared{app, context, windows, bus, store, commands, &relaunch};
  for (const QString& label : windows.labels()) {
    try {
      bootstrapWindow(windows.find(label), shared);
    } catch (const base::Error& error) {
      logLine("the " + label.toStdString() + " window did not start: " + error.message());
    }
  }
  return Application::exec();
}

}  // namespace tomlet::shell
