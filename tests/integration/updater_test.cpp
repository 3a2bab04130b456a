/*
 * Runs the updater end to end against a local HTTPS release host. Each test publishes a feed and a
 * signed gzip tar archive, builds an Updater whose settings point at a fresh temporary install
 * folder, asks it for an offer, and may install that offer. ReleaseHost serves whatever the
 * fixture put under two paths and counts every request, so tests can prove that a check never
 * downloads the archive. Afterwards expectNothingInstalled compares the install and downloads
 * folders byte for byte. The last test swaps the network for a scripted fetcher on a virtual loop,
 * so it can check the time limits.
 */
#include "shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/virtual_loop.h"
#include "bridge/minisign.h"
#include "bridge/release_feed.h"
#include "shell/http_fetcher.h"
#include "support/fake_fetcher.h"
#include "support/minisign_tool.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

namespace fs = std::filesystem;
using base::Promise;
using support::waitFor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The version the updater is told is running; a feed announcing this version or a lower one must
// not yield an offer.
constexpr const char* kRunning = "0.3.1";
// Content of the installed program before any update; refused installs are checked against it byte
// for byte.
constexpr const char* kOldProgram = "#!/bin/sh\necho 0.3.1\n";

struct Entry {
  std::string name;
  std::string content;
  // Takes libarchive's AE_IF* file type constants; AE_IFDIR entries are written with no size and
  // no data.
  unsigned type = AE_IFREG;  // AE_IFLNK: `content` is the link's target
};

// A gzip-compressed tar archive, made in memory.
std::string tarGz(const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // The archive must fit this fixed 4 MiB buffer; the largest content here, about 200 KB, fits
  // even uncompressed.
  std::string buffer(4 * 1024 * 1024, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.type);
    // Every entry, links and directories included, gets mode 0755.
    archive_entry_set_perm(entry, 0755);
    if (item.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, item.content.c_str());
      // A link keeps its target in the header alone, so its size is zero and no data follows.
      archive_entry_set_size(entry, 0);
    } else if (item.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    if (item.type == AE_IFREG && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into the buffer, so `used` is final only now and the resize
  // must come after it.
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  return buffer;
}

std::string base64(const std::string& text) {
  // The encoded length counts a terminating NUL, which pop_back drops; e.g. 3 bytes give 4
  // characters plus the NUL, a 5-byte buffer cut back to 4.
  std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();
  return encoded;
}

std::string feedJson(const std::string& version, const std::string& url,
                     const std::string& signature) {
  nlohmann::json feed;
  feed["version"] = version;
  feed["notes"] = "Test release";
  feed["pub_date"] = "2026-01-01T00:00:00Z";
  // The entry is keyed by this build's target so the updater finds its own; a feed with empty
  // platforms yields BadReleaseFeed.
  feed["platforms"][updateTarget()] = {{"url", url}, {"signature", signature}};
  return feed.dump();
}

// Every file of a folder with its content.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  // Keyed by file name, so comparisons ignore directory order; subfolders are not descended into.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = support::MinisignTool::read(entry.path().string());
  }
  return files;
}

