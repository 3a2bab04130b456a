/*
 * Tests LoginItem against a scratch folder tree that each test makes fresh, so the user and system
 * autostart folders never touch the real home. Every test builds a LoginItem from places(), which
 * points the user folder at root_/config/autostart and one system folder at root_/etc/autostart,
 * and gives an entry name and a program path holding a space and a dollar sign. The tests turn the
 * item on and off, and read or plant desktop files, to check what opensAtLogin reports, what text
 * is written and which error name setOpenAtLogin returns. The last test drives the same entry
 * through NativeCommands.
 */
#include "shell/login_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/native_commands.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so pattern must be a writable buffer; on
    // success it holds the name of the created folder.
    std::string pattern = (fs::temp_directory_path() / "login-item-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full rights on config before removing anything, since remove_all cannot
    // delete entries inside a folder without write permission; errors go to ignored, so teardown
    // goes on when config was never made.
    fs::permissions(root_ / "config", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // The program path holds a space and a dollar sign, so the Exec line written for it must be both
  // quoted and escaped.
  LoginItem::Places places() const {
    return {(root_ / "config/autostart").string(),
            {(root_ / "etc/autostart").string()},
            "org.example.Pet.desktop",
            "/opt/My Pet/bin/pet$1"};
  }
  fs::path userEntry() const { return root_ / "config/autostart/org.example.Pet.desktop"; }
  fs::path systemEntry() const { return root_ / "etc/autostart/org.example.Pet.desktop"; }

  // Missing parent folders are made first, so a test can plant an entry, or a plain file where a
  // folder is expected.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
};

TEST_F(LoginItemTest, OnAndOffRoundTrip) {
  const LoginItem item(places());
  EXPECT_FALSE(item.opensAtLogin());
  // Turning off with no entry is an error named LoginItemRemoveJobNotFound, while turning on twice
  // succeeds (see below).
  EXPECT_EQ(item.setOpenAtLogin(false), "LoginItemRemoveJobNotFound");

  EXPECT_EQ(item.setOpenAtLogin(true), std::nullopt);
  EXPECT_TRUE(item.opensAtLogin());
  const std::string text = read(userEntry());
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\n"));
  // Quoted for the Exec rules ($ escaped), then each backslash doubled.
  EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/My Pet/bin/pet\\\\$1\"\n"));
  // The sibling .tmp file must not remain once the entry has been written.
  EXPECT_FALSE(fs::exists(userEntry().string() + ".tmp"));

  EXPECT_EQ(item.setOpenAtLogin(true), std::nullopt) << "already on counts as done";
  EXPECT_EQ(item.setOpenAtLogin(false), std::nullopt);
  EXPECT_FALSE(fs::exists(userEntry()));
  EXPECT_FALSE(item.opensAtLogin());
}

TEST_F(LoginItemTest, HiddenOrDisabledEntriesAreOff) {
  const LoginItem item(places());
  // The three entries cover Hidden, the GNOME enable key set to false, and spaces around the
  // equals sign; each must read as off.
  for (const char* key : {"Hidden=true", "X-GNOME-Autostart-enabled=false", "Hidden = true"}) {
    write(userEntry(), std::string("[Desktop Entry]\nType=Application\nExec=pet\n") + key + "\n");
    EXPECT_FALSE(item.opensAtLogin()) << key;
  }
  // Keys of other groups do not count.
  write(userEntry(), "[Desktop Entry]\nExec=pet\n[Desktop Action x]\nHidden=true\n");
  // Hidden=true under a later group header leaves the entry on, because only keys of [Desktop
  // Entry] are read.
  EXPECT_TRUE(item.opensAtLogin());
  // A disabled entry is turned on by rewriting it.
  write(userEntry(), "[Desktop Entry]\nExec=pet\nHidden=true\n");
  EXPECT_EQ(item.setOpenAtLogin(true), std::nullopt);
  EXPECT_TRUE(item.opensAtLogin());
}

