# Writes the build identification source file. Runs at every build (cmake -P)
# with OUTPUT, VERSION and SOURCE_DIR set; the generated file holds only the
# three texts, so a new stamp recompiles nothing else.
set(commit "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short HEAD
    OUTPUT_VARIABLE git_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result
    ERROR_QUIET)
  if(git_result EQUAL 0 AND NOT git_commit STREQUAL "")
    set(commit "${git_commit}")
  endif()
endif()
# Local time; SOURCE_DATE_EPOCH, when set, makes the stamp reproducible.
string(TIMESTAMP date "%d.%m.%Y %H:%M:%S")

set(content "// Generated at build time by build_info.cmake; do not edit.
#include \"main/build_info.h\"

namespace startup {

const char VVersion[] = \"${VERSION}\";
const char VCommit[] = \"${commit}\";
const char VDate[] = \"${date}\";

}  // namespace startup
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
