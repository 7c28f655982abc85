#include "agentkit/utils/rand_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace agentkit {
namespace {

TEST(RandTokenTest, TwoLowercaseHexDigitsPerByte) {
  for (size_t n : {0u, 1u, 8u, 32u}) {
    std::string token = RandToken(n);
    EXPECT_EQ(token.size(), 2 * n);
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]*")) << token;
  }
}

TEST(RandTokenTest, TokensDiffer) {
  // 64 random bits each: a repeat among 100 would mean the source is broken.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandToken(8));
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.count(std::string(16, '0')), 0u);
}

}  // namespace
}  // namespace agentkit
