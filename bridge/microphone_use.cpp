#include "bridge/microphone_use.h"

#include <array>
#include <string_view>

namespace tomlet::bridge {

namespace {

// Volume controls that keep peak-meter streams open on every source.
constexpr std::array<std::string_view, 4> kLevelMeterApps = {
    "org.PulseAudio.pavucontrol",
    "org.gnome.VolumeControl",
    "org.kde.kmixd",
    "org.kde.plasma-pa",
};

}  // namespace

bool countsAsMicrophoneUse(const CaptureStream& stream) {
  if (stream.onMonitorSource || stream.corked || !stream.hasClient) return false;
  for (auto app : kLevelMeterApps) {
    if (stream.applicationId == app) return false;
  }
  return true;
}

}  // namespace tomlet::bridge
