#include "agentkit/config/properties_parser.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "agentkit/config/utf8.h"

namespace agentkit {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// One logical line with the number of the physical line it starts on.
struct LogicalLine {
  std::string text;
  int line_number;
};

// True when `line` ends with an odd number of backslashes.
bool EndsWithContinuation(std::string_view line) {
  size_t n = 0;
  // Counts only the final run of backslashes. Two trailing backslashes are one escaped backslash.
  // Three are an escaped backslash followed by a continuation.
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++n;
  return n % 2 == 1;
}

std::vector<LogicalLine> SplitLogicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::string current;
  bool continuing = false;
  int number = 0;
  // The physical line number where the current logical line began. It is set only when a line is
  // not a continuation, so an error in a joined line reports its first line.
  int start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // A line may end with "\n", "\r" or "\r\n". The step below consumes "\r\n" as a single break,
    // so it counts as one physical line.
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(pos, end - pos);
    ++number;
    pos = end;
    if (pos < text.size()) {
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    }
    // A continuation line is appended after dropping its leading blanks, without the comment
    // check, so a "#" line here becomes content. An empty line ends the logical line, because it
    // has no trailing backslash.
    if (continuing) {
      size_t skip = 0;
      while (skip < physical.size() && IsBlank(physical[skip])) ++skip;
      physical.remove_prefix(skip);
    } else {
      size_t first = 0;
      while (first < physical.size() && IsBlank(physical[first])) ++first;
      // Blank and comment lines never start a logical line, nor continue one.
      if (first == physical.size() || physical[first] == '#' || physical[first] == '!') continue;
      physical.remove_prefix(first);
      start = number;
    }
    if (EndsWithContinuation(physical)) {
      // Only the continuation backslash is dropped. Any even run of backslashes before it stays
      // for Unescape to turn into literal backslashes.
      current.append(physical.substr(0, physical.size() - 1));
      continuing = true;
      continue;
    }
    current.append(physical);
    lines.push_back({std::move(current), start});
    current.clear();
    continuing = false;
  }
  // If the text ends while a line is still being continued, the partial logical line is kept.
  if (continuing) lines.push_back({std::move(current), start});
  return lines;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a \u escape at `s[pos]`.
std::optional<uint32_t> ReadHex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = HexDigit(s[pos + i]);
    if (d < 0) return std::nullopt;
    // Each digit adds four bits, so "00e9" reads as 0xE9.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Decodes the escapes of `s` into `out`.
Error Unescape(std::string_view s, int line, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == s.size()) break;  // a lone trailing backslash stands for nothing
    c = s[i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        auto unit = ReadHex4(s, i + 1);
        if (!unit) return Errorf("line {}: malformed \\uxxxx escape", line);
        // Moves to the last hex digit. The loop's ++i then steps past it.
        i += 4;
        uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A UTF-16 high surrogate must be followed by its low half.
          std::optional<uint32_t> low;
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') low = ReadHex4(s, i + 3);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) {
            return Errorf("line {}: unpaired surrogate in \\uxxxx escape", line);
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return Errorf("line {}: unpaired surrogate in \\uxxxx escape", line);
        }
        AppendUtf8(cp, out);
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return {};
}

}  // namespace

Result<FlatSettings> ParseProperties(std::string_view text) {
  FlatSettings settings;
  for (const LogicalLine& line : SplitLogicalLines(text)) {
    std::string_view s = line.text;
    // The key ends at the first unescaped separator or blank.
    size_t key_end = 0;
    while (key_end < s.size()) {
      char c = s[key_end];
      // An escaped character never ends the key, so "a\=b" keeps "a=b" as the key. Jumping by two
      // can pass the end when the line ends in a backslash, which is why the value is clamped
      // below.
      if (c == '\\') {
        key_end += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      ++key_end;
    }
    key_end = std::min(key_end, s.size());
    size_t value_start = key_end;
    while (value_start < s.size() && IsBlank(s[value_start])) ++value_start;
    // Only one "=" or ":" is consumed, after and before blanks. For "a = = b" the value is "= b".
    if (value_start < s.size() && (s[value_start] == '=' || s[value_start] == ':')) {
      ++value_start;
      while (value_start < s.size() && IsBlank(s[value_start])) ++value_start;
    }
    std::string key;
    std::string value;
    if (Error err = Unescape(s.substr(0, key_end), line.line_number, key)) return err;
    // The value runs to the end of the line, trailing blanks included.
    if (Error err = Unescape(s.substr(value_start), line.line_number, value)) return err;
    // A line with an empty key, such as "=x", is dropped only after both parts were unescaped, so
    // escape errors on that line are still reported.
    if (key.empty()) continue;
    settings[std::move(key)] = SettingValue(std::move(value));
  }
  return settings;
}

}  // namespace agentkit
