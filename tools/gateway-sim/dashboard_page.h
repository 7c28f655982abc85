#pragma once

// The dashboard: one self-contained HTML page that polls the JSON API.
// Every text that comes from a device or the agent is inserted as text, never
// as markup.

#include <string_view>

namespace gatewaysim {

std::string_view DashboardPage();

}  // namespace gatewaysim
