// The two windows of the app and the label each is known by. The label is
// the only thing that tells a window which root it mounts.
#pragma once

#include <string_view>

namespace tomlet::bridge {

enum class WindowRole { main, pet };

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPetLabel = "pet";

// `pet` for the label "pet", `main` for anything else.
constexpr WindowRole roleFromLabel(std::string_view label) {
  return label == kPetLabel ? WindowRole::pet : WindowRole::main;
}

constexpr std::string_view labelOf(WindowRole role) {
  return role == WindowRole::pet ? kPetLabel : kMainLabel;
}

}  // namespace tomlet::bridge
