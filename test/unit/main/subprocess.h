#pragma once

// Runs a program to its end with exactly the given environment and collects
// its standard output, standard error and exit status.

#include <string>
#include <vector>

namespace testutil {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);

}  // namespace testutil
