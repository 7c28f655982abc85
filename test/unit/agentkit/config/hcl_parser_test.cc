/*
 * Checks ParseHcl, which reads key = value lines into FlatSettings with typed values: quoted
 * texts, booleans, signed and unsigned integers and doubles. One test compares a whole parse with
 * its expected map. The other feeds texts the parser refuses and compares each message, which
 * names the line and the column. Blocks, lists, objects, heredocs and unquoted words are rejected,
 * and where it fits the message points to the dotted section.key form instead.
 */
#include "agentkit/config/hcl_parser.h"

#include <gtest/gtest.h>

#include "unit/agentkit/config/setting_value_printer.h"

namespace agentkit {
namespace {

TEST(HclParserTest, KeysValuesAndComments) {
  Result<FlatSettings> parsed = ParseHcl(
      "# agent identity\n"
      "id = \"a1\"\n"
      "// token below\n"
      "token=\"t0k\"   # trailing comment\n"
      "/* a block\n"
      "   comment */ gateway = \"127.0.0.1:9090\"\n"
      "debug = true\n"
      "broker-debug = false\n"
      "\"quoted key\" = \"v\"\n"
      "broker.port = 1883\n"
      "negative = -12\n"
      "ratio = 0.25\n"
      "big = 1e3\n"
      "huge = 18446744073709551615\n"
      "escapes = \"q\\\"b\\\\s\\/n\\nt\\tu\\u00e9U\\U0001F600\"\n"
      "interp = \"${not_expanded}\"\r\n"
      "last = 0");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  FlatSettings want = {
      {"id", SettingValue("a1")},
      {"token", SettingValue("t0k")},
      {"gateway", SettingValue("127.0.0.1:9090")},
      {"debug", SettingValue(true)},
      {"broker-debug", SettingValue(false)},
      {"quoted key", SettingValue("v")},
      {"broker.port", SettingValue(int64_t{1883})},
      {"negative", SettingValue(int64_t{-12})},
      {"ratio", SettingValue(0.25)},
      {"big", SettingValue(1000.0)},
      {"huge", SettingValue(uint64_t{18446744073709551615u})},
      {"escapes", SettingValue("q\"b\\s/n\nt\tu\xc3\xa9U\xf0\x9f\x98\x80")},
      {"interp", SettingValue("${not_expanded}")},
      {"last", SettingValue(int64_t{0})},
  };
  EXPECT_EQ(*parsed, want);
}

TEST(HclParserTest, RefusesWhatItDoesNotRead) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"id = a1\n", "line 1, column 6: unexpected word \"a1\", texts must be quoted"},
      {"id \"a1\"\n", "line 1, column 4: expected \"=\" after the key"},
      {"\nid =\n", "line 2, column 5: expected a value"},
      {"id = \"open\n", "line 1, column 6: unterminated text"},
      {"id = \"bad \\q\"\n", "line 1, column 11: invalid escape sequence"},
      {"port = 0123\n", "line 1, column 8: invalid number"},
      {"port = 12ab\n", "line 1, column 8: invalid number"},
      {"port = 1.\n", "line 1, column 8: invalid number"},
      {"port = 99999999999999999999\n", "line 1, column 8: number out of range"},
      {"a = 1 b = 2\n", "line 1, column 7: expected the end of the line after the value"},
      {"broker {\n  port = 1\n}\n",
       "line 1, column 8: blocks are not supported, write \"section.key = value\" instead"},
      {"list = [1, 2]\n", "line 1, column 8: lists are not supported"},
      {"obj = { a = 1 }\n",
       "line 1, column 7: objects are not supported, write \"section.key = value\" instead"},
      {"text = <<EOF\nx\nEOF\n", "line 1, column 8: heredoc texts are not supported"},
      {"a = 1\n/* never closed\n", "line 2, column 1: unterminated /* comment"},
      {"1a = 1\n", "line 1, column 1: expected a key"},
  };
  for (const Case& c : cases) {
    Result<FlatSettings> parsed = ParseHcl(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace agentkit
