/*
 * Writes timestamped lines to standard error and, when it could be opened, to an append-mode log
 * file. request and note both format a line and pass it to write, which serializes output across
 * threads.
 */
#include "service/request_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tomlet::service {

namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds past the whole second, e.g. an epoch count ending in 987 prints as .987.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

}  // namespace

RequestLog::RequestLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
  // A file that cannot be opened is reported once; logging then goes to standard error only.
  if (file_ == nullptr) std::fprintf(stderr, "log: cannot append to %s\n", path.c_str());
}

RequestLog::~RequestLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void RequestLog::request(std::string_view method, std::string_view path, int status,
                         double durationMs) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f ms", durationMs);
  write(std::string(method) + " " + std::string(path) + " " + std::to_string(status) + " " +
        duration);
}

void RequestLog::note(std::string_view text) { write(std::string(text)); }

void RequestLog::write(const std::string& line) {
  // The line is built before taking the lock; the lock keeps concurrent lines from interleaving in
  // either output, and the flush puts each line in the file at once.
  const std::string stamped = timestamp() + " " + line + "\n";
  std::lock_guard lock(mutex_);
  std::fputs(stamped.c_str(), stderr);
  if (file_ != nullptr) {
    std::fputs(stamped.c_str(), file_);
    std::fflush(file_);
  }
}

}  // namespace tomlet::service
