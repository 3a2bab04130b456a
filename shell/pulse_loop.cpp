/*
 * Implements PulseAudio's main-loop function table on top of Qt: each io event becomes a read and
 * a write socket notifier, each time event a single-shot precise QTimer, and each defer event a
 * zero-interval QTimer. The State owned by PulseLoop holds the table, whose userdata points back
 * at it, and keeps a list of every event it has made. Freeing an event only marks it dead,
 * disables it and calls its destroy callback. Deletion waits for a sweep posted to the Qt loop, so
 * a callback still on the stack never touches freed memory. The destructor frees whatever events
 * remain and then sweeps at once.
 */
#include "shell/pulse_loop.h"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <sys/time.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <vector>

// The event types are opaque to PulseAudio: each main loop defines its own.
struct pa_io_event {
  tomlet::shell::PulseLoop::State* loop = nullptr;
  int fd = -1;
  pa_io_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_io_event_destroy_cb_t destroy = nullptr;
  std::unique_ptr<QSocketNotifier> read;
  std::unique_ptr<QSocketNotifier> write;
  // Set by the free function; the notifier lambdas and the enable function check it, so a freed
  // event never calls back while it waits for the sweep.
  bool dead = false;
};

struct pa_time_event {
  tomlet::shell::PulseLoop::State* loop = nullptr;
  pa_time_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_time_event_destroy_cb_t destroy = nullptr;
  // Kept as PulseAudio gave it, clock bit included, so that the callback is handed back the same
  // time it asked for.
  struct timeval due {};
  std::unique_ptr<QTimer> timer;
  bool dead = false;
};

struct pa_defer_event {
  tomlet::shell::PulseLoop::State* loop = nullptr;
  pa_defer_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  std::unique_ptr<QTimer> timer;
  bool dead = false;
};

namespace tomlet::shell {

namespace {

// PulseAudio marks a time on its monotonic clock with this bit in tv_usec;
// without it the time is wall-clock time.
constexpr suseconds_t kRtClockBit = 1 << 30;
// Microseconds per millisecond, used to turn PulseAudio's microsecond times into QTimer's
// milliseconds.
constexpr pa_usec_t kUsecPerMs = 1000;

// Milliseconds until due, read on the clock that the bit selects. A target 2500 µs away gives
// (2500 + 999) / 1000 = 3 ms, and a target already past gives 0. Very long waits are capped at
// INT_MAX so the int passed to QTimer cannot overflow.
int msUntil(const struct timeval& due) {
  struct timeval when = due;
  pa_usec_t now = 0;
  if (when.tv_usec & kRtClockBit) {
    when.tv_usec &= ~kRtClockBit;
    now = pa_rtclock_now();
  } else {
    struct timeval wall {};
    gettimeofday(&wall, nullptr);
    now = pa_timeval_load(&wall);
  }
  const pa_usec_t target = pa_timeval_load(&when);
  if (target <= now) return 0;
  // Rounded up: a timer that fires early would find its time not yet come.
  const pa_usec_t ms = (target - now + kUsecPerMs - 1) / kUsecPerMs;
  return static_cast<int>(std::min<pa_usec_t>(ms, INT_MAX));
}

}  // namespace

struct PulseLoop::State {
  pa_mainloop_api api{};
  // Freed events wait here until no callback of theirs can be on the stack.
  std::vector<pa_io_event*> io;
  std::vector<pa_time_event*> times;
  std::vector<pa_defer_event*> defers;
  QObject context;
  // Keeps at most one sweep posted, however many events are freed before it runs.
  bool sweepQueued = false;

  void queueSweep() {
    if (sweepQueued) return;
    sweepQueued = true;
    QMetaObject::invokeMethod(
        &context, [this] { sweep(); }, Qt::QueuedConnection);
  }

