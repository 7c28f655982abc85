#pragma once

// dotenv files: one NAME=value per line.
//
// - Blank lines and lines whose first non-blank character is "#" are skipped;
//   a leading "export " is allowed, so the file can also be sourced by a shell.
// - Names are letters, digits and "_", "-", ".".
// - Unquoted values end at a "#" that follows a blank (an inline comment) and
//   lose surrounding blanks; a "#" inside a word belongs to the value.
// - 'single quotes' keep their content as written; "double quotes" read the
//   escapes \n \r \t \" \\ \$. Quoted values may span lines. After the
//   closing quote only blanks and a comment may follow.
// - No variable expansion takes place: "$" is an ordinary character, so a
//   secret never changes with the environment the agent starts in.

#include <string_view>

#include "agentkit/config/setting_value.h"
#include "agentkit/result.h"

namespace agentkit {

// All values are texts. Errors name the line ("line 4: missing \"=\"").
Result<FlatSettings> ParseDotenv(std::string_view text);

}  // namespace agentkit
