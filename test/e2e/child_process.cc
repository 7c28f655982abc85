/*
 * Test helpers that start a program as a forked child in its own process group, with its output
 * appended to a log file, and then poll, reap or stop it. Start must come before Running, ExitCode
 * and Stop. Running reaps the child, saves its wait status and kills whatever is left in its
 * group; ExitCode and Stop read that saved status. The destructor stops a child that is still
 * running with SIGKILL and a two-second grace.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(SIGKILL, std::chrono::milliseconds(2000));
}

agentkit::Error ChildProcess::Start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::string& log_path) {
  if (pid_ > 0) return agentkit::Errorf("{} is running already", argv.at(0));
  if (access(argv.at(0).c_str(), X_OK) != 0) {
    return agentkit::Errorf("{} is not an executable: {}", argv[0], std::strerror(errno));
  }
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& extra : env) {
    // The name keeps its '=', so "A=1" replaces an inherited "A=..." but not "AB=...".
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  // The argument and environment arrays are built before fork, so the child only reads memory that
  // is already prepared.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return agentkit::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    setpgid(0, 0);
    // The child is killed if the parent dies; the getppid check covers a parent that died before
    // this call took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // If the log cannot be opened, the child keeps the parent's stdout and stderr.
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails, so 127 is the exit code.
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before we signal it
  pid_ = pid;
  log_path_ = log_path;
  status_.reset();
  return {};
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    // Anything the child left in its group goes with it.
    kill(-pid_, SIGKILL);
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::ExitCode() {
  Running();
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    kill(-pid_, signal);
    const auto deadline = Clock::now() + grace;
    // Polls every 10 ms until the child is reaped or the grace period ends.
    while (Running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after the grace: the group is killed, the child is reaped with a blocking
    // wait, and -1 is returned with no saved status.
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_.reset();
      return -1;
    }
  }
  // -1 also covers a child ended by a signal and a Stop with no child started.
  if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return -1;
}

std::string ChildProcess::Output() const { return ReadFile(log_path_); }

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tessil-e2e-XXXXXX").string();
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string BinaryPath(const std::string& relative) {
  const char* dir = std::getenv("TESSIL_TEST_BINARY_DIR");
  // Without the variable, paths are relative to the current directory.
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The condition is checked before the deadline, so it runs at least once even with a zero
    // timeout.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace e2e
