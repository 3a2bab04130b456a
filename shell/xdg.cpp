/*
 * Resolves the per-user config, state and cache folders from XDG variables with home-relative
 * fallbacks, and creates folders that only the owner may use.
 */
#include "shell/xdg.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tomlet::shell {

namespace {

// An unset, empty or relative variable falls back under HOME: with XDG_CACHE_HOME unset and
// HOME=/home/u, the result is /home/u/.cache.
std::string base(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  // The XDG rules ignore relative paths.
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  // With HOME unset or empty, the fallback sits under /tmp.
  return std::string(home && home[0] ? home : "/tmp") + "/" + fallbackUnderHome;
}

}  // namespace

std::string configDir() { return base("XDG_CONFIG_HOME", ".config") + "/tomlet"; }
std::string stateDir() { return base("XDG_STATE_HOME", ".local/state") + "/tomlet"; }
std::string cacheDir() { return base("XDG_CACHE_HOME", ".cache") + "/tomlet"; }

bool ensureDir(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error) {
    // The mode is set only after creation succeeded, but the answer comes from is_directory, so an
    // existing folder counts even if setting its mode failed.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  return std::filesystem::is_directory(path, error);
}

}  // namespace tomlet::shell
