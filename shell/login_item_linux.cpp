/*
 * Keeps opening at login as an XDG autostart desktop entry: the learner's entry, if present,
 * decides the setting, else the first system-wide one found, and changes are written only to the
 * learner's folder. Reading parses the [Desktop Entry] group for Hidden and
 * X-GNOME-Autostart-enabled. Writing creates any missing folders, then writes the entry to a
 * temporary file and renames it into place. Turning off deletes the learner's entry, or masks a
 * same-named system-wide entry with a hidden one; failures become the action's prefix plus a kind
 * derived from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "build_config.h"
#include "shell/login_item.h"

namespace tomlet::shell {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kEntryMode = 0644;

// The system's error, as a kind the tray's reports can group by.
std::string kindOf(int error) {
  // Errors not listed, such as ENOENT or ENOTDIR, are reported as Unknown.
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "AuthorizationFailure";
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOMEM:
      return "InternalFailure";
    default:
      return "Unknown";
  }
}

// An unset or relative value gives the empty string, so callers fall back as if the variable were
// absent.
std::string absoluteEnv(const char* variable) {
  const char* value = std::getenv(variable);
  return value && value[0] == '/' ? value : "";
}

std::string userAutostartDir() {
  std::string config = absoluteEnv("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = absoluteEnv("HOME");
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/autostart";
}

std::vector<std::string> systemAutostartDirs() {
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  // An unset or empty variable falls back to /etc/xdg; relative entries are dropped, and list
  // order is kept so the first folder wins in opensAtLogin.
  std::string dirs = value && value[0] ? value : "/etc/xdg";
  std::vector<std::string> found;
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (!dir.empty() && dir[0] == '/') found.push_back(dir + "/autostart");
  }
  return found;
}

// A value of the Exec key: the program as one argument, quoted as the
// desktop entry rules ask, then escaped as any string value.
std::string execValue(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // This pass doubles every backslash, including those just added: for /opt/a$b the first pass
  // gives "/opt/a\$b" and this one "/opt/a\\$b".
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string entryText(const std::string& program, bool hidden) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += buildconfig::kProductName;
  text += "\nExec=" + execValue(program) + "\nTerminal=false\n";
  // A hidden entry exists only to mask a system-wide one; a shown one sets the GNOME key so that
  // readEntry finds it enabled.
  text += hidden ? "Hidden=true\n" : "X-GNOME-Autostart-enabled=true\n";
  return text;
}

struct Entry {
  bool present = false;
  bool hidden = false;
  bool disabled = false;
  std::string text;
};

// The keys of the [Desktop Entry] group that switch an entry off.
Entry readEntry(const std::string& path) {
  Entry entry;
  std::ifstream file(path);
  // A file that cannot be opened counts as absent, with all flags false.
  if (!file) return entry;
  entry.present = true;
  std::stringstream all;
  all << file.rdbuf();
  entry.text = all.str();
  std::stringstream lines(entry.text);
  std::string line;
  bool inMainGroup = false;
  while (std::getline(lines, line)) {
    // Drops the carriage return of CRLF files so that headers and values compare exactly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Only keys in the main group count; lines in any later group, such as a desktop action, are
      // skipped until the main header returns.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string s) {
      const auto first = s.find_first_not_of(" \t");
      const auto last = s.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    const std::string value = trim(line.substr(equals + 1));
    // A later duplicate key overrides an earlier one; any value other than exactly true or false
    // leaves the entry on.
    if (key == "Hidden") entry.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") entry.disabled = value == "false";
  }
  return entry;
}

bool enabled(const Entry& entry) { return entry.present && !entry.hidden && !entry.disabled; }

// The system's errno of a failed step, or 0.
int makeFolders(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  // Creates each ancestor in turn; one that already exists is fine, and any other mkdir failure
  // stops with its errno.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  // An existing path that is a file gives EEXIST above, so this check turns it into ENOTDIR.
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Write, flush to disk, rename: a reader never sees half an entry.
int writeAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so rename stays on one filesystem and replaces the
  // target in one step.
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kEntryMode);
  if (fd < 0) return errno;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // An interrupted write is retried; a short write continues from the byte where it stopped.
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name points at it; on failure the temporary file is
  // removed and the old entry stays.
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return error;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return error;
  }
  return 0;
}

}  // namespace

// The learner's and system autostart folders from the environment, a file named after the app id,
// and the path of the running executable.
LoginItem::LoginItem()
    : LoginItem(Places{userAutostartDir(), systemAutostartDirs(),
                       std::string(buildconfig::kAppId) + ".desktop",
                       QCoreApplication::applicationFilePath().toStdString()}) {}

LoginItem::LoginItem(Places places) : places_(std::move(places)) {}

bool LoginItem::opensAtLogin() const {
  // A present learner entry decides even when hidden or disabled, so a system-wide entry never
  // overrides it; an empty userDir skips it.
  if (!places_.userDir.empty()) {
    const Entry own = readEntry(places_.userDir + "/" + places_.fileName);
    if (own.present) return enabled(own);
  }
  for (const auto& dir : places_.systemDirs) {
    const Entry shared = readEntry(dir + "/" + places_.fileName);
    if (shared.present) return enabled(shared);
  }
  return false;
}

std::optional<std::string> LoginItem::setOpenAtLogin(bool on) const {
  const std::string failed = on ? "LoginItemAdd" : "LoginItemRemove";
  // Without a learner folder nothing can be written, so both directions fail with
  // ServiceUnavailable.
  if (places_.userDir.empty()) return failed + "ServiceUnavailable";
  const std::string path = places_.userDir + "/" + places_.fileName;

  if (on) {
    // Already on needs no write; a learner entry that is present but disabled is replaced by this
    // enabled one.
    if (opensAtLogin()) return std::nullopt;
    if (const int error = makeFolders(places_.userDir)) return failed + kindOf(error);
    if (const int error = writeAtomically(path, entryText(places_.program, false))) {
      return failed + kindOf(error);
    }
    return std::nullopt;
  }

  if (!opensAtLogin()) return failed + "JobNotFound";
  bool sharedEntry = false;
  // Every system folder is checked, not just the first: any same-named entry there would take over
  // once the learner's is gone.
  for (const auto& dir : places_.systemDirs) {
    if (readEntry(dir + "/" + places_.fileName).present) sharedEntry = true;
  }
  if (sharedEntry) {
    // Removing our own entry would let the system-wide one open the app.
    if (const int error = makeFolders(places_.userDir)) return failed + kindOf(error);
    if (const int error = writeAtomically(path, entryText(places_.program, true))) {
      return failed + kindOf(error);
    }
    return std::nullopt;
  }
  // With no system-wide entry, the app can be on only through the learner's entry, so deleting
  // that file turns it off; EACCES, for example, reports as AuthorizationFailure.
  if (unlink(path.c_str()) != 0) return failed + kindOf(errno);
  return std::nullopt;
}

// Answers success without doing anything.
std::optional<std::string> LoginItem::moveOldLoginItem() const { return std::nullopt; }

}  // namespace tomlet::shell
