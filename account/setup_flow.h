// The set-up step of the main window: the learner lets the app use the
// microphone and tries it once, with a click or the talk key, while the level
// bars move; finishing marks this computer as set up. The audio of a try is
// never sent anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "account/onboarding_screen.h"
#include "base/loop.h"
#include "base/promise.h"
#include "telemetry/report_codes.h"
#include "voice/recorder_port.h"
#include "voice/wire_records.h"

namespace tomlet::account {

// A try begun by a click ends by itself after this; one begun with the talk
// key after the talk session's hold limit.
inline constexpr std::int64_t kClickTryLimitMs = 10'000;
inline constexpr std::int64_t kKeyTryLimitMs = 60'000;

struct SetupPorts {
  std::shared_ptr<voice::RecorderPort> recorder;
  std::function<bool()> isSetUp;
  std::function<void()> markSetUp;
  // Optional: turns opening at login on.
  std::function<base::Promise<void>()> openAtLogin;
};

class SetupFlow {
 public:
  using Publish = std::function<void(const OnboardingScreen&)>;

  // `publish` is the onboarding flow's publication, `currentStep` reads its
  // step. Throws std::invalid_argument when a required port is missing.
  SetupFlow(SetupPorts ports, Publish publish, std::function<Step()> currentStep,
            std::function<base::Cancel(std::int64_t ms, std::function<void()> task)> after,
            telemetry::Report report);
  // Closes the microphone; nothing is published afterwards.
  ~SetupFlow();
  SetupFlow(const SetupFlow&) = delete;
  SetupFlow& operator=(const SetupFlow&) = delete;

  void start(voice::Me me);
  // Stops the open recording, if any, and discards its audio.
  void closeMicrophone();
  // Drops any wanted try and closes the microphone.
  void letGo();

  base::Promise<void> testMicrophone();
  base::Promise<void> clickToTry();
  base::Promise<void> talkKeyDown();
  void talkKeyUp();
  // The open recording's level now, or 0.
  double level() const;
  base::Promise<void> finishSetup();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tomlet::account
