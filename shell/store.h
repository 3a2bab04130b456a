// The key-value store on disk: one JSON object of strings in store.json under
// the app's config folder, readable by this user only. Every change replaces
// the file atomically, so a crash leaves either the old or the new file. One
// instance serves both windows; it is used from the main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/store.h"
#include "shell/log.h"
#include "shell/xdg.h"

namespace tomlet::shell {

class FileStore : public base::Store {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // Loads `folder`/store.json. A file that cannot be read or is not a JSON
  // object of strings is moved aside to store.json.damaged-<UTC time> and the
  // store starts empty.
  explicit FileStore(std::string folder = configDir(), LogSink log = logLine);

  std::optional<std::string> get(std::string_view key) const override;
  void set(std::string key, std::string value) override;
  void remove(std::string_view key) override;

  const std::string& path() const { return path_; }

 private:
  void load();
  void moveAside(const std::string& why);
  // Writes every value; on failure the old file stays and the values stay in memory.
  void save();

  std::string folder_;
  std::string path_;
  LogSink log_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tomlet::shell
