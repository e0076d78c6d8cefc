/*
 * Checks that random keys have the requested size and differ, that nonces vary, and that OpenSSL
 * finds ciphers and a digest by name after registration.
 */
#include "base/crypto_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

namespace kelvane {
namespace crypto_util_test {

TEST(CryptoUtilTest, RandomKeysHaveTheirSizeAndDiffer) {
  for (size_t size : {0, 1, 32, 64}) {
    EXPECT_EQ(GenerateRandomKeyForTesting(size).size(), size);
  }
  EXPECT_NE(GenerateRandomKeyForTesting(64), GenerateRandomKeyForTesting(64));
}

TEST(CryptoUtilTest, NoncesAreNotConstant) {
  std::set<uint32_t> nonces;
  for (int i = 0; i < 8; ++i) {
    nonces.insert(GenerateNonce());
  }
  // Two equal 32-bit draws can happen by chance, so the test only demands that not all eight
  // agree.
  EXPECT_GT(nonces.size(), 1u);
}

TEST(CryptoUtilTest, RegisteredAlgorithmsAreFoundByName) {
  RegisterOpenSslAlgorithms();
  EXPECT_NE(EVP_get_cipherbyname("AES-128-XTS"), nullptr);
  EXPECT_NE(EVP_get_cipherbyname("AES-256-XTS"), nullptr);
  EXPECT_NE(EVP_get_digestbyname("SHA256"), nullptr);
}

}  // namespace crypto_util_test
}  // namespace kelvane
