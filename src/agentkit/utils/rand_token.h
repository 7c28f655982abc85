#pragma once

#include <cstddef>
#include <string>

namespace agentkit {

// A random token of `n` bytes from the operating system's cryptographically
// secure source, written as 2n lowercase hexadecimal digits.
//
// Should the random source fail (an OpenSSL DRBG that cannot be seeded), the
// token is 2n zeros: callers use it as an identifier and cannot act on the
// failure, and a recognisable all-zero value is easier to spot in a broker's
// client list than an error swallowed somewhere else. The failure is logged.
std::string RandToken(size_t n);

}  // namespace agentkit
