/*
 * FileStore keeps string values by key in a JSON object in store.json inside the folder it is
 * given, and these tests check that on disk. Each test gets a fresh temporary root, and the folder
 * below it is left for the store to create. A sink collects every line the store logs, so each
 * test can require silence, one complaint or two. The helpers write or read the file, find the
 * store.json.damaged-* copies and read permission bits. Parameterised suites cover each way the
 * file can be damaged at start and each way a later write can fail.
 */
#include "shell/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tomlet::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class FileStoreTest : public ::testing::Test {
 public:
  // mkdtemp fills in the XXXXXX of the writable buffer and creates that directory; the folder
  // below it is left for the store to create.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = (root_ / "tomlet").string();
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights come back first so remove_all can empty a folder a test left read-only; the
    // error_code overloads turn a missing path into no failure.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  FileStore::LogSink sink() {
    // The sink captures this fixture, so it must not be used after the fixture is gone.
    return [this](std::string_view line) { log_.emplace_back(line); };
  }
  std::string file() const { return folder_ + "/store.json"; }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeFile(const std::string& text) {
    fs::create_directories(folder_);
    // The unnamed stream is closed at the end of the statement, so the file is complete before any
    // store reads it.
    std::ofstream(file()) << text;
  }
  std::vector<fs::path> damagedCopies() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      // Only copies in the store's own folder with this prefix are counted.
      if (entry.path().filename().string().starts_with("store.json.damaged-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // 0600 means exactly owner read and write.
    return info.st_mode & 07777;
  }

  fs::path root_;
  std::string folder_;
  std::vector<std::string> log_;
};

TEST_F(FileStoreTest, ValuesSurviveANewInstanceInAFileOnlyTheUserCanRead) {
  {
    FileStore store(folder_, sink());
    // In a fresh folder there is no file yet, and a missing key reads as nullopt.
    EXPECT_EQ(store.get("language"), std::nullopt);
    store.set("language", "fr");
    store.set("snoozed-until", "1765555200000");
    store.set("supabase.auth.token", "{\"access_token\":\"\\u00e9\"}");
    store.remove("snoozed-until");
    // Removing a key that was never set is no error: the log stays empty.
    store.remove("never-set");
  }
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // Writes go through store.json.tmp (see TempPathTaken), and none may be left behind.
  EXPECT_FALSE(fs::exists(file() + ".tmp"));

  FileStore again(folder_, sink());
  EXPECT_EQ(again.get("language"), "fr");
  EXPECT_EQ(again.get("snoozed-until"), std::nullopt);
  EXPECT_EQ(again.get("supabase.auth.token"), "{\"access_token\":\"\\u00e9\"}");
  // The message after << is evaluated only when the check fails, that is when log_ has a line to
  // show.
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(FileStoreTest, ALoosenedFileIsMadePrivateAgainAtStart) {
  writeFile(R"({"language": "en"})");
  // Adding read for others makes the mode 0604, which the store must narrow back to 0600.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  FileStore store(folder_, sink());
  EXPECT_EQ(store.get("language"), "en");
  EXPECT_EQ(modeOf(file()), 0600u);
}

// name becomes the test name, make creates the bad state, and logged is text the one log line must
// contain.
struct Damage {
  std::string name;
  std::function<void(FileStoreTest&)> make;
  std::string logged;
};

class DamagedStoreTest : public FileStoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStoreTest, IsMovedAsideAndTheStoreStartsEmpty) {
  GetParam().make(*this);
  // A directory in the file's place has no contents to read, so only the other cases compare the
  // copy with the original.
  const bool aDirectory = fs::is_directory(file());
  const std::string before = aDirectory ? "" : contents(file());

  FileStore store(folder_, sink());
  EXPECT_EQ(store.get("language"), std::nullopt);
  auto copies = damagedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].filename().string(),
              ::testing::MatchesRegex("store\\.json\\.damaged-[0-9]{8}T[0-9]{6}Z"));
  if (!aDirectory) {
    EXPECT_EQ(contents(copies[0]), before);
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr(GetParam().logged));
  EXPECT_THAT(log_[0], HasSubstr(copies[0].string()));

  // The store works from there on, and a second damage keeps the first copy.
  store.set("language", "fr");
  // A second store reading from disk shows the value was written, not just kept in memory.
  EXPECT_EQ(FileStore(folder_, sink()).get("language"), "fr");
  writeFile("{");
  // The second damage follows with no pause, yet two copies are expected, so the naming must not
  // let the second copy replace the first.
  FileStore(folder_, sink());
  EXPECT_EQ(damagedCopies().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStoreTest,
    ::testing::Values(
        Damage{"NotJson", [](FileStoreTest& t) { t.writeFile("{\"language\": \"fr\""); },
               "is not JSON"},
        Damage{"Empty", [](FileStoreTest& t) { t.writeFile(""); }, "is not JSON"},
        Damage{"AnArray", [](FileStoreTest& t) { t.writeFile(R"(["fr"])"); },
               "is not a JSON object"},
        Damage{"ANumberValue",
               [](FileStoreTest& t) { t.writeFile(R"({"language": "fr", "set-up": 1})"); },
               "not a string"},
        // Unreadable whoever we run as (permissions do not stop root).
        Damage{"ADirectory", [](FileStoreTest& t) { fs::create_directories(t.file()); },
               "cannot be read"}),
    [](const auto& info) { return info.param.name; });

