/*
 * Parses dotenv text in one forward pass with a line-counting cursor. Each round of ParseDotenv
 * skips blank and comment lines, drops an optional "export " prefix, reads a name and "=", then
 * hands the rest of the statement to ReadQuoted or ReadUnquoted. Both readers leave the cursor at
 * the start of the next line or at the end of the text, so the loop always resumes on a line
 * boundary. Errors name the line where the statement began, even when a quoted value runs over
 * several lines.
 */
#include "agentkit/config/dotenv_parser.h"

#include <string>

namespace agentkit {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// A cursor over the whole text that counts lines.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The end of the text also counts as a line end, so a last line without a trailing line feed
  // still ends every loop that stops at line ends.
  bool AtLineEnd() const { return AtEnd() || text_[pos_] == '\n'; }
  char Peek() const { return text_[pos_]; }
  // Only Next advances the line count. SkipBlanks and SkipLine move pos_ directly, but only past
  // characters that are not line feeds.
  char Next() {
    char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  int line() const { return line_; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  void SkipLine() {
    while (!AtLineEnd()) ++pos_;
    // The line feed is consumed through Next so that line_ grows.
    if (!AtEnd()) Next();
  }
  bool StartsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void Advance(size_t n) {
    for (size_t i = 0; i < n && !AtEnd(); ++i) Next();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// After a value: blanks, then an optional comment, then the end of the line.
Error FinishLine(Cursor& cur, int line) {
  cur.SkipBlanks();
  // A "#" directly after the closing quote is also accepted as a comment, so KEY='a'#x reads "a".
  if (!cur.AtLineEnd() && cur.Peek() != '#') {
    return Errorf("line {}: unexpected text after the value", line);
  }
  cur.SkipLine();
  return {};
}

// The cursor must stand on the opening quote. The value may contain line feeds, and `line` stays
// the line of the statement's start for every error.
Result<std::string> ReadQuoted(Cursor& cur, int line) {
  const char quote = cur.Next();
  std::string value;
  while (true) {
    if (cur.AtEnd()) return Errorf("line {}: unterminated quoted value", line);
    char c = cur.Next();
    if (c == quote) break;
    if (quote == '"' && c == '\\' && !cur.AtEnd()) {
      char e = cur.Next();
      switch (e) {
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case '"':
        case '\\':
        case '$':
          value.push_back(e);
          break;
        // Unknown escapes keep their backslash, so \x stays the two characters backslash and x.
        default:
          value.push_back('\\');
          value.push_back(e);
      }
      continue;
    }
    value.push_back(c);
  }
  if (Error err = FinishLine(cur, line)) return err;
  return value;
}

// `after_blank`: the value is preceded by a blank, so a "#" right at its
// start begins a comment ("KEY= # note" is empty, "KEY=#1" is "#1").
std::string ReadUnquoted(Cursor& cur, bool after_blank) {
  std::string value;
  while (!cur.AtLineEnd()) {
    char c = cur.Peek();
    // Example: in "a #b" the "#" follows a blank and ends the value, giving "a", while "a#b" stays
    // whole. At the first character only after_blank decides.
    if (c == '#' && (value.empty() ? after_blank : IsBlank(value.back()))) break;
    value.push_back(cur.Next());
  }
  while (!value.empty() && IsBlank(value.back())) value.pop_back();
  cur.SkipLine();
  return value;
}

}  // namespace

Result<FlatSettings> ParseDotenv(std::string_view text) {
  FlatSettings settings;
  Cursor cur(text);
  while (!cur.AtEnd()) {
    // The line is taken before anything is read, so errors name the statement's first line.
    const int line = cur.line();
    cur.SkipBlanks();
    if (cur.AtLineEnd() || cur.Peek() == '#') {
      cur.SkipLine();
      continue;
    }
    if (cur.StartsWith("export")) {
      // "export" followed by a blank introduces the name; otherwise it is
      // the beginning of a name such as "exported".
      Cursor probe = cur;
      // A copy is advanced so that "export" is consumed only when a blank follows. "export" alone
      // at the end of the text is read as a name and then fails with a missing "=".
      probe.Advance(6);
      if (!probe.AtEnd() && IsBlank(probe.Peek())) {
        cur = probe;
        cur.SkipBlanks();
      }
    }
    std::string name;
    while (!cur.AtLineEnd() && IsNameChar(cur.Peek())) name.push_back(cur.Next());
    if (name.empty()) return Errorf("line {}: expected a variable name", line);
    cur.SkipBlanks();
    // Blanks between the name and "=" are allowed, as in "KEY = v".
    if (cur.AtLineEnd() || cur.Peek() != '=') return Errorf("line {}: missing \"=\"", line);
    cur.Next();
    // This is measured before the blanks are skipped, because ReadUnquoted can no longer see them.
    const bool after_blank = !cur.AtEnd() && IsBlank(cur.Peek());
    cur.SkipBlanks();
    std::string value;
    if (!cur.AtLineEnd() && (cur.Peek() == '"' || cur.Peek() == '\'')) {
      Result<std::string> quoted = ReadQuoted(cur, line);
      if (!quoted) return quoted.error();
      value = std::move(quoted).value();
    } else {
      value = ReadUnquoted(cur, after_blank);
    }
    // A repeated name is assigned again, so its last line wins.
    settings[std::move(name)] = SettingValue(std::move(value));
  }
  return settings;
}

}  // namespace agentkit
