#pragma once

#include <string>
#include <string_view>

namespace agentkit {

// Writes "yyyy/mm/dd hh:mm:ss message" (local time) on standard error and
// ends the process with exit status 1. Used before the logger exists.
[[noreturn]] void Fatal(std::string_view message);

// The line Fatal writes, without the line feed (exposed for tests).
std::string FatalLine(std::string_view message);

}  // namespace agentkit
