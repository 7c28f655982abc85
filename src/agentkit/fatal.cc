/*
 * Writes a time-stamped final line on standard error and exits with status 1. FatalLine builds the
 * stamp from local time, adding 1900 to the year and 1 to the month from struct tm.
 */
#include "agentkit/fatal.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace agentkit {

std::string FatalLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
}

void Fatal(std::string_view message) {
  // Flushing standard output first keeps earlier output ahead of the fatal line when both streams
  // go to one terminal or file.
  std::fflush(stdout);
  const std::string line = FatalLine(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace agentkit
