/*
 * Reduces a stack text to Frame records that hold only function names, file base names and line
 * and column numbers. framesOfStack first parses every line with parseLine and gives up on the
 * whole stack if any line does not parse. It then turns each line into a frame with frameOf, which
 * drops lines without a usable file and keeps the function name only when keptFunction accepts it.
 * Frames are kept innermost first up to kMaxFrames and then reversed. stackFrames is the entry
 * point for an error value and yields nothing for a non-object.
 */
#include "telemetry/stack_frames.h"

#include <algorithm>
#include <charconv>

namespace tomlet::telemetry {

namespace {

constexpr std::string_view kNativeCode = "[native code]";
constexpr std::string_view kAsyncPrefix = "async ";
constexpr std::string_view kNewPrefix = "new ";
constexpr std::string_view kAliasOpen = " [as ";

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class Allowed>
bool madeOf(std::string_view text, Allowed allowed) {
  return !text.empty() && std::ranges::all_of(text, allowed);
}

// One line of the frame form: the function part, then '@', then a location
// "<file>:<line>:<column>", "[native code]" or nothing.
struct Line {
  std::string_view function;
  std::string_view file;  // empty when the line has no file
  std::string_view lineno;
  std::string_view colno;
};

std::optional<Line> parseLine(std::string_view text) {
  const auto at = text.find('@');
  // A line without '@' is not in the frame form and makes the whole stack yield no frames.
  if (at == std::string_view::npos) return std::nullopt;
  Line line{text.substr(0, at), {}, {}, {}};
  std::string_view location = text.substr(at + 1);
  // An empty or native location parses but has no file, so frameOf leaves it out.
  if (location.empty() || location == kNativeCode) return line;
  const auto columnColon = location.rfind(':');
  if (columnColon == std::string_view::npos) return std::nullopt;
  line.colno = location.substr(columnColon + 1);
  location = location.substr(0, columnColon);
  const auto lineColon = location.rfind(':');
  if (lineColon == std::string_view::npos) return std::nullopt;
  line.lineno = location.substr(lineColon + 1);
  line.file = location.substr(0, lineColon);
  // Line and column must be non-empty runs of digits; a.js:x:5 fails, and with it the whole stack.
  if (!madeOf(line.lineno, isDigit) || !madeOf(line.colno, isDigit)) return std::nullopt;
  return line;
}

// "[async ][new ]name[ [as alias]]", the name of letters, digits and _$.<>#.
bool keptFunction(std::string_view function) {
  if (function.starts_with(kAsyncPrefix)) function.remove_prefix(kAsyncPrefix.size());
  if (function.starts_with(kNewPrefix)) function.remove_prefix(kNewPrefix.size());
  if (const auto alias = function.find(kAliasOpen); alias != std::string_view::npos) {
    std::string_view aliasName = function.substr(alias + kAliasOpen.size());
    // An alias that does not end in ']' rejects the whole name.
    if (!aliasName.ends_with(']')) return false;
    aliasName.remove_suffix(1);
    const bool aliasOk =
        madeOf(aliasName, [](char c) { return isAlnum(c) || c == '_' || c == '$'; });
    if (!aliasOk) return false;
    function = function.substr(0, alias);
  }
  return madeOf(function, [](char c) {
    return isAlnum(c) || c == '_' || c == '$' || c == '.' || c == '<' || c == '>' || c == '#';
  });
}

// from_chars fails with result_out_of_range for digits beyond int, e.g. 99999999999, and every
// character must be consumed.
std::optional<int> number(std::string_view digits) {
  int value = 0;
  const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (fault != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The frame of one line, or nullopt when the line is left out.
std::optional<Frame> frameOf(const Line& line) {
  // Files containing '?' or '#' are left out altogether, as is a line with no file.
  if (line.file.empty() || line.file.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view base = line.file;
  // Only the part after the last '/' or '\' is kept, e.g. /home/x/app.js becomes app.js.
  if (const auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  const bool baseOk =
      madeOf(base, [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; });
  const auto lineno = number(line.lineno);
  const auto colno = number(line.colno);
  // A position too large for a number says nothing useful; leave the line out.
  if (!baseOk || !lineno || !colno) return std::nullopt;
  Frame frame{std::nullopt, std::string(base), *lineno, *colno};
  // The function is copied whole, prefixes and alias included, once it passes.
  if (keptFunction(line.function)) frame.function = std::string(line.function);
  return frame;
}

}  // namespace

std::vector<Frame> framesOfStack(std::string_view stack) {
  std::vector<Line> lines;
  for (;;) {
    const auto feed = stack.find('\n');
    const auto line = parseLine(stack.substr(0, feed));
    // One line that does not parse discards everything, including lines already parsed.
    if (!line) return {};
    lines.push_back(*line);
    if (feed == std::string_view::npos) break;
    stack.remove_prefix(feed + 1);
  }
  std::vector<Frame> frames;
  for (const auto& line : lines) {
    // The cap counts kept frames, so with more than 50 the innermost 50 survive and the outermost
    // are dropped.
    if (frames.size() == kMaxFrames) break;
    if (auto frame = frameOf(line)) frames.push_back(std::move(*frame));
  }
  // Lines come innermost first; reversing makes the result outermost first.
  std::ranges::reverse(frames);
  return frames;
}

std::vector<Frame> stackFrames(const base::Error& error) {
  if (!error.isObject()) return {};
  return framesOfStack(error.stack());
}

}  // namespace tomlet::telemetry
