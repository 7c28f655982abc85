#pragma once

#include <string>
#include <string_view>

namespace agentkit {

// `text` in double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped ("\"", "\\", "\n", "\x00"), so names and
// paths taken from files or the environment print unambiguously on one line.
std::string QuoteText(std::string_view text);

}  // namespace agentkit