// Unlike the unreadable directory, a file that cannot be opened is logged as "cannot be opened".
TEST_F(FileStoreTest, AFileWithoutReadPermissionIsMovedAside) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  writeFile(R"({"language": "fr"})");
  fs::permissions(file(), fs::perms::none);
  FileStore store(folder_, sink());
  EXPECT_EQ(store.get("language"), std::nullopt);
  EXPECT_EQ(damagedCopies().size(), 1u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("cannot be opened"));
}

// Each makes the next write of the store fail and answers what undoes it.
struct WriteFault {
  std::string name;
  std::function<std::function<void()>(FileStoreTest&)> make;
  bool needsNonRoot = false;
};

class FailedWriteTest : public FileStoreTest, public ::testing::WithParamInterface<WriteFault> {};

// Each fault must leave the old file unchanged on disk while the new values are kept in memory and
// are written later.
TEST_P(FailedWriteTest, KeepsTheOldFileAndTheValueForThisRun) {
  if (GetParam().needsNonRoot && ::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  FileStore store(folder_, sink());
  store.set("language", "en");
  // The file now holds language "en"; that text must survive the failed writes.
  const std::string before = contents(file());

  auto undo = GetParam().make(*this);
  store.set("language", "fr");
  // Two changes under the fault give two failed writes, and so two log lines.
  store.set("nudge-last-at", std::string(4096, '7'));
  // The fault is undone before the checks, so reading the file and the later writes are not hit by
  // it.
  undo();

  EXPECT_EQ(store.get("language"), "fr");
  EXPECT_EQ(contents(file()), before);
  EXPECT_EQ(modeOf(file()), 0600u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_THAT(log_[0], HasSubstr("could not write " + file()));
  EXPECT_THAT(log_[0], HasSubstr("previous file is kept"));
  // A new store reading from disk still sees "en", while the first store answers "fr" from memory.
  EXPECT_EQ(FileStore(folder_, sink()).get("language"), "en");

  // Once the fault is gone the next change writes everything kept in memory.
  store.set("set-up", "yes");
  FileStore after(folder_, sink());
  EXPECT_EQ(after.get("language"), "fr");
  EXPECT_EQ(after.get("set-up"), "yes");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedWriteTest,
    ::testing::Values(
        // The temp file cannot be created, whoever we run as.
        WriteFault{"TempPathTaken",
                   [](FileStoreTest& t) -> std::function<void()> {
                     // A directory at the temp path cannot be opened as a file, even by root.
                     const std::string temp = t.file() + ".tmp";
                     fs::create_directory(temp);
                     return [temp] { fs::remove(temp); };
                   }},
        // A full disk: writes past the size limit fail with EFBIG, for root too.
        WriteFault{"DiskFull",
                   [](FileStoreTest&) -> std::function<void()> {
                     rlimit old{};
                     ::getrlimit(RLIMIT_FSIZE, &old);
                     rlimit tight = old;
                     // With a limit of 8 bytes, writing store.json fails with EFBIG; the default
                     // action of SIGXFSZ ends the process, so it is ignored until the undo puts
                     // back the old handler and limit.
                     tight.rlim_cur = 8;
                     auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
                     ::setrlimit(RLIMIT_FSIZE, &tight);
                     return [old, previousHandler] {
                       ::setrlimit(RLIMIT_FSIZE, &old);
                       std::signal(SIGXFSZ, previousHandler);
                     };
                   }},
        WriteFault{"ReadOnlyFolder",
                   [](FileStoreTest& t) -> std::function<void()> {
                     // Without write permission on the folder no temp file can be made there, but
                     // root ignores that, hence needsNonRoot.
                     fs::permissions(t.folder_, fs::perms::owner_read | fs::perms::owner_exec);
                     return [folder = t.folder_] { fs::permissions(folder, fs::perms::owner_all); };
                   },
                   true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tomlet::shell
