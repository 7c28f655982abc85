// Small parts of the gateway link: status errors, call metadata, the bounded
// queues and the actions queue.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agentkit/context.h"
#include "agentkit/rpc/actions_queue.h"
#include "agentkit/rpc/bounded_queue.h"
#include "agentkit/rpc/call_metadata.h"
#include "agentkit/rpc/status_error.h"

namespace agentkit {
namespace {

using namespace std::chrono_literals;

// StatusCodeOf reads the code carried inside the Error, not its text: an Error::New with the same
// "rpc error: code = NotFound" text yields nullopt. Wrapping with WrapErrorf keeps the code
// reachable.
TEST(StatusErrorTest, TextAndCodeSurviveAddedContext) {
  const Error err = StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = unknown agent");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::NOT_FOUND);
  const Error wrapped = WrapErrorf(err, "stream: {}", err);
  EXPECT_EQ(StatusCodeOf(wrapped), grpc::StatusCode::NOT_FOUND);

  // An OK status gives an empty Error, which converts to false.
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  EXPECT_EQ(StatusCodeOf(Error::New("rpc error: code = NotFound desc = x")), std::nullopt);
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF")).Message(),
            "rpc error: code = Unknown desc = EOF");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::FAILED_PRECONDITION), "FailedPrecondition");
  // The name table spells CANCELLED with one l, as "Canceled".
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::CANCELLED), "Canceled");
}

// The six pairs come in a fixed order, and the controller entries are sent even when the Config
// leaves them unset, as empty values.
TEST(CallMetadataTest, SixPairsInOrderWithEmptyControllerSettings) {
  Config config;
  config.Id = "agent-1";
  config.Type = "tessil.mobile";
  config.Token = "t0k3n";
  const CallMetadata md = CallMetadata::FromConfig(config);
  const std::vector<CallMetadata::Pair> want = {{"protocol_version", "v2.0.0"},
                                                {"type", "tessil.mobile"},
                                                {"id", "agent-1"},
                                                {"token", "t0k3n"},
                                                {"controller-id", ""},
                                                {"controller-secret", ""}};
  EXPECT_EQ(md.pairs(), want);
}

// With capacity 3 the fourth TryPut returns false at once, and the item is dropped rather than
// waiting: Size stays 3 and TryTake returns the oldest item, 1.
TEST(BoundedQueueTest, TryPutNeverBlocksAndDropsWhenFull) {
  auto q = BoundedQueue<int>::New(3);
  EXPECT_TRUE(q->TryPut(1));
  EXPECT_TRUE(q->TryPut(2));
  EXPECT_TRUE(q->TryPut(3));
  EXPECT_FALSE(q->TryPut(4));
  EXPECT_EQ(q->Size(), 3u);
  EXPECT_EQ(q->TryTake(), 1);
}

// Capacity 1 and one item queued, so Put(2) blocks until the canceller thread cancels the token
// about 20 ms later, and then returns false.
TEST(BoundedQueueTest, BlockingOperationsEndWithTheToken) {
  auto q = BoundedQueue<int>::New(1);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(q->Put(1, ctx));
  // Full: a Put waits for room until the token ends.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(q->Put(2, ctx));
  canceller.join();
  // An item already queued is still handed out after the cancellation ...
  EXPECT_EQ(q->Take(ctx), 1);
  // ... and an empty queue answers at once.
  EXPECT_EQ(q->Take(ctx), std::nullopt);
}

// Take blocks on the empty queue until the producer's Put about 10 ms later, then returns that
// item.
TEST(BoundedQueueTest, TakeWaitsForAPut) {
  auto q = BoundedQueue<int>::New(1);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q->Put(7, ctx);
  });
  EXPECT_EQ(q->Take(ctx), 7);
  producer.join();
}

// Append adds at the back and Unshift at the front, and each returns the queue so calls chain. b,
// c, then a in front and d behind gives a b c d. Shift takes a from the front and Pop takes d from
// the back. All returns b and c in order and leaves the queue empty. On an empty queue Shift and
// Pop give nullopt.
TEST(ActionsQueueTest, OrderOfOperations) {
  auto action = [](const std::string& id) {
    gateway::Action a;
    a.mutable_request()->set_action_id(id);
    return a;
  };
  ActionsQueue q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.Shift().has_value());
  EXPECT_FALSE(q.Pop().has_value());
  q.Append(action("b")).Append(action("c")).Unshift(action("a")).Append(action("d"));
  EXPECT_EQ(q.Length(), 4u);
  EXPECT_EQ(q.Shift()->request().action_id(), "a");
  EXPECT_EQ(q.Pop()->request().action_id(), "d");
  const auto rest = q.All();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].request().action_id(), "b");
  EXPECT_EQ(rest[1].request().action_id(), "c");
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
}  // namespace agentkit
