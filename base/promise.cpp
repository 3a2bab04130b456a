#include "base/promise.h"

#include <unordered_set>

namespace tomlet::base::detail {

namespace {
std::unordered_set<void*>& frames() {
  thread_local std::unordered_set<void*> suspended;
  return suspended;
}
}  // namespace

void SuspendedFrames::add(std::coroutine_handle<> frame) { frames().insert(frame.address()); }

void SuspendedFrames::remove(std::coroutine_handle<> frame) { frames().erase(frame.address()); }

void SuspendedFrames::destroyAll() {
  // Destroying a frame drops the promises it held, which may release others;
  // take the set first so that nothing is destroyed twice.
  while (!frames().empty()) {
    auto suspended = std::move(frames());
    frames().clear();
    for (void* address : suspended) std::coroutine_handle<>::from_address(address).destroy();
  }
}

}  // namespace tomlet::base::detail
