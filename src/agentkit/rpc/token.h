#pragma once

// Token: the framework's WaitToken, completed once by the send it belongs to
// (or by a wait that runs out).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agentkit/baseagent.h"
#include "agentkit/errors.h"
#include "common.pb.h"

namespace agentkit {

class Token : public WaitToken {
 public:
  Token() = default;

  // Completes the token; only the first call has an effect.
  //  - With an error: the result is FAILURE (or the given Ack's status when it
  //    is neither UNKNOWN nor SUCCESS) with the error's message.
  //  - Without an error: the given Ack, or the empty Ack (UNKNOWN) when none.
  void Done(const api::Ack* ack, const Error& err);

  // Waits for completion; when `timeout` passes first, completes the token
  // with ErrTimedOut, so this and every later wait return FAILURE "took too
  // long" and a reply arriving afterwards is ignored. A timeout of zero or
  // less gives a completed token's result or times out at once.
  api::Ack Wait(std::chrono::milliseconds timeout) override;

  // True once completed.
  bool IsDone() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  api::Ack result_;
};

// A token completed at once with `ack`.
std::shared_ptr<Token> CompletedToken(const api::Ack& ack);
// A token completed at once with `err`.
std::shared_ptr<Token> FailedToken(const Error& err);

}  // namespace agentkit
