#pragma once

// AgentProcess: the real tessil-agent program as a child process, for end-to-
// end tests. Its standard output and error are collected as they come; the
// test can wait for a text, send a signal and wait for the exit status. The
// child is killed when the test process ends, so no agent is left behind.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/errors.h"

namespace integration {

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The program built next to the tests (TESSIL_TEST_BINARY_DIR).
  static std::string ProgramPath();

  agentkit::Error Start(const std::string& program, const std::vector<std::string>& args);
  // Waits until standard output holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int signal);
  // The exit status; -1 when it did not exit normally within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Out() const;
  std::string Err() const;

 private:
  void Read(int fd, std::string* into);

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

}  // namespace integration
