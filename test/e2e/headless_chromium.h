#pragma once

// Headless Chromium for the browser tests: loads a page with a fresh profile,
// lets its scripts run (virtual time, which also waits for the page's
// requests), and returns the resulting DOM or writes a screenshot.

#include <string>

#include "agentkit/result.h"

namespace e2e {

// The chromium binary, or "" when it is not installed.
std::string ChromiumBinary();

// The page's DOM after its scripts ran for `budget_ms` of virtual time.
agentkit::Result<std::string> DumpDom(const std::string& url, int budget_ms = 4000);
// Writes a PNG of the page (`width` x `height`) to `path`.
agentkit::Error Screenshot(const std::string& url, const std::string& path, int width = 1400,
                           int height = 900, int budget_ms = 4000);

}  // namespace e2e
