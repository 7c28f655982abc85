/*
 * Checks ParseDotenv, which turns dotenv text into a FlatSettings map from name to text value. It
 * compares whole expected maps, and for bad input it compares exact error messages. MustParse
 * reports a parse failure as a non-fatal test failure and returns an empty map, so the comparison
 * after it still runs and prints the full wanted map. The cases fix comment handling, the optional
 * export prefix, trimming, quoting, escapes and the line number each error names.
 */
#include "agentkit/config/dotenv_parser.h"

#include <gtest/gtest.h>

#include "unit/agentkit/config/setting_value_printer.h"

namespace agentkit {
namespace {

FlatSettings MustParse(std::string_view text) {
  Result<FlatSettings> parsed = ParseDotenv(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  // A failed Result is never dereferenced here; the empty map makes the caller's EXPECT_EQ fail
  // and show what was wanted.
  return parsed.ok() ? *parsed : FlatSettings{};
}

TEST(DotenvParserTest, NamesValuesAndComments) {
  FlatSettings got = MustParse(
      "# settings of the agent\n"
      "ID=a1\n"
      "export TOKEN=t0k\n"
      "  GATEWAY = 127.0.0.1:9090   # inline comment\n"
      "config-file=/etc/agent.yaml\n"
      "broker.port=1883\n"
      "EMPTY=\n"
      "COMMENT_ONLY= # nothing\n"
      "HASH=#1\n"
      "PASSWORD=pa#ss\n"
      "exported=yes\n"
      "CRLF=v\r\n"
      "SPACES=a b  c \n");
  // In these cases a # opens a comment at the line start or after a blank, so HASH and PASSWORD
  // keep theirs. Blanks around the value and the \r of a CRLF ending are trimmed, and inner runs
  // of spaces stay. The name exported shows that export is a prefix only when a blank follows it.
  FlatSettings want = {
      {"ID", SettingValue("a1")},
      {"TOKEN", SettingValue("t0k")},
      {"GATEWAY", SettingValue("127.0.0.1:9090")},
      {"config-file", SettingValue("/etc/agent.yaml")},
      {"broker.port", SettingValue("1883")},
      {"EMPTY", SettingValue("")},
      {"COMMENT_ONLY", SettingValue("")},
      {"HASH", SettingValue("#1")},
      {"PASSWORD", SettingValue("pa#ss")},
      {"exported", SettingValue("yes")},
      {"CRLF", SettingValue("v")},
      {"SPACES", SettingValue("a b  c")},
  };
  EXPECT_EQ(got, want);
}

TEST(DotenvParserTest, QuotedValues) {
  FlatSettings got = MustParse(
      "SINGLE='a \\n $HOME # kept'\n"
      "DOUBLE=\"line1\\nline2\\t\\\"q\\\" \\\\ \\$HOME \\x\"  # comment\n"
      "MULTI=\"first\n"
      "second\"\n"
      "EMPTY_QUOTES=\"\"\n"
      "DOLLAR=$HOME/x\n");
  EXPECT_EQ(got.at("SINGLE"), SettingValue("a \\n $HOME # kept"));
  EXPECT_EQ(got.at("DOUBLE"), SettingValue("line1\nline2\t\"q\" \\ $HOME \\x"));
  // A double-quoted value may span lines, and the newline inside the quotes is kept.
  EXPECT_EQ(got.at("MULTI"), SettingValue("first\nsecond"));
  EXPECT_EQ(got.at("EMPTY_QUOTES"), SettingValue(""));
  // No expansion: the value is what the file says.
  EXPECT_EQ(got.at("DOLLAR"), SettingValue("$HOME/x"));
}

TEST(DotenvParserTest, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Blank lines count toward the line number, as the third-line export case shows. An unterminated
  // quote is reported at the line where it opened, not where the text ended, and a lone export
  // counts as a missing =.
  const Case cases[] = {
      {"A=1\njust words\n", "line 2: missing \"=\""},
      {"=value\n", "line 1: expected a variable name"},
      {"A=1\nB=\"open\nstill open\n", "line 2: unterminated quoted value"},
      {"A='x' trailing\n", "line 1: unexpected text after the value"},
      {"A=1\n\nexport\n", "line 3: missing \"=\""},
  };
  for (const Case& c : cases) {
    Result<FlatSettings> parsed = ParseDotenv(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace agentkit
