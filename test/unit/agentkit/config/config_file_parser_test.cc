/*
 * Tests the conversion of config text in each supported syntax into FlatSettings. Nested objects
 * or tables become keys joined with dots. Scalars keep a type decided by each syntax's own rules,
 * nulls drop out, and lists stay single values. ParseConfigText picks the parser from the
 * extension: malformed text, runaway nesting and unknown extensions become errors, and the tests
 * pin the part of each message that locates the problem. ParseJson and ParseYaml are also called
 * directly for the depth limit.
 */
#include "agentkit/config/config_file_parser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "unit/agentkit/config/setting_value_printer.h"

namespace agentkit {
namespace {

// Records a failure on a parse error but still returns empty settings, so the caller's EXPECT_EQ
// shows a readable diff instead of dereferencing a failed Result.
FlatSettings MustParse(std::string_view ext, std::string_view text) {
  Result<FlatSettings> parsed = ParseConfigText(ext, text);
  EXPECT_TRUE(parsed.ok()) << ext << ": " << parsed.error().Message();
  return parsed.ok() ? *parsed : FlatSettings{};
}

TEST(ConfigFileParserTest, JsonKeepsTypesAndFlattensObjects) {
  FlatSettings got = MustParse("json", R"({
    "id": 12345678901234,
    "Token": "t",
    "ratio": 0.5,
    "debug": true,
    "nothing": null,
    "broker": {"port": 1883, "tls": {"ca": "/ca.pem"}, "none": null},
    "list": [1, "a", {"x": 1}],
    "big": 18446744073709551615
  })");
  // Null values ("nothing", "broker.none") are absent here, so nulls are dropped rather than
  // stored. "big" is past the int64 range and is expected as uint64, while "id" fits int64.
  // "Token" keeps its capital letter, so the parser does not fold key case.
  FlatSettings want = {
      {"id", SettingValue(int64_t{12345678901234})},
      {"Token", SettingValue("t")},
      {"ratio", SettingValue(0.5)},
      {"debug", SettingValue(true)},
      {"broker.port", SettingValue(int64_t{1883})},
      {"broker.tls.ca", SettingValue("/ca.pem")},
      {"list", SettingValue(SettingValue::List{SettingValue(int64_t{1}), SettingValue("a"),
                                               SettingValue(SettingValue::Table{})})},
      {"big", SettingValue(uint64_t{18446744073709551615u})},
  };
  EXPECT_EQ(got, want);
}

TEST(ConfigFileParserTest, TomlKeepsTypesAndFlattensTables) {
  FlatSettings got = MustParse("toml", R"(
id = 42
token = "t"
debug = false
ratio = 1.25
when = 1979-05-27
[broker]
port = 1883
[broker.tls]
ca = "/ca.pem"
)");
  // The TOML date 1979-05-27 is expected as text, not as a separate date type. Section headers
  // [broker] and [broker.tls] prefix their keys just as nested JSON objects do.
  FlatSettings want = {
      {"id", SettingValue(int64_t{42})},
      {"token", SettingValue("t")},
      {"debug", SettingValue(false)},
      {"ratio", SettingValue(1.25)},
      {"when", SettingValue("1979-05-27")},
      {"broker.port", SettingValue(int64_t{1883})},
      {"broker.tls.ca", SettingValue("/ca.pem")},
  };
  EXPECT_EQ(got, want);
}

TEST(ConfigFileParserTest, YamlResolvesPlainScalarsOnly) {
  FlatSettings got = MustParse("yaml", R"(
int: 42
negative: -7
big: 18446744073709551615
huger: 123456789012345678901234567890
leading_zero: 0123
hex: 0x1F
float: 1.5
exp: 2e3
quoted_int: "42"
single_quoted: 'true'
bool_true: True
bool_false: FALSE
yes_word: yes
null_value: null
tilde: ~
empty:
text: hello world
inf: -.inf
tagged: !!str 12
nested:
  deeper:
    key: v
list: [a, 1]
)");
  // Only unquoted, untagged scalars are resolved. Quoted text and !!str keep their text, and so do
  // 0123, 0x1F and "yes", while True and FALSE become booleans. A value larger than uint64 stays
  // text. null, ~ and an empty value are all dropped, and -.inf becomes negative infinity.
  FlatSettings want = {
      {"int", SettingValue(int64_t{42})},
      {"negative", SettingValue(int64_t{-7})},
      {"big", SettingValue(uint64_t{18446744073709551615u})},
      {"huger", SettingValue("123456789012345678901234567890")},
      {"leading_zero", SettingValue("0123")},
      {"hex", SettingValue("0x1F")},
      {"float", SettingValue(1.5)},
      {"exp", SettingValue(2000.0)},
      {"quoted_int", SettingValue("42")},
      {"single_quoted", SettingValue("true")},
      {"bool_true", SettingValue(true)},
      {"bool_false", SettingValue(false)},
      {"yes_word", SettingValue("yes")},
      {"text", SettingValue("hello world")},
      {"inf", SettingValue(-INFINITY)},
      {"tagged", SettingValue("12")},
      {"nested.deeper.key", SettingValue("v")},
      {"list", SettingValue(SettingValue::List{SettingValue("a"), SettingValue(int64_t{1})})},
  };
  EXPECT_EQ(got, want);
  // An empty or comment-only YAML document gives empty settings rather than the error a
  // non-mapping top level gets.
  EXPECT_TRUE(MustParse("yml", "").empty());
  EXPECT_TRUE(MustParse("yaml", "# only a comment\n").empty());
}

TEST(ConfigFileParserTest, IniSectionsBecomeDottedKeys) {
  const std::string long_value(5000, 'x');
  FlatSettings got = MustParse("ini",
                               "; comment\n"
                               "# comment\n"
                               "id = a1\n"
                               "token: t0k\n"
                               "quoted = \"with blanks \"\n"
                               "single = 'x'\n"
                               "inline = v ; comment\n"
                               "long = " +
                                   long_value +
                                   "\n"
                                   "dup = first\n"
                                   "dup = second\n"
                                   "[broker]\n"
                                   "port = 1883\n"
                                   "  indented = kept apart\n"
                                   "[broker.tls]\n"
                                   "ca = /ca.pem\n");
  // INI values are all text, even "1883". Surrounding quotes are removed but inner blanks are
  // kept, and text after " ;" is cut. A repeated key keeps its last value. An indented line is a
  // key of its own, not a continuation. The 5000-character value is kept whole.
  FlatSettings want = {
      {"id", SettingValue("a1")},
      {"token", SettingValue("t0k")},
      {"quoted", SettingValue("with blanks ")},
      {"single", SettingValue("x")},
      {"inline", SettingValue("v")},
      {"long", SettingValue(long_value)},
      {"dup", SettingValue("second")},
      {"broker.port", SettingValue("1883")},
      {"broker.indented", SettingValue("kept apart")},
      {"broker.tls.ca", SettingValue("/ca.pem")},
  };
  EXPECT_EQ(got, want);
}

// A malformed file in every syntax is an error with the parser's message,
// which says where the problem is.
TEST(ConfigFileParserTest, MalformedFilesFailInEverySyntax) {
  struct Case {
    const char* ext;
    const char* text;
    const char* message_part;
  };
  // Each case gives an extension, a bad text and a fragment that the message must contain. find is
  // used instead of equality, so only the location part of each parser's wording is pinned.
  const Case cases[] = {
      {"json", "{\"id\": \"a\",\n\"token\" \"t\"}", "parse error at line 2"},
      {"json", "", "parse error"},
      {"json", "[1, 2]", "the top-level value must be an object, not array"},
      {"toml", "id = \"a\"\ntoken = \n", "(line 2,"},
      {"toml", "[a]\nx = 1\n[a]\n", "(line 3,"},
      {"yaml", "id: a\n  token: [unclosed\n", "yaml-cpp: error at line 2"},
      {"yaml", "- a\n- b\n", "the top-level value must be a mapping"},
      {"yml", "id: [a, b\n", "yaml-cpp: error"},
      {"ini", "id = a\n[broken\n", "line 2: expected \"[section]\" or \"name = value\""},
      {"ini", "id = a\nno value here\n", "line 2:"},
      {"properties", "id=\\u00", "line 1: malformed \\uxxxx escape"},
      {"props", "a=\\uD800", "line 1: unpaired surrogate"},
      {"prop", "a=\\uXYZW", "line 1: malformed"},
      {"hcl", "id = a\n", "line 1, column 6"},
      {"dotenv", "ID\n", "line 1: missing \"=\""},
      {"env", "ID='x\n", "line 1: unterminated quoted value"},
  };
  for (const Case& c : cases) {
    Result<FlatSettings> parsed = ParseConfigText(c.ext, c.text);
    ASSERT_FALSE(parsed.ok()) << c.ext << ": " << c.text;
    EXPECT_NE(parsed.error().Message().find(c.message_part), std::string::npos)
        << c.ext << ": " << parsed.error().Message();
  }
}

TEST(ConfigFileParserTest, RefusesRunawayNesting) {
  std::string deep_json;
  // 100 nested objects pass the 64-level limit. The YAML half nests flow lists instead, so lists
  // count toward the same depth.
  for (int i = 0; i < 100; ++i) deep_json += "{\"a\":";
  deep_json += "1";
  for (int i = 0; i < 100; ++i) deep_json += "}";
  Result<FlatSettings> json = ParseJson(deep_json);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().Message(), "settings nested deeper than 64 levels");

  std::string deep_yaml = "a: ";
  for (int i = 0; i < 100; ++i) deep_yaml += "[";
  for (int i = 0; i < 100; ++i) deep_yaml += "]";
  Result<FlatSettings> yaml = ParseYaml(deep_yaml);
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().Message(), "settings nested deeper than 64 levels");
}

TEST(ConfigFileParserTest, UnsupportedSyntax) {
  // "conf" is not one of the accepted extensions, and the error quotes the extension exactly as
  // given.
  Result<FlatSettings> parsed = ParseConfigText("conf", "a=1");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Message(), "Unsupported Config Type \"conf\"");
}

}  // namespace
}  // namespace agentkit
