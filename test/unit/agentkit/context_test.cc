/*
 * Checks Context, a tree of cancellable contexts. WithCancel and WithTimeout derive children that
 * end when their parent is cancelled or reaches its deadline, and Err tells why a context ended.
 * Waiting and done callbacks are also checked, along with a cancel from another thread and a
 * parent that outlives many dropped children.
 */
#include "agentkit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace agentkit {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  // Cancelling reaches downward only: the grandchild gets ErrCanceled through its parent, while
  // root and sibling stay live with a false Err.
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err() == ErrCanceled);
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  EXPECT_FALSE(root->Err());
}

TEST(ContextTest, ChildOfCancelledParentIsBornDone) {
  auto root = Context::Background();
  root->Cancel();
  // A child created after its parent was cancelled is done at once.
  auto child = Context::WithCancel(root);
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(20));
  // WaitFor returns true once the context is done, well before its 5 s limit, and Err then gives
  // ErrDeadlineExceeded, not ErrCanceled.
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx->Err() == ErrDeadlineExceeded);
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");

  // A child inherits the earlier deadline of its parent.
  auto parent = Context::WithTimeout(Context::Background(), milliseconds(20));
  auto child = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(5)));
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  ctx->OnDone([&] { ++runs; });
  // OnDone returns an id that RemoveOnDone takes. A second Cancel runs no callback again, and a
  // callback added to a context that is already done runs at once and gets id 0.
  uint64_t removed = ctx->OnDone([&] { runs += 100; });
  ctx->RemoveOnDone(removed);
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(runs.load(), 1);
  // Registered after the fact: runs at once.
  EXPECT_EQ(ctx->OnDone([&] { ++runs; }), 0u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([ctx] {
    std::this_thread::sleep_for(milliseconds(10));
    ctx->Cancel();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  t.join();
  // WaitFor returns false when its time runs out on a context that is not done.
  EXPECT_FALSE(Context::Background()->WaitFor(milliseconds(1)));
}

TEST(ContextTest, DroppedChildUnregistersFromParent) {
  auto root = Context::WithCancel(Context::Background());
  // Each child is destroyed at the end of its loop pass, leaving 1000 finished children whose
  // registrations the later Cancel on root must not reach.
  for (int i = 0; i < 1000; ++i) {
    auto child = Context::WithTimeout(root, std::chrono::hours(1));
  }
  root->Cancel();  // must not touch the dropped children
  SUCCEED();
}

}  // namespace
}  // namespace agentkit
