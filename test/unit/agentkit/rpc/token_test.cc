/*
 * Checks the completion rules of Token, which carries the result of one gateway call. Done merges
 * an optional reply and an Error into one Ack, and only the first completion counts. A Wait that
 * times out completes the token itself with a failure. Any number of threads waiting on one token
 * all receive the same Ack.
 */
#include "agentkit/rpc/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agentkit/errors.h"

namespace agentkit {
namespace {

using namespace std::chrono_literals;

// Builds an Ack with the given status and message.
api::Ack MakeAck(api::ResponseStatus status, const std::string& msg = "") {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  return ack;
}

TEST(TokenTest, DoneResultTable) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::optional<api::Ack> ack;
    Error err;
    api::ResponseStatus want_status;
    std::string want_msg;
  };
  // An error's text always replaces the reply's message. The error also turns SUCCESS and UNKNOWN
  // replies into FAILURE, but keeps REJECTED and CANCELED. With neither a reply nor an error the
  // result is UNKNOWN with an empty message.
  const std::vector<Case> cases = {
      {"reply only", MakeAck(api::SUCCESS, "ok"), {}, api::SUCCESS, "ok"},
      {"rejected reply", MakeAck(api::REJECTED, "no"), {}, api::REJECTED, "no"},
      {"nothing at all", std::nullopt, {}, api::UNKNOWN, ""},
      {"error only", std::nullopt, boom, api::FAILURE, "boom"},
      {"error with SUCCESS reply", MakeAck(api::SUCCESS, "x"), boom, api::FAILURE, "boom"},
      {"error with UNKNOWN reply", MakeAck(api::UNKNOWN, "x"), boom, api::FAILURE, "boom"},
      {"error with REJECTED reply", MakeAck(api::REJECTED, "x"), boom, api::REJECTED, "boom"},
      {"error with CANCELED reply", MakeAck(api::CANCELED, "x"), boom, api::CANCELED, "boom"},
  };
  for (const auto& c : cases) {
    Token token;
    // A null pointer stands for "no reply".
    token.Done(c.ack ? &*c.ack : nullptr, c.err);
    const api::Ack got = token.Wait(1s);
    EXPECT_EQ(got.status(), c.want_status) << c.name;
    EXPECT_EQ(got.msg(), c.want_msg) << c.name;
  }
}

TEST(TokenTest, OnlyTheFirstCompletionCounts) {
  Token token;
  const api::Ack first = MakeAck(api::SUCCESS, "first");
  const api::Ack second = MakeAck(api::FAILURE, "second");
  token.Done(&first, {});
  // The second Done, with its own reply and error, is ignored. Even Wait(0ms) returns the first
  // result because the token is already done.
  token.Done(&second, Error::New("late"));
  EXPECT_EQ(token.Wait(1s).msg(), "first");
  EXPECT_EQ(token.Wait(0ms).msg(), "first");
}

TEST(TokenTest, WaitThatRunsOutCompletesTheTokenAsTookTooLong) {
  Token token;
  const api::Ack got = token.Wait(20ms);
  EXPECT_EQ(got.status(), api::FAILURE);
  EXPECT_EQ(got.msg(), "took too long");
  // A reply after the timeout is ignored, and every later wait agrees.
  const api::Ack late = MakeAck(api::SUCCESS);
  token.Done(&late, {});
  EXPECT_EQ(token.Wait(1s).msg(), "took too long");
  EXPECT_TRUE(token.IsDone());
}

// The Done may happen before some threads start waiting. The result is kept, so those late waits
// return it at once. The 3650-day timeout means no waiter can time out.
TEST(TokenTest, ConcurrentWaitersSeeTheSameResult) {
  Token token;
  std::vector<std::thread> waiters;
  std::vector<api::Ack> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    waiters.emplace_back([&, i] { results[i] = token.Wait(std::chrono::hours(24 * 3650)); });
  }
  const api::Ack reply = MakeAck(api::SUCCESS, "done");
  token.Done(&reply, {});
  for (auto& t : waiters) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status(), api::SUCCESS);
    EXPECT_EQ(r.msg(), "done");
  }
}

}  // namespace
}  // namespace agentkit
