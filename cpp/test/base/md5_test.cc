/*
 * Checks the MD5 wrapper through both of its entry points, the incremental object and the one-shot
 * function, which must agree with the published digests and with each other. Two helpers hide the
 * difference and return hex text, so the tests compare strings. The object takes any number of
 * updates, including none, before digest() writes the result. The death test covers the case where
 * OpenSSL offers no MD5.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/hex_dump.h"
#include "base/kelvane_exception.h"
#include "testing/openssl_base_provider.h"

namespace kelvane {
namespace md5_test {

// RFC 1321, appendix A.5.
struct Md5Case {
  const char* input;
  const char* digest;
};
constexpr Md5Case kRfc1321Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string ObjectDigest(const std::string& input) {
  MD5 md5;
  md5.update(input.data(), static_cast<uint32_t>(input.size()));
  // A true array, so sizeof(out) below is the digest length and not the size of a pointer.
  unsigned char out[kMd5DigestSize];
  md5.digest(out);
  return ToHexString(out, sizeof(out));
}

std::string OneShotDigest(const std::string& input) {
  unsigned char out[kMd5DigestSize];
  Md5Of(input.data(), input.size(), out);
  return ToHexString(out, sizeof(out));
}

TEST(Md5Test, ReproducesTheRfc1321Digests) {
  for (const Md5Case& c : kRfc1321Cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ObjectDigest(c.input), c.digest);
    EXPECT_EQ(OneShotDigest(c.input), c.digest);
  }
}

TEST(Md5Test, ObjectFinishedAtOnceGivesTheEmptyDigest) {
  MD5 md5;
  unsigned char out[kMd5DigestSize];
  md5.digest(out);
  EXPECT_EQ(ToHexString(out, sizeof(out)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, PiecewiseFeedingMatchesOneUpdate) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    // The narrowing to char keeps the low byte; as 7 is odd, 256 successive values of i produce
    // every byte value once, zero bytes included.
    input += static_cast<char>(i * 7 + 3);
  }
  const std::string expected = OneShotDigest(input);
  // Piece sizes around the 64-byte block, after an empty update.
  for (size_t piece : {1, 63, 64, 65, 999}) {
    SCOPED_TRACE(piece);
    MD5 md5;
    md5.update(input.data(), 0);
    for (size_t offset = 0; offset < input.size(); offset += piece) {
      // The last piece is cut to what is left: with 999 the second update gets 1 byte, with 65 the
      // sixteenth gets 25.
      md5.update(input.data() + offset,
                 static_cast<uint32_t>(std::min(piece, input.size() - offset)));
    }
    unsigned char out[kMd5DigestSize];
    md5.digest(out);
    EXPECT_EQ(ToHexString(out, sizeof(out)), expected);
  }
}

// With OpenSSL unable to provide MD5, callers get an exception, never a digest.
TEST(Md5DeathTest, UnavailableDigestIsReportedNotComputed) {
  ScopedOpenSslBaseProviderOnly base_only;
  // The statement runs in a child process, so its exits do not end the test program. Exit code 0
  // is reached only if the constructor throws and then the one-shot call throws too; any other
  // path through the block ends with code 1.
  EXPECT_EXIT(
      {
        try {
          MD5 md5;
        } catch (const KelvaneException& e) {
          std::cerr << "object: " << e.what() << std::endl;
          try {
            unsigned char out[kMd5DigestSize];
            Md5Of("abc", 3, out);
          } catch (const KelvaneException& e2) {
            std::cerr << "one-shot: " << e2.what() << std::endl;
            // Ends the child at once, without running destructors or exit handlers.
            std::_Exit(0);
          }
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "one-shot: MD5 is not available");
}

}  // namespace md5_test
}  // namespace kelvane
