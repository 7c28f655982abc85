#pragma once

// Flat HCL files: one `key = value` per line.
//
// Keys are identifiers (letters, digits, "_", "-", "."; not starting with a
// digit) or quoted texts. Values are "quoted texts" with the escapes
// \" \\ \/ \b \f \n \r \t \uXXXX \UXXXXXXXX, decimal numbers (integers or
// with fraction/exponent) and true/false. Comments start with "#" or "//"
// or stand between /* and */. Blocks, lists and heredocs are refused with a
// clear error instead of being half-read; nested settings are written with
// dotted keys ("broker.port = 1883").

#include <string_view>

#include "agentkit/config/setting_value.h"
#include "agentkit/result.h"

namespace agentkit {

// Errors name the position ("line 2, column 9: expected a value").
Result<FlatSettings> ParseHcl(std::string_view text);

}  // namespace agentkit
