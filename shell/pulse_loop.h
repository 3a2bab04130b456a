// PulseAudio's main-loop interface over the Qt event loop: the server
// connection's socket is watched with socket notifiers and its timers are Qt
// timers, so talking to the sound server never blocks the main thread.
#pragma once

#include <pulse/mainloop-api.h>

#include <memory>

namespace tomlet::shell {

class PulseLoop {
 public:
  PulseLoop();
  // Frees the events PulseAudio left behind, calling their destroy callbacks.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tomlet::shell
