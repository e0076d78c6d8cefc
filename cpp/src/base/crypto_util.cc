/*
 * Registers ciphers and a digest with OpenSSL by name lookup table, and draws random bytes from
 * its generator, checking each draw.
 */
#include "base/crypto_util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/numeric/conversion/cast.hpp>

#include "util/logging.h"

namespace kelvane {

using boost::numeric_cast;

void RegisterOpenSslAlgorithms() {
  EVP_add_cipher(EVP_aes_128_xts());
  EVP_add_cipher(EVP_aes_256_xts());
  EVP_add_digest(EVP_sha256());
}

uint32_t GenerateNonce() {
  uint32_t nonce = 0;
  const int rc = RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
  KCHECK(rc == 1) << rc;
  return nonce;
}

std::string GenerateRandomKeyForTesting(size_t size_in_bytes) {
  std::string result(size_in_bytes, '\0');
  // RAND_bytes takes an int length; numeric_cast throws for a larger size instead of truncating
  // it.
  KCHECK(RAND_bytes(reinterpret_cast<unsigned char*>(&result[0]),
                    numeric_cast<int>(size_in_bytes)) == 1);
  return result;
}

}  // namespace kelvane
