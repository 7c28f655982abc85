#pragma once

// Helpers of the end-to-end tests: child processes in their own process
// group (killed with the test, whatever happens), temporary directories,
// paths of the built binaries, and waiting for a condition.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/errors.h"

namespace e2e {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] is a path) with the test's environment plus
  // `env` ("NAME=value" entries), standard output and error going to
  // `log_path`. The child dies with the test thread that started it.
  agentkit::Error Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& log_path);
  // Sends `signal` to the child's process group and waits up to `grace`
  // for it to end, then kills the group. Returns the exit status (or -1 when
  // it had to be killed or was not running).
  int Stop(int signal, std::chrono::milliseconds grace);
  // True while the child runs; reaps it once it has ended.
  bool Running();
  // The exit status once the child has ended by itself with exit().
  std::optional<int> ExitCode();
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;  // raw waitpid status once reaped
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A binary of this build: $TESSIL_TEST_BINARY_DIR/<relative>.
std::string BinaryPath(const std::string& relative);

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace e2e
