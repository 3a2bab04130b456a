// The stack trace of a report, reduced to what may leave the machine:
// function names, file base names and positions. A stack that is not wholly
// in the frame form "function@file:line:col" gives no frames at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tomlet::telemetry {

struct Frame {
  std::optional<std::string> function;
  std::string filename;
  int lineno = 0;
  int colno = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr std::size_t kMaxFrames = 50;

// The frames of an error object's stack, outermost first; none for a value
// that is not an error object.
std::vector<Frame> stackFrames(const base::Error& error);

// The frames of a stack text (lines innermost first), outermost first.
std::vector<Frame> framesOfStack(std::string_view stack);

}  // namespace tomlet::telemetry
