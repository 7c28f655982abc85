/*
 * Parses command-line addresses into a host and a port, and formats them back. ParseHostPort
 * strips an optional scheme and splits either a bracketed IPv6 form or a plain host:port. It then
 * checks the host's characters and reads the port as a whole decimal number; every failure returns
 * an error quoting the full original text. ToString puts the brackets back for any host holding a
 * colon.
 */
#include "host_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace simtools {

std::string HostPort::ToString() const {
  // A colon in the host means IPv6, so host ::1 with port 80 becomes [::1]:80.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

agentkit::Result<HostPort> ParseHostPort(std::string_view text, bool allow_any_port,
                                         std::string_view scheme) {
  const std::string shown(text);
  auto invalid = [&](std::string_view why) {
    return agentkit::Errorf("invalid address \"{}\": {}", shown, why);
  };
  // The scheme is removed only when the text starts with it exactly, case included.
  if (!scheme.empty() && text.substr(0, scheme.size()) == scheme) text.remove_prefix(scheme.size());
  HostPort out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The closing bracket must be followed by a colon, so [::1] without a port is rejected.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid("expected [ipv6]:port");
    }
    out.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon keeps the port whole; a host that still holds a colon must then
    // be in brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid("expected host:port");
    out.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return invalid("put an IPv6 host in brackets");
  }
  if (out.host.empty()) return invalid("the host is missing");
  const bool host_ok = std::all_of(out.host.begin(), out.host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '_';
  });
  if (!host_ok) return invalid("the host may hold only letters, digits, '.', '-', '_' and ':'");
  unsigned port = 0;
  // from_chars into an unsigned rejects signs, and the whole text must be consumed, so "80x",
  // "+80" and "" all fail, as does anything above 65535.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid("the port must be a number from 1 to 65535");
  }
  // Port 0 passes only with allow_any_port.
  if (port == 0 && !allow_any_port) return invalid("the port must be a number from 1 to 65535");
  out.port = static_cast<uint16_t>(port);
  return out;
}

}  // namespace simtools
