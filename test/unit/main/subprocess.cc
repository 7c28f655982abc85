/*
 * Runs a child process to completion and collects its output. stdout and stderr go to two pipes,
 * and stdin reads /dev/null. The parent drains both pipes with poll until each reaches end of
 * file. Only then does it reap the child with waitpid, so a child blocked on a full pipe can
 * always finish.
 */
#include "unit/main/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testutil {

namespace {
// Builds a null-terminated argv/envp array of pointers into `texts`. The strings must stay alive
// and unchanged until the spawn, which is why the caller keeps them in local vectors.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where dup2 installs them as fd 1 and 2.
  // dup2 clears the flag on the target descriptor.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // argv[0] is the program path itself, followed by the caller's arguments.
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  std::vector<char*> argv = CStrings(argv_texts);
  // The child gets exactly `env` as its environment. Nothing is inherited from the test process.
  std::vector<char*> envp = CStrings(env_texts);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // After the spawn the parent closes both write ends. Without that, read would never see end of
  // file and the loop below would not end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed for " + program);
  }

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are polled together, so a child filling stderr is never stuck while the parent
  // waits on stdout. A timeout of -1 waits without limit.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      // Data is appended to that stream's string. End of file, or an error other than EINTR,
      // closes the descriptor and sets it to -1, which poll ignores from then on.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // waitpid is retried while a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1, as ProcessResult documents.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testutil
