#pragma once

// Parsing of "host:port" addresses given to the simulators on the command line.

#include <cstdint>
#include <string>
#include <string_view>

#include "agentkit/result.h"

namespace simtools {

struct HostPort {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;

  // "host:port", with brackets around an IPv6 host.
  std::string ToString() const;
};

// Accepts "host:port" and "[ipv6]:port"; the port must be 1..65535, or 0
// when `allow_any_port` (the system picks a free one). A scheme such as
// "tcp://" in front is accepted when `scheme` names it.
agentkit::Result<HostPort> ParseHostPort(std::string_view text, bool allow_any_port,
                                         std::string_view scheme = {});

}  // namespace simtools
