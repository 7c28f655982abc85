#pragma once

// Writes a small JSON document to a file in one step (a temporary file renamed
// over the target), so a reader polling for it never sees half of it.

#include <nlohmann/json.hpp>
#include <string>

#include "agentkit/errors.h"

namespace simtools {

agentkit::Error WriteJsonFile(const std::string& path, const nlohmann::json& document);

}  // namespace simtools
