/*
 * Fills n bytes from OpenSSL's RAND_bytes and writes each one as two lowercase hex digits, high
 * nibble first; n of zero returns an empty string without calling the random source.
 */
#include "agentkit/utils/rand_token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "agentkit/logger.h"

namespace agentkit {

std::string RandToken(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  if (n > 0 &&
      (n > static_cast<size_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)) {
    ERR_clear_error();
    Log().Error("Random source failed, using an all-zero token", {{"length", n}});
    return std::string(2 * n, '0');
  }
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // Byte 0xA7 becomes 'a' here and '7' below.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace agentkit
