#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agentkit {

// Splits `text` at every `sep` and drops the empty pieces, so leading,
// trailing and repeated separators yield no empty entries; an empty text
// yields an empty list. ("/a//b/" at '/' gives {"a", "b"}.)
std::vector<std::string> SplitString(std::string_view text, char sep);

// The same, as views into `text` (no copies; for the per-message topic path).
// The views are valid as long as `text`'s storage is.
std::vector<std::string_view> SplitStringView(std::string_view text, char sep);

}  // namespace agentkit