// With only a system-wide entry, turning off writes a user entry with Hidden=true that masks it
// and leaves the system file alone; turning on again must then get past that mask.
TEST_F(LoginItemTest, ASystemWideEntryIsMaskedNotDeleted) {
  write(systemEntry(), "[Desktop Entry]\nType=Application\nExec=pet\n");
  const LoginItem item(places());
  EXPECT_TRUE(item.opensAtLogin());
  EXPECT_EQ(item.setOpenAtLogin(false), std::nullopt);
  EXPECT_TRUE(fs::exists(systemEntry()));
  EXPECT_THAT(read(userEntry()), HasSubstr("\nHidden=true\n"));
  EXPECT_FALSE(item.opensAtLogin());
  EXPECT_EQ(item.setOpenAtLogin(true), std::nullopt);
  EXPECT_TRUE(item.opensAtLogin());
}

TEST_F(LoginItemTest, FailuresNameTheKindAndLeaveNothingBehind) {
  // The autostart folder is a file: the system says "not a folder".
  write(root_ / "config/autostart", "not a folder");
  const LoginItem item(places());
  // The user folder path names a plain file, so creating the entry fails with the catch-all
  // Unknown kind, and the item stays off.
  EXPECT_EQ(item.setOpenAtLogin(true), "LoginItemAddUnknown");
  EXPECT_FALSE(item.opensAtLogin());

  LoginItem::Places noHome = places();
  // With an empty user folder path neither direction can work, and each reports its own
  // ServiceUnavailable name.
  noHome.userDir.clear();
  EXPECT_EQ(LoginItem(noHome).setOpenAtLogin(true), "LoginItemAddServiceUnavailable");
  EXPECT_EQ(LoginItem(noHome).setOpenAtLogin(false), "LoginItemRemoveServiceUnavailable");
}

TEST_F(LoginItemTest, AFolderWeMayNotWriteIsAnAuthorizationFailure) {
  // The superuser ignores permission bits, so the removal below would succeed and the test would
  // mean nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes anywhere";
  fs::create_directories(root_ / "config/autostart");
  const LoginItem item(places());
  ASSERT_EQ(item.setOpenAtLogin(true), std::nullopt);
  // Read and search only: the entry can still be read, but not removed from the folder, and the
  // failed removal must leave the item on.
  fs::permissions(root_ / "config/autostart", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(item.setOpenAtLogin(false), "LoginItemRemoveAuthorizationFailure");
  EXPECT_TRUE(item.opensAtLogin());
  // Restores write permission so TearDown can delete the entry.
  fs::permissions(root_ / "config/autostart", fs::perms::owner_all);
}

TEST_F(LoginItemTest, CommandsOverTheEntry) {
  // An empty set of ports and default Probes; call waits for each promise to settle before handing
  // it back.
  NativeCommands commands({}, Probes(), LoginItem(places()));
  auto call = [&](const char* name, nlohmann::json arguments) {
    auto answer = commands.invoke(name, std::move(arguments));
    EXPECT_TRUE(support::waitFor(answer));
    return answer;
  };

  EXPECT_EQ(call("opens_at_login", nullptr).value(), false);
  // "yes" is a string where a boolean is needed, so the command is refused with a plain message,
  // not an error object, and the entry is never written.
  auto refused = call("set_open_at_login", {{"on", "yes"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().isObject());
  EXPECT_EQ(refused.error().message(),
            "invalid args `on` for command `set_open_at_login`: invalid type: string, expected a "
            "boolean");
  EXPECT_FALSE(fs::exists(userEntry())) << "refused before the command runs";

  EXPECT_EQ(call("set_open_at_login", {{"on", true}}).value(), nullptr);
  EXPECT_EQ(call("opens_at_login", nlohmann::json::object()).value(), true);
  EXPECT_EQ(call("move_old_login_item", nullptr).value(), nullptr);
  EXPECT_EQ(call("set_open_at_login", {{"on", false}}).value(), nullptr);
  // A second off finds no entry, and the LoginItem error name becomes the command's error message.
  auto notOn = call("set_open_at_login", {{"on", false}});
  ASSERT_FALSE(notOn.ok());
  EXPECT_EQ(notOn.error().message(), "LoginItemRemoveJobNotFound");
}

}  // namespace
}  // namespace tomlet::shell
