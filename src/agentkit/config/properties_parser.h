#pragma once

// Java-style properties files.
//
// One setting per logical line: a key, then "=", ":" or blanks, then the
// value. Lines starting with "#" or "!" are comments; a line ending with an
// odd number of backslashes continues on the next one, whose leading blanks
// are dropped. Escapes \t \n \r \f \uXXXX and "\" before any other character
// (which stands for itself, so "\=" and "\ " can be part of a key) work in
// keys and values. Values keep their trailing blanks, as Java reads them.

#include <string_view>

#include "agentkit/config/setting_value.h"
#include "agentkit/result.h"

namespace agentkit {

// All values are texts. Errors name the line ("line 3: malformed \uxxxx escape").
Result<FlatSettings> ParseProperties(std::string_view text);

}  // namespace agentkit
