/*
 * Scans from one separator to the next, keeping only non-empty pieces; SplitString copies the
 * views.
 */
#include "agentkit/utils/split_string.h"

namespace agentkit {

std::vector<std::string_view> SplitStringView(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Letting start equal the size covers the piece after the last separator; for "a/" the scan from
  // 2 finds nothing to add.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : SplitStringView(text, sep)) out.emplace_back(piece);
  return out;
}

}  // namespace agentkit
