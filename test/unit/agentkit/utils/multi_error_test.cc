/*
 * Exercises the error accumulator. Append ignores absent errors, and a single real error comes
 * back as itself. Two or more real errors become one error whose message counts them and lists
 * them sorted by message, while Members keeps insertion order. Return takes a snapshot, and the
 * last test calls Append, Error, Return and Empty from several threads at once.
 */
#include "agentkit/utils/multi_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace agentkit {
namespace {

TEST(MultiErrorTest, OnlyAbsentErrorsLeaveItEmpty) {
  MultiError m;
  EXPECT_TRUE(m.Empty());
  EXPECT_FALSE(m.Return());
  // Absent errors are dropped whether they are passed one at a time, as a list or as several
  // arguments.
  m.Append(Error());
  m.Append({Error(), Error()});
  m.Append(Error(), Error(), Error());
  EXPECT_TRUE(m.Empty());
  EXPECT_FALSE(m.Return());
  EXPECT_EQ(m.Error(), "");
}

TEST(MultiErrorTest, OneErrorKeepsItsMessage) {
  MultiError m;
  m.Append(Error(), ErrNotFound);
  EXPECT_FALSE(m.Empty());
  EXPECT_EQ(m.Error(), "not found");
  // With exactly one error the aggregate keeps that error's message rather than a one-line
  // listing.
  Error agg = m.Return();
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg.Message(), "not found");
  ASSERT_EQ(agg.Members().size(), 1u);
  EXPECT_EQ(agg.Members()[0], ErrNotFound);  // the very catalogue value
}

TEST(MultiErrorTest, TwoErrorsAreListedSortedByMessage) {
  MultiError m;
  Error b = Error::New("b");
  Error a = Error::New("a");
  m.Append(b, a);
  // Sorting is by message, so a comes first although b was appended first; indices below 10 get a
  // leading space so they line up in two columns.
  EXPECT_EQ(m.Error(), "2 Errors:\n 1: a\n 2: b");
  Error agg = m.Return();
  EXPECT_EQ(agg.Message(), "2 Errors:\n 1: a\n 2: b");
  // The members stay reachable, in the order they were added.
  ASSERT_EQ(agg.Members().size(), 2u);
  EXPECT_EQ(agg.Members()[0], b);
  EXPECT_EQ(agg.Members()[1], a);
}

TEST(MultiErrorTest, ElevenErrorsNumberedInTwoColumns) {
  MultiError m;
  // Added in reverse; byte order puts capitals before lower case.
  for (int i = 10; i >= 1; --i) m.Append(Errorf("err {:02}", i));
  m.Append(Error::New("Zed"));
  EXPECT_EQ(m.Error(),
            "11 Errors:\n 1: Zed\n 2: err 01\n 3: err 02\n 4: err 03\n 5: err 04\n 6: err 05\n"
            " 7: err 06\n 8: err 07\n 9: err 08\n10: err 09\n11: err 10");
}

TEST(MultiErrorTest, ReturnIsASnapshot) {
  MultiError m;
  m.Append(Error::New("first"));
  Error agg = m.Return();
  m.Append(Error::New("second"));
  // Appending after Return leaves the earlier aggregate unchanged.
  EXPECT_EQ(agg.Message(), "first");
  EXPECT_EQ(agg.Members().size(), 1u);
  EXPECT_EQ(m.Return().Members().size(), 2u);
}

TEST(MultiErrorTest, DuplicateMessagesAreAllListed) {
  MultiError m;
  m.Append(Error::New("same"), Error::New("same"));
  EXPECT_EQ(m.Error(), "2 Errors:\n 1: same\n 2: same");
}

TEST(MultiErrorTest, ConcurrentAppendAndRead) {
  MultiError m;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&m, w] {
      for (int i = 0; i < kPerWriter; ++i) m.Append(Errorf("w{} e{}", w, i));
    });
  }
  std::thread reader([&m] {
    for (int i = 0; i < 200; ++i) {
      std::string listing = m.Error();
      Error agg = m.Return();
      if (agg && agg.Members().size() > 1) {
        // rfind at position 0 is a starts-with check: the count in the header must equal the
        // member count of the same aggregate, so the listing and the members must come from one
        // consistent state.
        ASSERT_EQ(agg.Message().rfind(fmt::format("{} Errors:", agg.Members().size()), 0), 0u);
      }
      (void)m.Empty();
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  // All 2,000 appends are kept despite the concurrent reads.
  EXPECT_EQ(m.Return().Members().size(), static_cast<size_t>(kWriters * kPerWriter));
}

}  // namespace
}  // namespace agentkit
