/*
 * Checks a release feed and installs a signed release over the running program. A check reads the
 * update key, fetches the feed over https with a size cap and, when the feed names a newer release
 * for this target, returns an offer whose install closure shares the updater's State. The install
 * downloads the archive into an unnamed temporary file while hashing it, verifies the minisign
 * signature over that hash, then unpacks the archive's single regular file on a pool thread beside
 * the program and renames it over. That result settles back on the main thread. The State's
 * installing flag lets only one install run at a time.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "bridge/minisign.h"
#include "bridge/release_feed.h"
#include "build_config.h"
#include "shell/http_fetcher.h"
#include "shell/updater.h"
#include "shell/xdg.h"

namespace tomlet::shell {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Promise;
using Clock = std::chrono::steady_clock;

// Caps how much of a key file is read; anything longer is refused rather than parsed.
constexpr std::size_t kMaxKeyFileBytes = 4096;
// Read size libarchive is asked to use when it pulls from the downloaded archive's descriptor.
constexpr std::size_t kArchiveBlockBytes = 64 * 1024;

// Builds an error whose message ends with the system's text for errno `code`, e.g. "cannot make a
// file in /x: Permission denied".
Error systemError(std::string_view name, const std::string& what, int code) {
  return Error(std::string(name), what + ": " + std::strerror(code));
}

void requireHttps(const std::string& url, const std::string& what) {
  if (url.rfind("https://", 0) != 0) {
    throw Error(std::string(kInsecureUpdate), what + " is not an https address: " + url);
  }
}

// The key as the setting gives it, or as the file it names holds it.
bridge::MinisignKey readUpdateKey(const std::string& setting) {
  // Checked first because the later path.front() needs at least one character.
  if (setting.empty()) throw Error(std::string(bridge::kBadPublicKey), "no update key is set");
  std::string path = setting;
  // Expands a leading ~ with HOME: HOME=/home/a and ~/k.pub give /home/a/k.pub. An unset or
  // relative HOME is refused so the result is still absolute.
  if (path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') {
      throw Error(std::string(bridge::kBadPublicKey),
                  "the update key file " + setting + " is under a home folder that is not set");
    }
    path = std::string(home) + path.substr(1);
  }
  // Anything not starting with '/' after expansion is the key text itself, parsed as given.
  if (path.front() != '/') return bridge::parseMinisignKey(setting);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw Error(std::string(bridge::kBadPublicKey),
                "the update key file " + path + " cannot be read");
  }
  // Reads one byte beyond the cap so an oversized file shows: a 5000-byte file yields 4097 bytes
  // and is refused, a 4096-byte one is kept whole.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxKeyFileBytes) {
    throw Error(std::string(bridge::kBadPublicKey),
                "the update key file " + path + " is too large to be a key");
  }
  return bridge::parseMinisignKey(text);
}

// A file descriptor closed with its owner.
class Fd {
 public:
  // -1 means no descriptor; the destructor closes only values of 0 and above.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because write may store fewer bytes than asked; each pass drops what was written, and an
// interrupted call (EINTR) is retried instead of failing.
void writeAll(int fd, std::string_view data, std::string_view errorName, const std::string& what) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw systemError(errorName, what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The archive while it downloads and is checked: a file without a name, so
// nothing else can change it between the check and the unpacking, and nothing
// is left behind whatever happens.
class Download {
 public:
  explicit Download(const std::string& dir) {
    if (!ensureDir(dir)) {
      throw systemError(kUpdateDownloadFailed, "cannot make the download folder " + dir, errno);
    }
    std::string pattern = (fs::path(dir) / "update-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    // Right after creation the name is unlinked; from then on the descriptor is the only way to
    // the file, and closing it frees the space.
    if (fd < 0) throw systemError(kUpdateDownloadFailed, "cannot make a file in " + dir, errno);
    ::unlink(pattern.c_str());
    fd_ = std::make_unique<Fd>(fd);
  }
  int fd() const { return fd_->get(); }
  // Every downloaded piece goes through here; a failed write throws kUpdateDownloadFailed with the
  // system reason.
  void write(std::string_view piece) {
    writeAll(fd(), piece, kUpdateDownloadFailed, "cannot keep the downloaded archive");
  }

 private:
  std::unique_ptr<Fd> fd_;
};

// The new program beside the installed one until it is renamed over it; a
// file that was not renamed is removed.
class Staging {
 public:
  // The staging name sits in the program's own folder with a leading dot, e.g. /opt/t/tomlet gives
  // /opt/t/.tomlet.update-AbC123; staying in one folder keeps the later rename on one filesystem,
  // where rename replaces the target in one step.
  explicit Staging(const fs::path& program) {
    path_ =
        (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      throw systemError(kUpdateInstallFailed,
                        "cannot write beside the installed program " + program.string(), errno);
    }
    fd_ = std::make_unique<Fd>(fd);
  }
  // Unlinks the staging file on any exit before renameOver succeeded, including a throw during
  // unpacking.
  ~Staging() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  int fd() const { return fd_->get(); }
  // renamed_ is set only after rename returns 0, so a failed rename still leaves the destructor to
  // remove the staged file.
  void renameOver(const fs::path& program) {
    if (::rename(path_.c_str(), program.c_str()) != 0) {
      throw systemError(kUpdateInstallFailed, "cannot replace " + program.string(), errno);
    }
    renamed_ = true;
  }

 private:
  std::string path_;
  std::unique_ptr<Fd> fd_;
  bool renamed_ = false;
};

class ArchiveReader {
 public:
  // Throws if libarchive cannot allocate a reader; tar is the only format enabled, while every
  // compression filter libarchive knows is.
  ArchiveReader() : archive_(archive_read_new()) {
    if (!archive_) throw Error(std::string(kUpdateInstallFailed), "libarchive could not start");
    // Any compression, but tar alone: formats such as mtree may point at
    // other files on this machine.
    archive_read_support_filter_all(archive_);
    archive_read_support_format_tar(archive_);
  }
  ~ArchiveReader() { archive_read_free(archive_); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* get() const { return archive_; }
  // Builds an install error from libarchive's last message, falling back to a fixed text when it
  // has none.
  Error failure(const std::string& what) const {
    const char* reason = archive_error_string(archive_);
    return Error(std::string(kUpdateInstallFailed),
                 what + ": " + (reason ? reason : "unknown archive error"));
  }

 private:
  archive* archive_;
};

void checkDeadline(Clock::time_point deadline) {
  // Throws the shared timeout error once the steady clock passes the deadline; the message gives
  // the budget in seconds, 300 for 300000 ms.
  if (Clock::now() > deadline) {
    throw Error(std::string(base::kTimeoutError), "the update was not installed within " +
                                                      std::to_string(kInstallTimeoutMs / 1000) +
                                                      " seconds");
  }
}

// Copies one entry's data block by block; the descriptor is moved to each block's offset first, so
// an entry read as sparse blocks keeps its layout with gaps left as holes. The deadline is checked
// after every block, so a slow archive stops mid-entry.
void copyEntry(const ArchiveReader& reader, int fd, Clock::time_point deadline) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int status = archive_read_data_block(reader.get(), &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    if (status != ARCHIVE_OK) throw reader.failure("the release archive cannot be unpacked");
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      throw systemError(kUpdateInstallFailed, "cannot write the new program", errno);
    }
    writeAll(fd, std::string_view(static_cast<const char*>(block), size), kUpdateInstallFailed,
             "cannot write the new program");
    checkDeadline(deadline);
  }
}

// Unpacks the verified archive beside `program` and renames the result over
// it. Blocking: runs off the main thread.
void installFrom(int archiveFd, const fs::path& program, Clock::time_point deadline) {
  // lstat rather than stat, so a program path that is a symbolic link fails S_ISREG and is refused
  // instead of being replaced by a plain file.
  struct stat installed {};
  if (::lstat(program.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode)) {
    throw Error(std::string(kUpdateInstallFailed),
                "the installed program " + program.string() + " is not a file");
  }
  // The download left the offset at the archive's end; reading starts again from byte 0.
  if (::lseek(archiveFd, 0, SEEK_SET) < 0) {
    throw systemError(kUpdateInstallFailed, "cannot read the downloaded archive", errno);
  }
  ArchiveReader reader;
  if (archive_read_open_fd(reader.get(), archiveFd, kArchiveBlockBytes) != ARCHIVE_OK) {
    throw reader.failure("the release archive cannot be opened");
  }

  // Stays null until the first regular file, so the staging file is only made once there is a
  // program to write.
  std::unique_ptr<Staging> staging;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) throw reader.failure("the release archive cannot be unpacked");
    const char* name = archive_entry_pathname(entry);
    const std::string entryName = name ? name : "";
    // Folders are skipped; any other non-regular entry, or a regular entry that is a hard link to
    // another entry, is refused.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      throw Error(std::string(kUpdateInstallFailed),
                  "the release archive holds " + entryName + ", which is not a plain file");
    }
    // A second regular file means the archive is not a single program; it is refused even after
    // the first was written, and the Staging destructor removes that first copy.
    if (staging) {
      throw Error(std::string(kUpdateInstallFailed),
                  "the release archive holds more than one file (" + entryName + ")");
    }
    staging = std::make_unique<Staging>(program);
    copyEntry(reader, staging->fd(), deadline);
  }
  // An archive holding only folders, or nothing, ends here.
  if (!staging) {
    throw Error(std::string(kUpdateInstallFailed), "the release archive holds no program");
  }

  // Gives the new file the installed program's permission bits, masked to 0777 so setuid and
  // similar bits are dropped, in place of mkstemp's 0600, then flushes its data so the name never
  // points at contents not yet on disk.
  if (::fchmod(staging->fd(), installed.st_mode & 0777) != 0 || ::fsync(staging->fd()) != 0) {
    throw systemError(kUpdateInstallFailed, "cannot finish the new program", errno);
  }
  // The last point where a timeout still leaves the installed program untouched.
  checkDeadline(deadline);
  staging->renameOver(program);
  // The rename itself reaches the disk with its folder.
  const Fd folder(::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: if the folder cannot be opened the rename stands without this sync.
  if (folder.get() >= 0) ::fsync(folder.get());
}

// installFrom blocks, so it runs on Qt's global thread pool; the returned promise settles later.
Promise<void> installInBackground(std::shared_ptr<Download> download, fs::path program,
                                  Clock::time_point deadline) {
  Promise<void> done;
  QThreadPool::globalInstance()->start([done, download, program, deadline]() mutable {
    // The worker catches every exception so none escapes into the pool thread; exceptions other
    // than Error are turned into an Error.
    std::optional<Error> failure;
    try {
      installFrom(download->fd(), program, deadline);
    } catch (const Error& error) {
      failure = error;
    } catch (...) {
      failure = Error::fromException(std::current_exception());
    }
    // Promises settle on the main thread only.
    QMetaObject::invokeMethod(
        qApp,
        [done = std::move(done), failure = std::move(failure), download = std::move(download)] {
          // The download was moved into this main-thread call, so its descriptor stays open until
          // the result is delivered.
          if (failure) {
            done.reject(*failure);
          } else {
            done.resolve();
          }
        },
        Qt::QueuedConnection);
  });
  return done;
}

// Leaves a response's body unread when a request is given up.
void let(const base::FetchResponse& response) {
  // Cancelling the body stops the transfer of a response that will not be read, after a bad status
  // or a failed write.
  if (response.body) response.body->cancel();
}

}  // namespace

// Shared by the Updater, every check and every offer's install closure through shared_ptr, so an
// offer made by a check can still install after that check's promise has settled.
struct Updater::State {
  UpdaterSettings settings;
  base::Fetcher fetcher;
  // True from an install's busy test until its Installing mark is destroyed.
  bool installing = false;
};

namespace {

using State = Updater::State;

// Clears the installing mark however the install ends.
struct Installing {
  // The flag drops when this mark is destroyed together with install's locals.
  std::shared_ptr<State> state;
  ~Installing() { state->installing = false; }
};

Promise<void> install(std::shared_ptr<State> state, bridge::Release release,
                      bridge::MinisignKey key) {
  // The busy test comes before the flag and the mark are set, so a refused second install leaves
  // the running install's flag untouched.
  if (state->installing) {
    throw Error(std::string(kUpdateBusy), "an update is being installed already");
  }
  state->installing = true;
  const Installing mark{state};
  // One deadline for the whole install: download and unpacking share the 300-second budget, and
  // the fetch time limit is the same 300000 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kInstallTimeoutMs);
  // Parsing the signature before any download fails fast on a malformed one.
  const auto signature = bridge::parseMinisignSignature(release.signature);
  const fs::path program(state->settings.installedProgram);
  // Made before the request so an unusable download folder fails without touching the network.
  auto download = std::make_shared<Download>(state->settings.downloadDir);

  base::FetchRequest request;
  request.url = release.url;
  request.timeLimitMs = kInstallTimeoutMs;
  auto fetched = state->fetcher(std::move(request));
  const base::FetchResponse response = co_await fetched;
  // Only 200 is accepted; any other status cancels the body and fails with the status in the
  // message.
  if (response.status != 200) {
    let(response);
    throw Error(std::string(kUpdateDownloadFailed),
                "the release archive answered HTTP " + std::to_string(response.status));
  }
  bridge::ArchiveHash hash;
  // Each piece is hashed and kept in one pass, so the signature is checked against exactly the
  // bytes later unpacked; an empty optional ends the stream.
  while (true) {
    auto next = response.body->read();
    const auto piece = co_await next;
    if (!piece) break;
    hash.update(*piece);
    try {
      download->write(*piece);
    } catch (...) {
      let(response);
      throw;
    }
  }

  // Unpacking starts only after verification returns; the release version is passed along with the
  // finished hash and the key.
  bridge::verifyRelease(signature, key, hash.finish(), release.version);
  auto installed = installInBackground(download, program, deadline);
  co_await installed;
}

// Gathers the body into one string until the stream ends; once the total passes kMaxFeedBytes
// (1048576) the stream is cancelled and the feed refused, so 1048577 bytes or more fail.
Promise<std::string> readFeed(std::shared_ptr<base::BodyStream> body) {
  std::string feed;
  while (true) {
    auto next = body->read();
    const auto piece = co_await next;
    if (!piece) co_return feed;
    feed += *piece;
    if (feed.size() > kMaxFeedBytes) {
      body->cancel();
      throw Error(std::string(bridge::kBadReleaseFeed),
                  "the release feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
    }
  }
}

// The key is read and the feed URL checked before any request, so a missing key or a plain-http
// feed fails without network traffic; the key is read again at each check, so an edited key file
// takes effect at the next one.
Promise<std::optional<bridge::UpdateOffer>> check(std::shared_ptr<State> state) {
  const auto key = readUpdateKey(state->settings.publicKey);
  requireHttps(state->settings.feedUrl, "the release feed");

  base::FetchRequest request;
  request.url = state->settings.feedUrl;
  request.headers = {{"Accept", "application/json"}};
  request.timeLimitMs = kCheckTimeoutMs;
  auto fetched = state->fetcher(std::move(request));
  const base::FetchResponse response = co_await fetched;
  if (response.status != 200) {
    let(response);
    throw Error(std::string(kUpdateCheckFailed),
                "the release feed answered HTTP " + std::to_string(response.status));
  }
  auto read = readFeed(response.body);
  const std::string feed = co_await read;

  // nullopt when the feed offers nothing newer for this target; the check then resolves with no
  // offer.
  auto release =
      bridge::offeredRelease(feed, state->settings.runningVersion, state->settings.target);
  if (!release) co_return std::nullopt;
  // The archive URL from the feed must be https too, checked now rather than at install time.
  requireHttps(release->url, "the release archive");
  // A signature that cannot even be read fails the check, not a later install.
  bridge::parseMinisignSignature(release->signature);

  bridge::UpdateOffer offer;
  offer.version = release->version;
  // The closure copies the release and the parsed key and holds the State, so a later install uses
  // what this check saw, not a re-read key.
  offer.install = [state, release = *release, key] { return install(state, release, key); };
  co_return offer;
}

}  // namespace

// Chosen at compile time; a build for any other processor stops at #error.
std::string updateTarget() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no release target for this processor"
#endif
}

// Every value comes from the build configuration, the running program or the cache folder; nothing
// is taken from the feed.
UpdaterSettings builtInUpdaterSettings() {
  UpdaterSettings settings;
  settings.feedUrl = std::string(buildconfig::kUpdateFeedUrl);
  settings.publicKey = std::string(buildconfig::kUpdatePublicKey);
  settings.runningVersion = std::string(buildconfig::kVersion);
  settings.target = updateTarget();
  // Read (and kept by Qt) before any release is renamed over it: from then on the
  // running image has no name of its own.
  settings.installedProgram = QCoreApplication::applicationFilePath().toStdString();
  settings.downloadDir = cacheDir();
  return settings;
}

// Uses the given fetcher as it is; http_ stays null.
Updater::Updater(UpdaterSettings settings, base::Fetcher fetcher)
    : state_(std::make_shared<State>(State{std::move(settings), std::move(fetcher)})) {}

// http_ is declared before state_, so it is built first, from settings.feedUrl before settings is
// moved into the State, and its port exists when the State takes it.
Updater::Updater(UpdaterSettings settings, std::string trustedCertPath)
    : http_(std::make_unique<HttpFetcher>(std::vector<std::string>{settings.feedUrl},
                                          std::move(trustedCertPath))),
      state_(std::make_shared<State>(State{std::move(settings), http_->port()})) {}

Updater::~Updater() = default;

Promise<std::optional<bridge::UpdateOffer>> Updater::checkForUpdate() const {
  return check(state_);
}

// The returned function holds the State by shared_ptr; each call runs a fresh check.
UpdateCheck Updater::port() const {
  return [state = state_] { return check(state); };
}

}  // namespace tomlet::shell
