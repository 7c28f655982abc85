/*
 * Reads flat HCL by a single pass over the text. Parse loops over statements, each a key from
 * ReadKey, an "=", a value from ReadValue, and then only blanks or a comment before the line feed.
 * ReadValue picks by the first character between ReadString, ReadNumber and the words true and
 * false, and turns blocks, lists and heredocs into errors. Next tracks the line number and the
 * offset where the line starts, so every error names a line and a one-based column. The first
 * error ends parsing, and none of the settings read so far are returned.
 */
#include "agentkit/config/hcl_parser.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "agentkit/config/utf8.h"

namespace agentkit {

namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class HclReader {
 public:
  explicit HclReader(std::string_view text) : text_(text) {}

  Result<FlatSettings> Parse() {
    FlatSettings settings;
    while (true) {
      // Line feeds are skipped only between statements. Inside a statement SkipSpace(false) leaves
      // them, and the line feed is what ends a statement.
      if (Error err = SkipSpace(/*newlines=*/true)) return err;
      if (AtEnd()) break;
      Result<std::string> key = ReadKey();
      if (!key) return key.error();
      if (Error err = SkipSpace(/*newlines=*/false)) return err;
      if (!AtEnd() && Peek() == '{') {
        return Fail("blocks are not supported, write \"section.key = value\" instead");
      }
      if (AtEnd() || Peek() != '=') return Fail("expected \"=\" after the key");
      Next();
      if (Error err = SkipSpace(/*newlines=*/false)) return err;
      Result<SettingValue> value = ReadValue();
      if (!value) return value.error();
      if (Error err = SkipSpace(/*newlines=*/false)) return err;
      // The line feed is left for the next SkipSpace(true). "key = 1 # note" passes here because
      // the comment skip stopped just before its line feed.
      if (!AtEnd() && Peek() != '\n') return Fail("expected the end of the line after the value");
      // A repeated key is assigned again, so its last occurrence wins.
      settings[std::move(key).value()] = std::move(value).value();
    }
    return settings;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  bool LookingAt(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  char Next() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      line_start_ = pos_;
    }
    return c;
  }
  struct Position {
    int line;
    size_t column;
  };
  // Columns count bytes from the line start. With pos_ 14 and line_start_ 10 the column is 5, and
  // a multi-byte UTF-8 character earlier on the line adds more than one.
  Position Here() const { return {line_, pos_ - line_start_ + 1}; }
  static Error FailAt(Position at, std::string_view message) {
    return Errorf("line {}, column {}: {}", at.line, at.column, message);
  }
  Error Fail(std::string_view message) const { return FailAt(Here(), message); }

  // Blanks and comments; line feeds too when `newlines`. A line comment stops
  // before its line feed, so it also ends a statement.
  Error SkipSpace(bool newlines) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        Next();
      } else if (c == '#' || LookingAt("//")) {
        while (!AtEnd() && Peek() != '\n') Next();
      } else if (LookingAt("/*")) {
        const Position at = Here();
        Next();
        Next();
        while (!AtEnd() && !LookingAt("*/")) Next();
        if (AtEnd()) return FailAt(at, "unterminated /* comment");
        Next();
        Next();
      } else {
        break;
      }
    }
    return {};
  }

  // Parse calls this only when not at the end. Quoted keys go through ReadString with all its
  // escapes. Identifier keys run to the first character outside the set, so "a.b-c = 1" gives the
  // key "a.b-c".
  Result<std::string> ReadKey() {
    if (Peek() == '"') return ReadString();
    if (!IsIdentStart(Peek())) return Fail("expected a key");
    std::string key;
    while (!AtEnd() && IsIdentChar(Peek())) key.push_back(Next());
    return key;
  }

  Result<SettingValue> ReadValue() {
    if (AtEnd() || Peek() == '\n') return Fail("expected a value");
    char c = Peek();
    if (c == '"') {
      Result<std::string> s = ReadString();
      if (!s) return s.error();
      return SettingValue(std::move(s).value());
    }
    // A leading "-" or digit selects a number. A leading "+" or "." reaches the final "expected a
    // value".
    if (c == '-' || IsDigit(c)) return ReadNumber();
    if (c == '[') return Fail("lists are not supported");
    if (c == '{') return Fail("objects are not supported, write \"section.key = value\" instead");
    if (LookingAt("<<")) return Fail("heredoc texts are not supported");
    if (IsIdentStart(c)) {
      const Position at = Here();
      std::string word;
      while (!AtEnd() && IsIdentChar(Peek())) word.push_back(Next());
      if (word == "true") return SettingValue(true);
      if (word == "false") return SettingValue(false);
      return FailAt(at, "unexpected word \"" + word + "\", texts must be quoted");
    }
    return Fail("expected a value");
  }

  Result<SettingValue> ReadNumber() {
    const Position where = Here();
    // The error is built before anything is consumed, so it points at the number's first
    // character, sign included.
    const Error at = FailAt(where, "invalid number");
    const size_t start = pos_;
    if (Peek() == '-') Next();
    const size_t int_start = pos_;
    while (!AtEnd() && IsDigit(Peek())) Next();
    // Counts digits before any fraction or exponent, without the sign. "0", "0.5" and "-0" have
    // one and pass the check below, "012" has three with a leading zero, and "-.5" has none.
    const size_t int_digits = pos_ - int_start;
    bool is_float = false;
    if (!AtEnd() && Peek() == '.') {
      is_float = true;
      Next();
      const size_t frac_start = pos_;
      while (!AtEnd() && IsDigit(Peek())) Next();
      // A dot must be followed by digits, so "1." fails, and likewise "1e" below.
      if (pos_ == frac_start) return at;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      is_float = true;
      Next();
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Next();
      const size_t exp_start = pos_;
      while (!AtEnd() && IsDigit(Peek())) Next();
      if (pos_ == exp_start) return at;
    }
    // "012" would be octal to some readers and decimal to others: refuse it.
    if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) return at;
    // A number directly followed by a letter, digit, "-" or ".", as in "12ab", "1.2.3" or "1-2",
    // is refused as one bad token.
    if (!AtEnd() && IsIdentChar(Peek())) return at;
    std::string_view digits = text_.substr(start, pos_ - start);
    if (is_float) {
      double d = 0;
      // A float outside the double range makes from_chars report an error, so "1e999" gives
      // "invalid number" rather than "number out of range".
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (ec != std::errc() || p != digits.data() + digits.size()) return at;
      return SettingValue(d);
    }
    // Integers try int64 first, then uint64. 9223372036854775808 fits only uint64, and
    // 18446744073709551616 fits neither. A negative below the int64 minimum fails both, because
    // unsigned from_chars accepts no "-".
    int64_t i = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec == std::errc() && p == digits.data() + digits.size()) return SettingValue(i);
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ecu == std::errc() && pu == digits.data() + digits.size()) return SettingValue(u);
    return FailAt(where, "number out of range");
  }

  // Reads `n` hex digits into a code point.
  std::optional<uint32_t> ReadHex(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (AtEnd()) return std::nullopt;
      char c = Peek();
      int d = IsDigit(c)               ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      Next();
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
  }

  Result<std::string> ReadString() {
    // The error is built at the opening quote, so it points there. Reaching a line feed also
    // yields it, which means texts cannot span lines.
    const Error at = Fail("unterminated text");
    Next();  // opening quote
    std::string s;
    while (true) {
      if (AtEnd() || Peek() == '\n') return at;
      // This records the position of a possible backslash, so escape errors point at the backslash
      // rather than at what follows.
      const Position char_at = Here();
      char c = Next();
      if (c == '"') break;
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      if (AtEnd()) return at;
      const Error escape_at = FailAt(char_at, "invalid escape sequence");
      char e = Next();
      switch (e) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u':
        case 'U': {
          auto cp = ReadHex(e == 'u' ? 4 : 8);
          if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return escape_at;
          AppendUtf8(*cp, s);
          break;
        }
        default:
          return escape_at;
      }
    }
    return s;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  // The offset of the current line's first byte. Only Next updates it, on each line feed.
  size_t line_start_ = 0;
};

}  // namespace

Result<FlatSettings> ParseHcl(std::string_view text) { return HclReader(text).Parse(); }

}  // namespace agentkit
