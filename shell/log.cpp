/*
 * Sends each log line to standard error and, once the state folder exists, appends it to the log
 * file with a UTC timestamp, opening the file anew for every line.
 */
#include "shell/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "shell/xdg.h"

namespace tomlet::shell {

std::string logFilePath() { return stateDir() + "/tomlet.log"; }

void logLine(std::string_view line) {
  // Audio and probe threads log too.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());

  // Decided once, on the first call; if the folder cannot be made, later lines go only to standard
  // error.
  static bool dirReady = ensureDir(stateDir());
  if (!dirReady) return;
  if (FILE* file = std::fopen(logFilePath().c_str(), "a")) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(file, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
    std::fclose(file);
  }
}

}  // namespace tomlet::shell
