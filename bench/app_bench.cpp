// Whole-program figures of the real app: how long a launch takes until its
// event loop answers on the session bus, and what it costs while it sits idle
// (CPU share and memory), read from /proc. Run inside scripts/with-desktop,
// on a build without sanitizers for figures worth comparing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLaunches = 5;
constexpr auto kReadyLimit = 30s;
constexpr auto kSettle = 3s;
constexpr auto kIdleWindow = 10s;

struct Launch {
  pid_t pid = -1;
  QTemporaryDir home;
};

// Starts the app with folders of its own, so that no earlier state is read.
bool start(Launch& launch) {
  if (!launch.home.isValid()) return false;
  const std::string home = launch.home.path().toStdString();
  launch.pid = fork();
  if (launch.pid == 0) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      setenv(name, (home + "/" + name).c_str(), 1);
    }
    // The app's own log lines (one per readiness probe) would bury the figures.
    (void)!freopen("/dev/null", "w", stderr);
    execl(TOMLET_BINARY, TOMLET_BINARY, nullptr);
    _exit(127);
  }
  return launch.pid > 0;
}

void stop(Launch& launch) {
  if (launch.pid <= 0) return;
  kill(launch.pid, SIGTERM);
  waitpid(launch.pid, nullptr, 0);
  launch.pid = -1;
}

// The running app answers a hand-over with no links once its loop runs.
bool answers() {
  const QString name =
      QString::fromUtf8(tomlet::buildconfig::kAppId.data(),
                        static_cast<qsizetype>(tomlet::buildconfig::kAppId.size()));
  QDBusMessage call = QDBusMessage::createMethodCall(name, "/Instance", "tomlet.Instance", "Open");
  call << QStringList();
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 200).type() ==
         QDBusMessage::ReplyMessage;
}

std::optional<double> millisecondsUntilReady(Launch& launch) {
  const auto started = Clock::now();
  if (!start(launch)) return std::nullopt;
  while (Clock::now() - started < kReadyLimit) {
    if (answers()) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    if (waitpid(launch.pid, nullptr, WNOHANG) == launch.pid) {
      launch.pid = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// User plus system time of the process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which may hold spaces, start past ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // utime and stime are fields 14 and 15 of the whole line.
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

// A "Name:   123 kB" line of a /proc file, in KiB.
long kib(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!QDBusConnection::sessionBus().isConnected() || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "app_bench: run it inside scripts/with-desktop\n");
    return 2;
  }
  std::vector<double> startups;
  std::unique_ptr<Launch> launch;
  for (int i = 0; i < kLaunches; ++i) {
    if (launch) stop(*launch);
    launch = std::make_unique<Launch>();
    const auto ready = millisecondsUntilReady(*launch);
    if (!ready) {
      std::fprintf(stderr, "app_bench: the app did not come up\n");
      stop(*launch);
      return 1;
    }
    startups.push_back(*ready);
  }
  // The last launch stays up for the idle figures.
  Launch& idle = *launch;
  std::sort(startups.begin(), startups.end());
  std::printf(
      "start-up until the loop answers: median %.0f ms, min %.0f ms, max %.0f ms (%d launches)\n",
      startups[startups.size() / 2], startups.front(), startups.back(), kLaunches);

  std::this_thread::sleep_for(kSettle);
  const long before = cpuTicks(idle.pid);
  std::this_thread::sleep_for(kIdleWindow);
  const long used = cpuTicks(idle.pid) - before;
  const double seconds = std::chrono::duration<double>(kIdleWindow).count();
  std::printf(
      "idle CPU: %.2f %% of one core over %.0f s\n",
      100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds,
      seconds);
  const std::string proc = "/proc/" + std::to_string(idle.pid);
  std::printf("idle memory: RSS %ld KiB (peak %ld KiB), PSS %ld KiB\n",
              kib(proc + "/status", "VmRSS"), kib(proc + "/status", "VmHWM"),
              kib(proc + "/smaps_rollup", "Pss"));
  stop(idle);
  return 0;
}
