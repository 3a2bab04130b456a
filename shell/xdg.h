// The XDG base folders of this user, each with our own "tomlet" folder in it.
#pragma once

#include <string>

namespace tomlet::shell {

// $XDG_CONFIG_HOME/tomlet, or ~/.config/tomlet.
std::string configDir();
// $XDG_STATE_HOME/tomlet, or ~/.local/state/tomlet.
std::string stateDir();
// $XDG_CACHE_HOME/tomlet, or ~/.cache/tomlet.
std::string cacheDir();
// Makes the folder and its parents (user-only), answering whether it exists now.
bool ensureDir(const std::string& path);

}  // namespace tomlet::shell
