// OpenSSL algorithm registration and random bytes: nonces and test keys. All functions are
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane {

// Adds AES-128-XTS and AES-256-XTS to OpenSSL's cipher table and SHA-256 to its digest table.
void RegisterOpenSslAlgorithms();

// Four random bytes; a failing random source is a fatal assertion.
uint32_t GenerateNonce();

// `size_in_bytes` random bytes; a failing random source is a fatal assertion.
std::string GenerateRandomKeyForTesting(size_t size_in_bytes);

}  // namespace kelvane
