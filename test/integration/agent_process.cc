/*
 * Starts the agent program as a child with a reduced environment and reads its standard output and
 * error on one thread each. Output collected under mu_ wakes waiters on cv_, so WaitForOutput sees
 * text as soon as it arrives. Wait polls for the exit and joins the readers, after which Out and
 * Err hold all of the child's output.
 */
#include "integration/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace integration {

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the bounded Wait reaps the child and joins the readers, which
    // see end of file once it is gone.
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::string AgentProcess::ProgramPath() {
  const char* dir = std::getenv("TESSIL_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/main/tessil-agent";
}

agentkit::Error AgentProcess::Start(const std::string& program,
                                    const std::vector<std::string>& args) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the executed program; dup2 clears the flag on the copies
  // made for stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return agentkit::Errorf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // The char pointers point into argv's strings, so argv must stay alive until execve.
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Only the variables the agent must see: no TESSIL_* from the outside.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/nonexistent"};
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return agentkit::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Kills the child if the test process dies; the getppid check covers a parent that died before
    // prctl ran.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The test runner may block signals; the program must start with the
    // default mask, as it does from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // The parent closes its write ends so that a reader gets end of file once the child's copies
  // close.
  close(out[1]);
  close(err[1]);
  pid_ = pid;
  out_reader_ = std::thread([this, fd = out[0]] { Read(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, &err_); });
  return {};
}

void AgentProcess::Read(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; end of file or any other error ends the loop and
    // closes the descriptor.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
}

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

void AgentProcess::Signal(int signal) {
  // After a successful Wait pid_ is -1, so a late signal cannot reach an unrelated process.
  if (pid_ > 0) kill(pid_, signal);
}

int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // Polls without blocking every 20 ms, so the deadline is honoured.
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal reports -1, the same as a timeout.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    // On timeout pid_ stays set, so a later Wait or the destructor can still reap the child.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined only after the exit, so Out and Err then hold everything the child wrote.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

std::string AgentProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string AgentProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace integration
