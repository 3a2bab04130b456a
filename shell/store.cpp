#include "shell/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <variant>

namespace tomlet::shell {

namespace {

constexpr mode_t kFileMode = 0600;

std::string systemError(int error) { return std::strerror(error); }

// "20261212T161824Z": sortable, and free of characters that need quoting in a shell.
std::string utcStamp() {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The whole file, or the errno of the failed call.
std::variant<std::string, int> readWhole(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Answers 0 or the errno of the failed call.
int writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

FileStore::FileStore(std::string folder, LogSink log)
    : folder_(std::move(folder)), path_(folder_ + "/store.json"), log_(std::move(log)) {
  load();
}

std::optional<std::string> FileStore::get(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FileStore::set(std::string key, std::string value) {
  auto found = values_.find(key);
  if (found != values_.end() && found->second == value) return;
  values_.insert_or_assign(std::move(key), std::move(value));
  save();
}

void FileStore::remove(std::string_view key) {
  auto found = values_.find(key);
  if (found == values_.end()) return;
  values_.erase(found);
  save();
}

void FileStore::load() {
  if (!ensureDir(folder_)) log_("store: cannot make the folder " + folder_);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) moveAside("cannot be opened: " + systemError(errno));
    return;
  }
  // The file holds the sign-in: keep it private even if someone loosened it.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != kFileMode) {
    ::fchmod(fd, kFileMode);
  }
  auto read = readWhole(fd);
  ::close(fd);
  if (const int* error = std::get_if<int>(&read)) {
    moveAside("cannot be read: " + systemError(*error));
    return;
  }
  const auto document = nlohmann::json::parse(std::get<std::string>(read), nullptr, false);
  if (document.is_discarded()) {
    moveAside("is not JSON");
    return;
  }
  if (!document.is_object()) {
    moveAside("is not a JSON object");
    return;
  }
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) {
      values_.clear();
      moveAside("has a value that is not a string");
      return;
    }
    values_.emplace(key, value.get<std::string>());
  }
}

void FileStore::moveAside(const std::string& why) {
  const std::string stamped = path_ + ".damaged-" + utcStamp();
  std::string target = stamped;
  for (int n = 2; exists(target); ++n) target = stamped + "-" + std::to_string(n);
  if (::rename(path_.c_str(), target.c_str()) == 0) {
    log_("store: " + path_ + " " + why + "; moved aside to " + target + ", starting empty");
  } else {
    log_("store: " + path_ + " " + why + "; could not move it aside (" + systemError(errno) +
         "), starting empty");
  }
}

void FileStore::save() {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : values_) document[key] = value;
  // Values are text from our own code; a stray invalid UTF-8 byte must not cost the file.
  const std::string text =
      document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // Made again if it went away while the app ran; otherwise left as it is.
  if (!exists(folder_)) ensureDir(folder_);
  const std::string temp = path_ + ".tmp";
  const auto fail = [&](const std::string& step, int error) {
    log_("store: could not write " + path_ + " (" + step + ": " + systemError(error) +
         "); the previous file is kept and the change lasts until the app quits");
  };

  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    fail("open " + temp, errno);
    return;
  }
  // A temp file left by a crash may carry another mode.
  int error = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  if (error == 0) error = writeWhole(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    fail("write " + temp, error);
    return;
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    fail("rename", error);
    return;
  }
  // The rename itself lasts only once the folder is on disk.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    log_("store: could not flush the folder " + folder_ + ": " + systemError(errno));
  }
  if (dir >= 0) ::close(dir);
}

}  // namespace tomlet::shell
