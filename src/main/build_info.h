#pragma once

// Identification of this build, written by CMake at build time into a small
// generated source file (build_info.cmake).

namespace startup {

extern const char VVersion[];  // "v" + project version
extern const char VCommit[];   // short git commit, "unknown" outside a checkout
extern const char VDate[];     // build time, "dd.mm.yyyy hh:mm:ss"

}  // namespace startup
