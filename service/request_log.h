// The service's log: one line per request (method, path, status, duration;
// never a query string, a header or a body, so no token reaches it) and the
// few things a developer needs to see, such as the one-time codes it "mails".
// Lines go to standard error and to requests.log in the data folder.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tomlet::service {

class RequestLog {
 public:
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void request(std::string_view method, std::string_view path, int status, double durationMs);
  void note(std::string_view text);

 private:
  void write(const std::string& line);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace tomlet::service
