/*
 * Checks SipHash-2-4 against published vectors and then against OpenSSL's implementation on longer
 * inputs. Apart from the death test, inputs come from one counting pattern under a fixed key, and
 * results are compared as hex. The vectors pin the result without relying on another library,
 * while the OpenSSL comparison covers the 128-bit lengths that the short table leaves out.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/hex_dump.h"

namespace kelvane {
namespace siphash_test {

// The reference test setup: key 00 01 .. 0f, input i bytes 00 01 .. (i - 1).
constexpr uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Length 0 gives an empty vector whose data() may be null; it is passed on together with size 0.
std::vector<uint8_t> ReferenceInput(size_t length) {
  std::vector<uint8_t> input(length);
  for (size_t i = 0; i < length; ++i) {
    input[i] = static_cast<uint8_t>(i);
  }
  return input;
}

// `outlen` must be 8 or 16, as siphash() aborts otherwise, so the result has 16 or 32 hex digits.
// EXPECT is used because ASSERT does not compile in a function that returns a value.
std::string Hash(const std::vector<uint8_t>& input, size_t outlen) {
  uint8_t out[16] = {};
  EXPECT_EQ(siphash(input.data(), input.size(), kKey, out, outlen), 0);
  return ToHexString(out, outlen);
}

// The published SipHash-2-4 64-bit vectors, output bytes in order, for inputs of 0..63 bytes.
constexpr const char* kVectors64[64] = {
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785",
    "b7877127e09427cf", "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab",
    "6224939a79f5f593", "b0e4a90bdf82009e", "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4",
    "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7", "e545be4961ca29a1",
    "db9bc2577fcc2a3f", "9447be2cf5e99a69", "9cd38d96f0b3c14b", "bd6179a71dc96dbb",
    "98eea21af25cd6be", "c7673b2eb0cbf2d0", "883ea3e395675393", "c8ce5ccd8c030ca8",
    "94af49f6c650adb8", "eab8858ade92e1bc", "f315bb5bb835d817", "adcf6b0763612e2f",
    "a5c91da7acaa4dde", "716595876650a2a6", "28ef495c53a387ad", "42c341d8fa92d832",
    "ce7cf2722f512771", "e37859f94623f3a7", "381205bb1ab0e012", "ae97a10fd434e015",
    "b4a31508beff4d31", "81396229f0907902", "4d0cf49ee5d4dcca", "5c73336a76d8bf9a",
    "d0a704536ba93e0e", "925958fcd6420cad", "a915c29bc8067318", "952b79f3bc0aa6d4",
    "f21df2e41d4535f9", "87577519048f53a9", "10a56cf5dfcd9adb", "eb75095ccd986cd0",
    "51a9cb9ecba312e6", "96afadfc2ce666c7", "72fe52975a4364ee", "5a1645b276d592a1",
    "b274cb8ebf87870a", "6f9bb4203de7b381", "eaecb2a30b22a87f", "9924a43cc1315724",
    "bd838d3aafbf8db7", "0b1a2a3265d51aea", "135079a3231ce660", "932b2846e4d70666",
    "e1915f5cb1eca46c", "f325965ca16d629f", "575ff28e60381be5", "724506eb4c328a95",
};

// The published 128-bit SipHash-2-4 vectors for inputs of 0, 1 and 2 bytes.
constexpr const char* kVectors128[] = {
    "a3817f04ba25a8e66df67214c7550293",
    "da87c1d86b99af44347659119b22fc45",
    "8177228da4a45dc7fca38bdef60affe4",
};

TEST(SiphashTest, EightByteOutputMatchesThePublishedVectors) {
  // The table index is the input length. Up to 63 bytes, this covers tails of 0 to 7 bytes after
  // as many as seven full 8-byte words.
  for (size_t length = 0; length < 64; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Hash(ReferenceInput(length), 8), kVectors64[length]);
  }
}

TEST(SiphashTest, SixteenByteOutputMatchesThePublishedVectors) {
  for (size_t length = 0; length < std::size(kVectors128); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Hash(ReferenceInput(length), 16), kVectors128[length]);
  }
}

// OpenSSL's SIPHASH MAC implements the same reference; every tail length and several full
// blocks are compared against it at both output sizes.
TEST(SiphashTest, AgreesWithOpenSslAtBothOutputSizes) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  ASSERT_NE(context, nullptr);
  for (size_t outlen : {8, 16}) {
    for (size_t length = 0; length <= 200; ++length) {
      SCOPED_TRACE(::testing::Message() << "outlen " << outlen << " length " << length);
      const std::vector<uint8_t> input = ReferenceInput(length);
      // The parameter stores the address of `outlen`, not its value, so the variable must still
      // exist when EVP_MAC_init reads it.
      OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outlen),
                             OSSL_PARAM_construct_end()};
      uint8_t expected[16];
      size_t expected_length = 0;
      // Starting over with init clears the state of the previous input, which lets one context
      // serve all lengths.
      ASSERT_EQ(EVP_MAC_init(context, kKey, sizeof(kKey), params), 1);
      ASSERT_EQ(EVP_MAC_update(context, input.data(), input.size()), 1);
      ASSERT_EQ(EVP_MAC_final(context, expected, &expected_length, sizeof(expected)), 1);
      // Catches an ignored size parameter before outputs of different lengths are compared.
      ASSERT_EQ(expected_length, outlen);
      EXPECT_EQ(Hash(input, outlen), ToHexString(expected, expected_length));
    }
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
}

TEST(SiphashTest, SixteenByteOutputIsNotAnExtensionOfTheEightByteOne) {
  // 7, 8 and 9 lie around the edge of one 8-byte word; 0 has no input and 64 has no tail.
  for (size_t length : {0, 7, 8, 9, 64}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> input = ReferenceInput(length);
    // The first 16 hex digits are 8 bytes. SipHash mixes the output size into its state, so even
    // this common part differs.
    EXPECT_NE(Hash(input, 16).substr(0, 16), Hash(input, 8));
  }
}

TEST(SiphashDeathTest, OtherOutputLengthsAreFatal) {
  uint8_t out[16];
  // Four bytes would fit into the buffer, so it is the length check that ends the child. The
  // pattern is a regular expression, hence the escaped brackets and bars.
  EXPECT_DEATH(siphash("abc", 3, kKey, out, 4),
               "Assertion has failed \\(outlen == 8\\) \\|\\| \\(outlen == 16\\)");
}

}  // namespace siphash_test
}  // namespace kelvane
