// Base64 text of bytes (RFC 4648 alphabet with "=" padding, one line). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// Empty input gives the empty text. Throws std::runtime_error when OpenSSL's base64 filter
// cannot be built or written (out of memory).
std::string Base64Encode(const void* data, int32_t length);

}  // namespace kelvane
