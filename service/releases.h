// The release host: archives in the data folder's releases/ folder, each
// with its minisign signature, and the feed latest.json announcing the
// newest. On first start it holds one release of the running version, so the
// app finds a valid feed and nothing newer; tests publish newer ones.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "service/minisign.h"

namespace tomlet::service {

// The feed's target name for this build's platform.
std::string platformName();

class Releases {
 public:
  Releases(std::filesystem::path folder, SigningKey key, std::string runningVersion);

  // Signs and stores an archive of `version` (x.y.z); false for a bad version.
  bool publish(const std::string& version, const std::string& archive, const std::string& notes);
  // latest.json for the newest release, archive URLs under `origin`.
  std::string feed(const std::string& origin);
  std::optional<std::string> archive(const std::string& fileName);

 private:
  std::filesystem::path folder_;
  SigningKey key_;
  std::mutex mutex_;
};

}  // namespace tomlet::service
