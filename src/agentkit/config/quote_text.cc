/*
 * Renders any byte string as a double-quoted single line. Printable ASCII passes through
 * unchanged. Quote, backslash and the common control characters get C-style escapes, and other
 * control bytes and DEL become \xNN. A byte from 0x80 up passes through only as part of a
 * well-formed UTF-8 sequence that Utf8SequenceLength accepts; otherwise that one byte is escaped
 * as \xNN and scanning continues with the next byte.
 */
#include "agentkit/config/quote_text.h"

#include <fmt/format.h>

namespace agentkit {

namespace {
// Length of the valid UTF-8 sequence of at least two bytes at the start of
// `s`, or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and 0xF8 to 0xFF start no sequence, so they are escaped one by
    // one.
    return 0;
  }
  if (s.size() < len) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  uint32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    // For C3 A9: (0xC3 & 0x1F) = 0x03, shifted left by 6 and ORed with 0x29, gives 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t len = Utf8SequenceLength(text.substr(i)); len > 0) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        // Only the bad lead byte is escaped. For the bytes C3 28 the output is "\xc3(", because
        // "(" is not a continuation byte and is then printed as itself.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace agentkit
