/*
 * Checks which capture streams count as the microphone being in use. A stream counts only when its
 * first flag (a capture of what plays) and second flag (paused) are false, its third flag (a real
 * input) is true, and its program id is not one of the listed volume-meter ids.
 */
#include "bridge/microphone_use.h"

#include <gtest/gtest.h>

namespace tomlet::bridge {
namespace {

TEST(MicrophoneUse, OnlyLiveRecordingsFromInputsCount) {
  struct Case {
    const char* what;
    CaptureStream stream;
    bool counts;
  };
  // An empty id still counts, and the look-alike case shows ids are compared whole, not by prefix.
  const Case cases[] = {
      {"a recorder", {false, false, true, "org.example.Recorder"}, true},
      {"a program without an id", {false, false, true, ""}, true},
      {"a paused recorder", {false, true, true, ""}, false},
      {"a capture of what plays", {true, false, true, ""}, false},
      {"a remapped source", {false, false, false, ""}, false},
      {"pavucontrol's meter", {false, false, true, "org.PulseAudio.pavucontrol"}, false},
      {"GNOME's meter", {false, false, true, "org.gnome.VolumeControl"}, false},
      {"KMix's meter", {false, false, true, "org.kde.kmixd"}, false},
      {"Plasma's meter", {false, false, true, "org.kde.plasma-pa"}, false},
      {"a look-alike id", {false, false, true, "org.gnome.VolumeControl.Extra"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(countsAsMicrophoneUse(c.stream), c.counts) << c.what;
}

}  // namespace
}  // namespace tomlet::bridge
