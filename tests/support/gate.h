// Lets a loopback server's handler hold its answer until the test opens the
// gate; the handler runs on the server's thread, the test on the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tomlet::support {

class Gate {
 public:
  // False when the test never opened it in time; the handler then gives up.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace tomlet::support
