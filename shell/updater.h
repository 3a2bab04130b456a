// The updater: checks the release feed, and when it offers a newer release,
// downloads the archive, verifies its minisign signature and only then
// unpacks the program beside the installed one and swaps it in with a rename.
//
// Archives are tar files, compressed in any way libarchive reads (.tar.gz in
// practice), holding the program as their one regular file; folders in them
// are ignored, anything else is refused. The update key is minisign's public key file, its key
// line, or the base64 encoding of the file; a setting that starts with '/' or "~/" names a file
// holding the key instead, read at each check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fetcher.h"
#include "base/promise.h"
#include "bridge/shell_bridge.h"

namespace tomlet::shell {

class HttpFetcher;

inline constexpr std::int64_t kCheckTimeoutMs = 30'000;
inline constexpr std::int64_t kInstallTimeoutMs = 300'000;
// A feed is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

// Error names besides the feed's, the key's and the signature's own.
inline constexpr std::string_view kInsecureUpdate = "InsecureUpdate";
inline constexpr std::string_view kUpdateCheckFailed = "UpdateCheckFailed";
inline constexpr std::string_view kUpdateDownloadFailed = "UpdateDownloadFailed";
inline constexpr std::string_view kUpdateInstallFailed = "UpdateInstallFailed";
inline constexpr std::string_view kUpdateBusy = "UpdateBusy";

struct UpdaterSettings {
  std::string feedUrl;  // https only, like every URL the feed names
  std::string publicKey;
  std::string runningVersion;
  std::string target;            // this platform's key in the feed's `platforms`
  std::string installedProgram;  // the file a release replaces
  std::string downloadDir;       // where archives are held while they are checked
};

// This platform's target name in release feeds, "linux-" and the processor.
std::string updateTarget();

// The settings of this build: its feed and key, its version, the running
// executable as the installed program, downloads in the cache folder.
UpdaterSettings builtInUpdaterSettings();

using UpdateCheck = std::function<base::Promise<std::optional<bridge::UpdateOffer>>()>;

class Updater {
 public:
  Updater(UpdaterSettings settings, base::Fetcher fetcher);
  // Over an HTTP client of its own that may reach the feed's origin only, so
  // archives are served from the release host too. `trustedCertPath` as for
  // HttpFetcher.
  Updater(UpdaterSettings settings, std::string trustedCertPath);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // An offer when the feed announces a newer release, else nullopt; rejects
  // when the feed cannot be fetched or read, or the key cannot be read. The
  // offer's `install` rejects, leaving the installed program as it was, when
  // the download, the signature or the unpacking fails or takes longer than
  // kInstallTimeoutMs.
  base::Promise<std::optional<bridge::UpdateOffer>> checkForUpdate() const;

  // The check as the pet window's bridge takes it; usable while this updater lives.
  UpdateCheck port() const;

  struct State;

 private:
  std::unique_ptr<HttpFetcher> http_;
  std::shared_ptr<State> state_;
};

}  // namespace tomlet::shell