  // Deletes every dead event, and with it its notifiers or timer; live events stay in their lists.
  // Runs either from the posted call or directly from the destructor.
  void sweep() {
    sweepQueued = false;
    std::erase_if(io, [](pa_io_event* e) { return e->dead ? (delete e, true) : false; });
    std::erase_if(times, [](pa_time_event* e) { return e->dead ? (delete e, true) : false; });
    std::erase_if(defers, [](pa_defer_event* e) { return e->dead ? (delete e, true) : false; });
  }
};

namespace {

PulseLoop::State* stateOf(const pa_mainloop_api* api) {
  return static_cast<PulseLoop::State*>(api->userdata);
}

void ioEnable(pa_io_event* e, pa_io_event_flags_t events) {
  if (e->dead) return;
  // A hang-up or an error makes the socket readable; the read side reports it.
  e->read->setEnabled((events & (PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR)) != 0);
  e->write->setEnabled((events & PA_IO_EVENT_OUTPUT) != 0);
}

pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                   void* userdata) {
  auto* state = stateOf(api);
  auto* e = new pa_io_event;
  e->loop = state;
  e->fd = fd;
  e->callback = cb;
  e->userdata = userdata;
  e->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  e->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  // The flag passed is fixed for each notifier, so a hang-up or an error reaches the callback as
  // PA_IO_EVENT_INPUT.
  QObject::connect(e->read.get(), &QSocketNotifier::activated, [e] {
    if (!e->dead) e->callback(&e->loop->api, e, e->fd, PA_IO_EVENT_INPUT, e->userdata);
  });
  QObject::connect(e->write.get(), &QSocketNotifier::activated, [e] {
    if (!e->dead) e->callback(&e->loop->api, e, e->fd, PA_IO_EVENT_OUTPUT, e->userdata);
  });
  ioEnable(e, events);
  state->io.push_back(e);
  return e;
}

void ioFree(pa_io_event* e) {
  if (e->dead) return;
  e->dead = true;
  e->read->setEnabled(false);
  e->write->setEnabled(false);
  // The destroy callback runs now rather than at deletion, while the event is still allocated and
  // already marked dead.
  if (e->destroy) e->destroy(&e->loop->api, e, e->userdata);
  e->loop->queueSweep();
}

void ioSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

void timeRestart(pa_time_event* e, const struct timeval* tv) {
  if (e->dead) return;
  e->timer->stop();
  // A null time only stops the timer; the event stays disarmed until it is restarted with a time.
  if (!tv) return;
  e->due = *tv;
  e->timer->start(msUntil(e->due));
}

pa_time_event* timeNew(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t cb,
                       void* userdata) {
  auto* state = stateOf(api);
  auto* e = new pa_time_event;
  e->loop = state;
  e->callback = cb;
  e->userdata = userdata;
  e->timer = std::make_unique<QTimer>();
  // Single-shot, so the event fires once for each restart.
  e->timer->setSingleShot(true);
  e->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(e->timer.get(), &QTimer::timeout, [e] {
    if (!e->dead) e->callback(&e->loop->api, e, &e->due, e->userdata);
  });
  timeRestart(e, tv);
  state->times.push_back(e);
  return e;
}

void timeFree(pa_time_event* e) {
  if (e->dead) return;
  e->dead = true;
  e->timer->stop();
  if (e->destroy) e->destroy(&e->loop->api, e, e->userdata);
  e->loop->queueSweep();
}

void timeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; }

void deferEnable(pa_defer_event* e, int on) {
  if (e->dead) return;
  if (on) {
    // A timer that is already running is left alone, so enabling an enabled event changes nothing.
    if (!e->timer->isActive()) e->timer->start(0);
  } else {
    e->timer->stop();
  }
}

pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
  auto* state = stateOf(api);
  auto* e = new pa_defer_event;
  e->loop = state;
  e->callback = cb;
  e->userdata = userdata;
  // A deferred event runs once per loop iteration for as long as it is enabled.
  e->timer = std::make_unique<QTimer>();
  QObject::connect(e->timer.get(), &QTimer::timeout, [e] {
    if (!e->dead) e->callback(&e->loop->api, e, e->userdata);
  });
  deferEnable(e, 1);
  state->defers.push_back(e);
  return e;
}

void deferFree(pa_defer_event* e) {
  if (e->dead) return;
  e->dead = true;
  e->timer->stop();
  if (e->destroy) e->destroy(&e->loop->api, e, e->userdata);
  e->loop->queueSweep();
}

void deferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { e->destroy = cb; }

// Nothing runs this loop but Qt's, so there is nothing of its own to quit.
void quit(pa_mainloop_api*, int) {}

}  // namespace

PulseLoop::PulseLoop() : state_(std::make_unique<State>()) {
  auto& api = state_->api;
  // Every callback in the table finds its State again through this pointer.
  api.userdata = state_.get();
  api.io_new = ioNew;
  api.io_enable = ioEnable;
  api.io_free = ioFree;
  api.io_set_destroy = ioSetDestroy;
  api.time_new = timeNew;
  api.time_restart = timeRestart;
  api.time_free = timeFree;
  api.time_set_destroy = timeSetDestroy;
  api.defer_new = deferNew;
  api.defer_enable = deferEnable;
  api.defer_free = deferFree;
  api.defer_set_destroy = deferSetDestroy;
  api.quit = quit;
}

PulseLoop::~PulseLoop() {
  // Copies: a destroy callback may make or free events.
  for (auto* e : std::vector(state_->io)) ioFree(e);
  for (auto* e : std::vector(state_->times)) timeFree(e);
  for (auto* e : std::vector(state_->defers)) deferFree(e);
  // Swept now rather than posted: the context object goes with the State, and a queued call bound
  // to it would be dropped and never run.
  state_->sweep();
}

pa_mainloop_api* PulseLoop::api() { return &state_->api; }

}  // namespace tomlet::shell
