#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>

namespace prototest {

// Bytes from a list of values 0..255 (characters allowed: 'a').
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// "0a 02 08 01": readable failure messages.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

}  // namespace prototest
