#include "agentkit/rpc/token.h"

namespace agentkit {

void Token::Done(const api::Ack* ack, const Error& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    if (err) {
      result_.set_msg(err.Message());
      if (ack != nullptr && ack->status() != api::UNKNOWN && ack->status() != api::SUCCESS) {
        result_.set_status(ack->status());
      } else {
        result_.set_status(api::FAILURE);
      }
    } else if (ack != nullptr) {
      result_ = *ack;
    }
  }
  cv_.notify_all();
}

api::Ack Token::Wait(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Far-away timeouts would overflow the clock arithmetic of wait_for;
    // anything beyond a year is a wait without limit.
    constexpr auto kForever = std::chrono::hours(24 * 365);
    if (timeout >= kForever) {
      cv_.wait(lock, [this] { return done_; });
      return result_;
    }
    if (cv_.wait_for(lock, timeout, [this] { return done_; })) return result_;
  }
  // The wait ran out: the timeout completes the token, unless the reply won
  // the race in between (the once-semantics decide).
  Done(nullptr, ErrTimedOut);
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

bool Token::IsDone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

std::shared_ptr<Token> CompletedToken(const api::Ack& ack) {
  auto token = std::make_shared<Token>();
  token->Done(&ack, {});
  return token;
}

std::shared_ptr<Token> FailedToken(const Error& err) {
  auto token = std::make_shared<Token>();
  token->Done(nullptr, err);
  return token;
}

}  // namespace agentkit