// The release host: the feed and one archive over HTTPS on loopback, with a
// certificate made for this run.
class ReleaseHost {
 public:
  explicit ReleaseHost(const fs::path& folder) {
    cert_ = (folder / "cert.pem").string();
    const std::string key = (folder / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert_ + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    server_->set_keep_alive_timeout(1);
    // Builds one handler per path. The request is counted before the lookup, so a path answered
    // with 404 still shows up in requests().
    const auto serve = [this](const std::string& path) {
      return [this, path](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        ++requests_[path];
        const auto found = content_.find(path);
        if (found == content_.end()) {
          response.status = 404;
          return;
        }
        response.set_content(found->second, "application/octet-stream");
      };
    };
    server_->Get("/latest.json", serve("/latest.json"));
    server_->Get("/tomlet.tar.gz", serve("/tomlet.tar.gz"));
    // Any free loopback port; zero or less means the bind failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    // Requests are served on this thread, hence every access to content_ and requests_ goes
    // through mutex_.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ReleaseHost() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& cert() const { return cert_; }

  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    content_[path] = std::move(content);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    content_.erase(path);
  }
  // operator[] makes a path never asked for read as 0.
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

 private:
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> content_;
  std::map<std::string, int> requests_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` then names the created folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ / "install");
    fs::create_directory(folder_ / "downloads");
    resetInstall();
    host_ = std::make_unique<ReleaseHost>(folder_);
    // Trusts this run's certificate, so the shared fetcher can reach the host.
    http_ = std::make_unique<HttpFetcher>(std::vector<std::string>{host_->url("/")}, host_->cert());
    releaseKey_ = tool_.makeKey("release");
    // Releases signed with this second key must be refused when the release key is configured.
    tool_.makeKey("other");
  }
  void TearDown() override {
    support::runFor(0);
    // The client is dropped before the host it talks to.
    http_.reset();
    host_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The installed program stands in the install folder, alone.
  void resetInstall() {
    // Clears what an earlier case left, then rewrites the old program with mode 0755.
    for (const auto& entry : fs::directory_iterator(folder_ / "install")) fs::remove(entry);
    std::ofstream(program(), std::ios::binary) << kOldProgram;
    fs::permissions(program(), fs::perms(0755));
  }
  fs::path program() const { return folder_ / "install" / "tomlet"; }

  UpdaterSettings settings(std::string key) const {
    UpdaterSettings settings;
    settings.feedUrl = host_->url("/latest.json");
    // Either the key text itself or the path of a key file; the first test uses the path, an empty
    // value is refused as BadPublicKey.
    settings.publicKey = std::move(key);
    settings.runningVersion = kRunning;
    settings.target = updateTarget();
    settings.installedProgram = program().string();
    settings.downloadDir = (folder_ / "downloads").string();
    return settings;
  }

  // Publishes `archive` as release `version`, its signature's trusted comment
  // signing `signedVersion`.
  void publish(const std::string& version, const std::string& archive,
               const std::string& signedVersion, const std::string& signer = "release") {
    // The trusted comment carries tab-separated fields; the updater compares its version field
    // with the feed's announced version.
    const std::string signature = tool_.sign(
        signer, archive, "timestamp:1767225600\tfile:tomlet.tar.gz\tversion:" + signedVersion);
    host_->put("/tomlet.tar.gz", archive);
    host_->put("/latest.json", feedJson(version, host_->url("/tomlet.tar.gz"), base64(signature)));
  }

  // The check's answer; a failed check fails the test.
  std::optional<std::optional<bridge::UpdateOffer>> offer(const Updater& updater) {
    auto checked = updater.checkForUpdate();
    EXPECT_TRUE(waitFor(checked));
    if (!checked.ok()) {
      ADD_FAILURE() << checked.error().name() << ": " << checked.error().message();
      return std::nullopt;
    }
    return checked.value();
  }

  // The install's outcome: "" when it installed, else "Name: message".
  std::string install(const bridge::UpdateOffer& offer) {
    auto installed = offer.install();
    // Installing downloads and unpacks, so it gets an explicit 20'000 limit in waitFor.
    EXPECT_TRUE(waitFor(installed, 20'000));
    if (installed.ok()) return "";
    return installed.error().name() + ": " + installed.error().message();
  }

  // A refused install must leave the old program untouched and no partial download behind.
  void expectNothingInstalled(const std::string& what) {
    EXPECT_EQ(filesIn(folder_ / "install"),
              (std::map<std::string, std::string>{{"tomlet", kOldProgram}}))
        << what;
    EXPECT_THAT(filesIn(folder_ / "downloads"), IsEmpty()) << what;
  }

  fs::path folder_;
  support::MinisignTool tool_;
  std::string releaseKey_;
  std::unique_ptr<ReleaseHost> host_;
  // One client for the tests that do not try the updater's own.
  std::unique_ptr<HttpFetcher> http_;
  // The padding makes the archive far larger than the 1000 bytes the timeout test lets through.
  const std::string newProgram_ = "#!/bin/sh\necho 1.0.0\n" + std::string(200'000, '#');
};

TEST_F(UpdaterTest, AGoodReleaseIsDownloadedVerifiedAndSwappedIn) {
  // Set before installing so the check below shows the new program takes the old file's mode, not
  // the archive's 0755.
  fs::permissions(program(), fs::perms(0750));
  // The program sits under a top-level folder, which the updater must accept.
  publish("1.0.0", tarGz({{"tomlet-1.0.0", "", AE_IFDIR}, {"tomlet-1.0.0/tomlet", newProgram_}}),
          "1.0.0");
  // The key as a file the setting names.
  Updater updater(settings(tool_.publicKeyPath("release")), host_->cert());
  const auto offered = offer(updater);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "1.0.0");
  EXPECT_EQ(host_->requests("/tomlet.tar.gz"), 0) << "a check downloads nothing";

  EXPECT_EQ(install(**offered), "");
  EXPECT_EQ(filesIn(folder_ / "install"),
            (std::map<std::string, std::string>{{"tomlet", newProgram_}}));
  EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0750)) << "the program keeps its mode";
  EXPECT_THAT(filesIn(folder_ / "downloads"), IsEmpty());
}

TEST_F(UpdaterTest, TheRunningVersionOrAnOlderOneIsNotOffered) {
  // Shares the fixture's fetcher instead of one the updater builds from the certificate.
  Updater updater(settings(releaseKey_), http_->port());
  // Equal, older and a prerelease of the running version; none is newer, so none is offered.
  for (const char* version : {"0.3.1", "0.3.0", "0.3.1-rc.1"}) {
    publish(version, tarGz({{"tomlet", newProgram_}}), version);
    const auto offered = offer(updater);
    ASSERT_TRUE(offered);
    EXPECT_FALSE(*offered) << version;
  }
  // Each of the three checks fetched the feed once and nothing else.
  EXPECT_EQ(host_->requests("/latest.json"), 3);
  EXPECT_EQ(host_->requests("/tomlet.tar.gz"), 0);
  expectNothingInstalled("older");
}

TEST_F(UpdaterTest, ReleasesThatDoNotVerifyOrUnpackAreRefusedWithNothingInstalled) {
  const std::string archive = tarGz({{"tomlet", newProgram_}});
  const std::string otherKey = support::MinisignTool::read(tool_.publicKeyPath("other"));
  struct Case {
    std::string what;
    std::function<void()> publish;
    std::string key;
    std::string refusal;
  };
  // Every case republishes, builds an updater with the case's key and expects the install, not the
  // check, to be refused with the given prefix.
  const std::vector<Case> cases{
      {"tampered archive",
       [&] {
         publish("1.0.0", archive, "1.0.0");
         // Swapped after signing, so the signature covers the old bytes.
         host_->put("/tomlet.tar.gz", tarGz({{"tomlet", "#!/bin/sh\necho evil\n"}}));
       },
       releaseKey_, "SignatureRefused: the release archive does not match its signature"},
      {"wrong key", [&] { publish("1.0.0", archive, "1.0.0"); }, otherKey,
       "SignatureRefused: the release is signed with key"},
      {"signed by another key", [&] { publish("1.0.0", archive, "1.0.0", "other"); }, releaseKey_,
       "SignatureRefused: the release is signed with key"},
      {"version mismatch", [&] { publish("1.0.0", archive, "1.0.1"); }, releaseKey_,
       "SignatureRefused: the signed version 1.0.1 differs from the announced version 1.0.0"},
      {"two files",
       [&] {
         publish("1.0.0", tarGz({{"tomlet", "a"}, {"extra", "b"}}), "1.0.0");
       },
       releaseKey_, "UpdateInstallFailed: the release archive holds more than one file (extra)"},
      {"a link",
       [&] {
         publish("1.0.0", tarGz({{"tomlet", "/bin/sh", AE_IFLNK}}), "1.0.0");
       },
       releaseKey_, "UpdateInstallFailed: the release archive holds tomlet, which is not a plain"},
      {"no archive", [&] { publish("1.0.0", "just some signed bytes", "1.0.0"); }, releaseKey_,
       "UpdateInstallFailed: the release archive cannot be"},
      {"no program",
       [&] {
         publish("1.0.0", tarGz({{"bin", "", AE_IFDIR}}), "1.0.0");
       },
       releaseKey_, "UpdateInstallFailed: the release archive holds no program"},
      {"archive missing",
       [&] {
         publish("1.0.0", archive, "1.0.0");
         host_->remove("/tomlet.tar.gz");
       },
       releaseKey_, "UpdateDownloadFailed: the release archive answered HTTP 404"},
  };
  for (const auto& c : cases) {
    // Restores the old program alone, because the previous case's check ran against the same
    // folder.
    resetInstall();
    c.publish();
    Updater updater(settings(c.key), http_->port());
    const auto offered = offer(updater);
    // Every case must pass the check; signatures and archive contents are examined only when
    // installing.
    ASSERT_TRUE(offered && *offered) << c.what;
    EXPECT_THAT(install(**offered), HasSubstr(c.refusal)) << c.what;
    expectNothingInstalled(c.what);
  }
}

TEST_F(UpdaterTest, AFailedCheckSaysWhyAndOffersNothing) {
  const std::string archive = tarGz({{"tomlet", newProgram_}});
  // Maps a check to "offer", "none" or "Name: message".
  const auto outcome = [this](const UpdaterSettings& settings) -> std::string {
    Updater updater(settings, http_->port());
    auto checked = updater.checkForUpdate();
    EXPECT_TRUE(waitFor(checked));
    if (checked.ok()) return checked.value() ? "offer" : "none";
    return checked.error().name() + ": " + checked.error().message();
  };

  // Nothing is published yet, so the feed answers 404.
  EXPECT_EQ(outcome(settings(releaseKey_)),
            "UpdateCheckFailed: the release feed answered HTTP 404");
  host_->put("/latest.json", R"({"version":"1.0.0","platforms":{}})");
  EXPECT_EQ(outcome(settings(releaseKey_)),
            "BadReleaseFeed: the release feed has no entry for " + updateTarget());
  // The check already parses the signature, so this value is refused before any install.
  host_->put("/latest.json", feedJson("1.0.0", host_->url("/tomlet.tar.gz"), "unsigned"));
  EXPECT_THAT(outcome(settings(releaseKey_)), HasSubstr("BadSignature: "));
  // Every address an update comes from is https; so is the archive's.
  publish("1.0.0", archive, "1.0.0");
  auto plain = settings(releaseKey_);
  plain.feedUrl = "http://127.0.0.1:1/latest.json";
  EXPECT_THAT(outcome(plain), HasSubstr("InsecureUpdate: the release feed is not an https"));
  // The feed itself is https here; only the archive address it announces is not.
  host_->put("/latest.json", feedJson("1.0.0", "http://127.0.0.1:1/tomlet.tar.gz", "s"));
  EXPECT_THAT(outcome(settings(releaseKey_)), HasSubstr("InsecureUpdate: the release archive"));

  // Taken now so the two key failures below can be shown to fetch no feed.
  const int asked = host_->requests("/latest.json");
  EXPECT_EQ(outcome(settings("")), "BadPublicKey: no update key is set");
  EXPECT_THAT(outcome(settings((folder_ / "missing.pub").string())),
              HasSubstr("BadPublicKey: the update key file"));
  EXPECT_EQ(host_->requests("/latest.json"), asked) << "without a key, no feed is fetched";
  EXPECT_EQ(host_->requests("/tomlet.tar.gz"), 0);
  expectNothingInstalled("failed checks");
}

TEST_F(UpdaterTest, ArchivesComeFromTheFeedsHostOnly) {
  const std::string archive = tarGz({{"tomlet", newProgram_}});
  publish("1.0.0", archive, "1.0.0");
  // Signed over the same bytes with the right version, so only the archive's host differs from the
  // feed's.
  const std::string signature =
      base64(tool_.sign("release", archive, "timestamp:1\tversion:1.0.0"));
  std::string elsewhere = host_->url("/tomlet.tar.gz");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  host_->put("/latest.json", feedJson("1.0.0", elsewhere, signature));
  Updater updater(settings(releaseKey_), host_->cert());
  const auto offered = offer(updater);
  ASSERT_TRUE(offered && *offered);
  EXPECT_THAT(install(**offered), HasSubstr("OriginRefused"));
  expectNothingInstalled("another host");
}

// Marks a promise as awaited, so its rejection is this test's to read.
template <class T>
Promise<T> watched(Promise<T> promise) {
  // An empty handler on settling is enough to mark the promise as awaited.
  promise.onSettled([](const Promise<T>&) {});
  return promise;
}

// The time limits, on a scripted network and a loop whose time moves when told.
TEST_F(UpdaterTest, TheCheckHasThirtySecondsAndTheInstallFiveMinutes) {
  base::VirtualLoop loop;
  fakes::FakeFetcher network(loop.ports());
  // The fetch never answers, so only the check's timer can settle it.
  network.hang();
  Updater updater(settings(releaseKey_), network.port());

  auto checked = watched(updater.checkForUpdate());
  // One millisecond short of the limit nothing has settled; the last millisecond times the check
  // out.
  loop.advance(kCheckTimeoutMs - 1);
  EXPECT_FALSE(checked.settled());
  loop.advance(1);
  ASSERT_TRUE(checked.settled());
  EXPECT_EQ(checked.error().name(), base::kTimeoutError);
  // The fetch itself was given the same limit.
  EXPECT_EQ(network.request(0).timeLimitMs, kCheckTimeoutMs);

  const std::string archive = tarGz({{"tomlet", newProgram_}});
  const std::string signature =
      base64(tool_.sign("release", archive, "timestamp:1\tversion:1.0.0"));
  // Scripted answers go to the later requests in order: the feed first, then the archive.
  network.answer({.pieces = {feedJson("1.0.0", "https://127.0.0.1:1/tomlet.tar.gz", signature)}});
  // 1000 bytes arrive, then the next piece waits kInstallTimeoutMs, so the install timer fires
  // first.
  network.answer({.pieces = {archive.substr(0, 1000)}, .pieceDelayMs = kInstallTimeoutMs});
  auto again = updater.checkForUpdate();
  loop.settle();
  ASSERT_TRUE(again.settled() && again.ok());
  ASSERT_TRUE(again.value());
  auto installing = watched(again.value()->install());
  // Moves time on so the first install is under way before the second is asked for.
  loop.advance(1);
  // One install at a time.
  auto second = watched(again.value()->install());
  loop.settle();
  ASSERT_TRUE(second.settled());
  EXPECT_EQ(second.error().name(), kUpdateBusy);

  // Counting from the first install call, 1 + (limit − 2) leaves it one millisecond short; the
  // next millisecond times it out.
  loop.advance(kInstallTimeoutMs - 2);
  EXPECT_FALSE(installing.settled());
  loop.advance(1);
  ASSERT_TRUE(installing.settled());
  EXPECT_EQ(installing.error().name(), base::kTimeoutError);
  // Request 0 was the hung check, 1 the feed and 2 the archive; the busy install made no request.
  EXPECT_EQ(network.request(2).timeLimitMs, kInstallTimeoutMs);
  expectNothingInstalled("timed out");
}

}  // namespace
}  // namespace tomlet::shell
