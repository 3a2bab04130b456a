// Real minisign keys and signatures for tests: runs the `minisign` program in
// a private temporary folder, so what the updater verifies is exactly what
// the release process would produce.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tomlet::support {

class MinisignTool {
 public:
  MinisignTool() {
    std::string pattern = (std::filesystem::temp_directory_path() / "minisign-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    dir_ = pattern;
  }
  ~MinisignTool() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // Makes the key pair `name` (without a password); answers the public key file's text.
  std::string makeKey(const std::string& name) {
    run({"minisign", "-G", "-W", "-f", "-p", publicKeyPath(name), "-s", secretKeyPath(name)});
    return read(publicKeyPath(name));
  }

  std::string publicKeyPath(const std::string& name) const {
    return (dir_ / (name + ".pub")).string();
  }

  // The signature file's text for `content` signed by key `name`: prehashed,
  // or in the legacy unhashed form.
  std::string sign(const std::string& name, const std::string& content,
                   const std::string& trustedComment, bool legacy = false) {
    const auto file = (dir_ / "signed").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::vector<std::string> command{"minisign", "-S",          "-s", secretKeyPath(name),
                                     "-m",       file,          "-x", file + ".minisig",
                                     "-t",       trustedComment};
    if (legacy) command.push_back("-l");
    run(command);
    return read(file + ".minisig");
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string secretKeyPath(const std::string& name) const {
    return (dir_ / (name + ".key")).string();
  }

  // Runs a command without a shell, its output silenced, and fails the test
  // when it does not succeed.
  static void run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0) << "cannot start " << command[0] << " (is minisign installed?)";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << command[0] << " " << command[1] << " failed (is minisign installed?)";
  }

  std::filesystem::path dir_;
};

}  // namespace tomlet::support
