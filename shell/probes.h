// The system probes the nudges need: how long since the learner's last input,
// whether some program keeps the session from going idle (a call, a video, a
// presentation), whether some program records from a microphone; and the
// request that lets the app change the cursor while in the background.
// Each reads the system afresh on every call and keeps nothing.
#pragma once

#include <QDBusConnection>

#include "base/promise.h"

namespace tomlet::shell {

// Where the inhibition registries live: logind on the system bus, the
// desktop's session and power managers on the session bus.
struct ProbeBuses {
  QDBusConnection system;
  QDBusConnection session;
};

// The desktop's own buses.
ProbeBuses desktopBuses();

class Probes {
 public:
  explicit Probes(ProbeBuses buses = desktopBuses());

  // Seconds (fractional) since the last input event of the X session. Runs
  // off the main thread; rejects with a text when there is no X server to ask.
  base::Promise<double> secondsSinceInput() const;
  // Whether logind, GNOME's session manager or KDE's power management (each
  // asked only when present on its bus) keeps the session from going idle.
  // Rejects with "<call> failed: <D-Bus error name>".
  base::Promise<bool> screenKeptAwake() const;
  // Whether a program records from a microphone (the sound server's
  // uncorked capture streams on real inputs). No sound server: false.
  // Rejects with "listing audio processes failed: <PulseAudio error code>".
  base::Promise<bool> microphoneInUse() const;
  // X11 lets any client set its cursor at any time: nothing to do.
  base::Promise<void> letCursorChange() const;

 private:
  ProbeBuses buses_;
};

}  // namespace tomlet::shell
