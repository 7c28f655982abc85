/*
 * Checks SettingValue's conversions and the text helpers its messages use. ToText renders any
 * scalar as text, and ToBool reads booleans from words and numbers; both name the key in the error
 * for a value they cannot convert. FormatDecimal is checked for infinities, NaN and extreme
 * magnitudes, and QuoteText for escaping in the manner of a Go quoted string.
 */
#include "agentkit/config/setting_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "agentkit/config/quote_text.h"

namespace agentkit {
namespace {

TEST(SettingValueTest, ToTextConvertsScalars) {
  struct Case {
    SettingValue value;
    std::string text;
  };
  // Booleans become 1 and 0. Doubles are written in plain decimal with no exponent and no trailing
  // zeros, so 1e21 gives 22 digits and -2.0 gives -2.
  const Case cases[] = {
      {SettingValue("abc"), "abc"},
      {SettingValue(""), ""},
      {SettingValue(true), "1"},
      {SettingValue(false), "0"},
      {SettingValue(int64_t{1234567890123}), "1234567890123"},
      {SettingValue(int64_t{-42}), "-42"},
      {SettingValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {SettingValue(1.5), "1.5"},
      {SettingValue(0.1), "0.1"},
      {SettingValue(1e21), "1000000000000000000000"},
      {SettingValue(1e-6), "0.000001"},
      {SettingValue(-2.0), "-2"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = c.value.ToText("k");
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(SettingValueTest, ToBoolAcceptsBooleanWordsAndNumbers) {
  struct Case {
    SettingValue value;
    bool expected;
  };
  // Only the listed spellings of true and false are read from text, and the empty text counts as
  // false. Numbers are true when non-zero, negatives and fractions included.
  const Case cases[] = {
      {SettingValue("1"), true},         {SettingValue("t"), true},
      {SettingValue("T"), true},         {SettingValue("TRUE"), true},
      {SettingValue("true"), true},      {SettingValue("True"), true},
      {SettingValue("0"), false},        {SettingValue("f"), false},
      {SettingValue("F"), false},        {SettingValue("FALSE"), false},
      {SettingValue("false"), false},    {SettingValue("False"), false},
      {SettingValue(""), false},         {SettingValue(true), true},
      {SettingValue(int64_t{0}), false}, {SettingValue(int64_t{-3}), true},
      {SettingValue(uint64_t{7}), true}, {SettingValue(0.0), false},
      {SettingValue(0.25), true},
  };
  for (const Case& c : cases) {
    Result<bool> b = c.value.ToBool("debug");
    ASSERT_TRUE(b.ok()) << c.value.ToText("").value();
    EXPECT_EQ(*b, c.expected) << c.value.ToText("").value();
  }
}

TEST(SettingValueTest, UnconvertibleValuesNameTheKey) {
  // Other mixed-case forms and surrounding blanks are rejected, and the word appears in the
  // message quoted by QuoteText.
  for (const char* word : {"maybe", "yes", "on", "tRUE", " true"}) {
    Result<bool> b = SettingValue(word).ToBool("debug");
    ASSERT_FALSE(b.ok()) << word;
    EXPECT_EQ(b.error().Message(),
              "cannot parse 'debug' as bool: " + QuoteText(word) + " is not a boolean");
  }
  // Lists and tables cannot become a scalar, and the message names both the wanted and the actual
  // type.
  SettingValue list(SettingValue::List{SettingValue("a")});
  EXPECT_EQ(list.ToText("broker").error().Message(),
            "'broker' expected type 'text', got unconvertible type 'list'");
  EXPECT_EQ(SettingValue(SettingValue::Table{}).ToBool("debug").error().Message(),
            "'debug' expected type 'bool', got unconvertible type 'table'");
}

TEST(SettingValueTest, FormatDecimalSpecialValues) {
  EXPECT_EQ(FormatDecimal(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDecimal(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatDecimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The largest double has 309 integer digits and the smallest subnormal starts with 0.00, so no
  // exponent is used at either end of the range.
  EXPECT_EQ(FormatDecimal(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(FormatDecimal(5e-324).substr(0, 4), "0.00");
}

TEST(QuoteTextTest, EscapesLikeAGoQuotedString) {
  // Printable text stays as it is, valid multi-byte UTF-8 included, and quotes and backslashes are
  // escaped. Control characters get short escapes or \x, and each byte that is not valid UTF-8,
  // overlong forms included, becomes \x with two hex digits.
  EXPECT_EQ(QuoteText("agent"), "\"agent\"");
  EXPECT_EQ(QuoteText("[/a /b]"), "\"[/a /b]\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(QuoteText(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(QuoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // valid UTF-8 stays
  EXPECT_EQ(QuoteText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(QuoteText("\xc0\xaf"), "\"\\xc0\\xaf\"");  // overlong form
}

}  // namespace
}  // namespace agentkit
