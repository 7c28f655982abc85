#include "agentkit/config/properties_parser.h"

#include <gtest/gtest.h>

#include "unit/agentkit/config/setting_value_printer.h"

namespace agentkit {
namespace {

FlatSettings MustParse(std::string_view text) {
  Result<FlatSettings> parsed = ParseProperties(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : FlatSettings{};
}

TEST(PropertiesParserTest, SeparatorsCommentsAndBlanks) {
  FlatSettings got = MustParse(
      "# comment\n"
      "! also a comment\n"
      "\n"
      "   \t\n"
      "id=a1\n"
      "token : t0k\n"
      "gateway 127.0.0.1:9090\n"
      "  broker.port   =   1883\n"
      "empty=\n"
      "bare\n"
      "url=tcp://h:1883#not-a-comment\n"
      "eq==x\n");
  // Blanks around the separator are skipped, and the first =, : or blank ends the key, so eq==x
  // keeps the second = in its value. A key alone gets an empty value. A # inside a value is kept,
  // because only whole lines starting with # or ! are comments.
  FlatSettings want = {
      {"id", SettingValue("a1")},
      {"token", SettingValue("t0k")},
      {"gateway", SettingValue("127.0.0.1:9090")},
      {"broker.port", SettingValue("1883")},
      {"empty", SettingValue("")},
      {"bare", SettingValue("")},
      {"url", SettingValue("tcp://h:1883#not-a-comment")},
      {"eq", SettingValue("=x")},
  };
  EXPECT_EQ(got, want);
}

TEST(PropertiesParserTest, ContinuationLinesAndLineEndings) {
  FlatSettings got = MustParse(
      "list = a, \\\n"
      "       b, \\\r\n"
      "       c\r\n"
      "path = C:\\\\dir\\\\\n"  // even number of backslashes: no continuation
      "next = 1\r"
      "last = \\\n");  // continuation at the end of the text
  // A trailing backslash joins the next line after dropping its leading blanks, whatever the line
  // ending. path ends in two backslashes, an even count, which stays as one literal backslash with
  // no continuation. A lone \r also ends a line, and a continuation at the very end gives an empty
  // value.
  EXPECT_EQ(got.at("list"), SettingValue("a, b, c"));
  EXPECT_EQ(got.at("path"), SettingValue("C:\\dir\\"));
  EXPECT_EQ(got.at("next"), SettingValue("1"));
  EXPECT_EQ(got.at("last"), SettingValue(""));
}

TEST(PropertiesParserTest, Escapes) {
  FlatSettings got = MustParse(
      "key\\ with\\ blanks = v\n"
      "a\\=b = c\n"
      "tabs = x\\ty\\nz\n"
      "unicode = caf\\u00e9 \\uD83D\\uDE00\n"
      "other = \\q\\#\n"
      "trailing = keeps blanks  \n");
  EXPECT_EQ(got.at("key with blanks"), SettingValue("v"));
  EXPECT_EQ(got.at("a=b"), SettingValue("c"));
  EXPECT_EQ(got.at("tabs"), SettingValue("x\ty\nz"));
  EXPECT_EQ(got.at("unicode"), SettingValue("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_EQ(got.at("other"), SettingValue("q#"));
  EXPECT_EQ(got.at("trailing"), SettingValue("keeps blanks  "));
}

TEST(PropertiesParserTest, MalformedUnicodeEscapesNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a=1\nb=\\u12\n", "line 2: malformed \\uxxxx escape"},
      {"a=\\uZZZZ", "line 1: malformed \\uxxxx escape"},
      {"a=1\n\nb=\\uD83D\n", "line 3: unpaired surrogate in \\uxxxx escape"},
      {"a=\\uDE00", "line 1: unpaired surrogate in \\uxxxx escape"},
  };
  for (const Case& c : cases) {
    Result<FlatSettings> parsed = ParseProperties(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace agentkit
