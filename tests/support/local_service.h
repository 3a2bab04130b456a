// Runs tomlet-local-service for a test: on a free port of 127.0.0.1, with a
// fresh data folder that goes away with it. The service prints its address
// as its first line once it listens.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Declared for posix_spawn, which passes the test's own environment on to the service.
extern char** environ;

namespace tomlet::support {

class LocalService {
 public:
  explicit LocalService(std::vector<std::string> extraArguments = {}) {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // array.
    char folder[] = "/tmp/tomlet-service-test.XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dataDir_ = folder;
    std::vector<std::string> arguments = {TOMLET_LOCAL_SERVICE_BINARY, "--port", "0", "--data-dir",
                                          dataDir_.string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes stdout and the read end is closed, so only the
    // parent holds the reading side.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The service's log would drown the test output; it stays in the folder.
    const std::string log = (dataDir_ / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that, if the service exits without printing, fgets sees
    // end of file instead of blocking.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + std::string(argv[0]));
    }
    std::FILE* reader = fdopen(out[0], "r");
    char line[256] = {};
    // Only the first line is read, up to 255 characters; closing the reader also closes out[0].
    const bool read = std::fgets(line, sizeof line, reader) != nullptr;
    std::fclose(reader);
    origin_ = read ? std::string(line) : std::string();
    while (!origin_.empty() && (origin_.back() == '\n' || origin_.back() == '\r')) {
      origin_.pop_back();
    }
    if (!origin_.starts_with("https://127.0.0.1:")) {
      stop();
      throw std::runtime_error("the local service did not start: " + stderrText());
    }
  }

  // Ends the service first, then deletes the folder, ignoring removal errors.
  ~LocalService() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& origin() const { return origin_; }
  std::string certificate() const { return (dataDir_ / "cert.pem").string(); }
  const std::filesystem::path& dataDir() const { return dataDir_; }

  std::string stderrText() const {
    std::ifstream in(dataDir_ / "stderr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Ends the service as a signal would; answers its exit status.
  int stop() {
    // Once stopped, or if never started, returns the stored status (-1 if none) without
    // signalling.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // A death by signal maps to 128 plus the signal number, so a service ended by SIGTERM reports
    // 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  std::filesystem::path dataDir_;
  std::string origin_;
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace tomlet::support
