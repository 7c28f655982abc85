/*
 * Checks that SplitString and SplitStringView cut text at a single separator character, drop every
 * empty piece from leading, trailing or repeated separators, and give the same result in every
 * case.
 */
#include "agentkit/utils/split_string.h"

#include <gtest/gtest.h>

namespace agentkit {
namespace {

TEST(SplitStringTest, DropsEmptyPieces) {
  struct Case {
    std::string text;
    char sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/a//b/", '/', {"a", "b"}},
      {"", '/', {}},
      {"/", '/', {}},
      {"///", '/', {}},
      {"abc", '/', {"abc"}},
      {"/tsl4v2/dev-1/config", '/', {"tsl4v2", "dev-1", "config"}},
      {"tessil.agent", '.', {"tessil", "agent"}},
      {"a/b", '.', {"a/b"}},
      {"x..y.", '.', {"x", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.sep), c.want) << '"' << c.text << '"';
    // The views are copied into strings so that both forms are compared against one expected list.
    auto views = SplitStringView(c.text, c.sep);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace agentkit
