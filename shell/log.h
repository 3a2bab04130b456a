// The app's diagnostic log: each line goes to standard error and is appended
// to $XDG_STATE_HOME/tomlet/tomlet.log (default ~/.local/state/tomlet). Never
// log tokens or what the learner said.
#pragma once

#include <string>
#include <string_view>

namespace tomlet::shell {

void logLine(std::string_view line);

// Where the log file lives (the folder is made on first use).
std::string logFilePath();

}  // namespace tomlet::shell
