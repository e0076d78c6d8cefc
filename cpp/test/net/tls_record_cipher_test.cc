#include "net/tls_record_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace kelvane::rpc {
namespace tls_record_cipher_test {

using Bytes = std::vector<uint8_t>;

// TLS 1.3's key schedule and record protection computed the long way, from the formulas:
// HKDF-Expand (one HMAC block) over the HkdfLabel, the nonce as IV xor sequence number, and
// AES-128-GCM with the record header as additional data.
Bytes ReferenceExpandLabel(const Bytes& secret, const std::string& label, size_t length) {
  Bytes info = {0, static_cast<uint8_t>(length)};
  const std::string full = "tls13 " + label;
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);  // the counter of the first (and only) HMAC block
  uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(),
       block, &size);
  return Bytes(block, block + length);
}

Bytes ReferenceRecord(const Bytes& secret, uint64_t sequence, const Bytes& inner) {
  const Bytes key = ReferenceExpandLabel(secret, "key", 16);
  Bytes nonce = ReferenceExpandLabel(secret, "iv", 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
  const size_t length = inner.size() + 16;
  Bytes record = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  record.resize(5 + length);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &written, record.data(), 5), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, record.data() + 5, &written, inner.data(),
                              static_cast<int>(inner.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, record.data() + 5 + inner.size(), &written), 1);
  EXPECT_EQ(
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, record.data() + 5 + inner.size()), 1);
  EVP_CIPHER_CTX_free(context);
  return record;
}

Bytes Seal(TlsRecordCipher& cipher, const Bytes& inner) {
  const size_t length = inner.size() + 16;
  Bytes record = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  record.resize(5 + length);
  EXPECT_TRUE(cipher.Begin(record.data()));
  // In two steps, the second in place, as the record layer gathers a record.
  std::copy(inner.begin() + 3, inner.end(), record.begin() + 5 + 3);
  EXPECT_TRUE(cipher.Update(inner.data(), 3, record.data() + 5));
  EXPECT_TRUE(cipher.Update(record.data() + 8, inner.size() - 3, record.data() + 8));
  EXPECT_TRUE(cipher.FinishSeal(record.data() + 5 + inner.size()));
  return record;
}

TEST(TlsRecordCipherTest, RecordsMatchTheKeyScheduleComputedTheLongWay) {
  Bytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xa0 + i);
  const Bytes inner = {'h', 'e', 'l', 'l', 'o', ' ', 'r', 'e', 'c', 'o', 'r', 'd', 23};
  auto cipher = TlsRecordCipher::Make(TlsRecordCipher::Suite::kAes128GcmSha256, secret, true);
  ASSERT_NE(cipher, nullptr);
  EXPECT_EQ(Seal(*cipher, inner), ReferenceRecord(secret, 0, inner));
  EXPECT_EQ(Seal(*cipher, inner), ReferenceRecord(secret, 1, inner));
  // The same plaintext never gives the same record twice.
  EXPECT_NE(ReferenceRecord(secret, 0, inner), ReferenceRecord(secret, 1, inner));
  EXPECT_EQ(cipher->records(), 2u);

  ASSERT_TRUE(cipher->UpdateKey());
  const Bytes next = ReferenceExpandLabel(secret, "traffic upd", 32);
  EXPECT_EQ(cipher->records(), 0u);
  EXPECT_EQ(Seal(*cipher, inner), ReferenceRecord(next, 0, inner));

  // Opening: the reference record opens in place; a changed header does not.
  auto opener = TlsRecordCipher::Make(TlsRecordCipher::Suite::kAes128GcmSha256, secret, false);
  Bytes record = ReferenceRecord(secret, 0, inner);
  ASSERT_TRUE(opener->Begin(record.data()));
  ASSERT_TRUE(opener->Update(record.data() + 5, inner.size(), record.data() + 5));
  EXPECT_TRUE(opener->FinishOpen(record.data() + 5 + inner.size()));
  EXPECT_EQ(Bytes(record.begin() + 5, record.begin() + 5 + inner.size()), inner);
  Bytes changed = ReferenceRecord(secret, 1, inner);
  changed[2] = 4;
  ASSERT_TRUE(opener->Begin(changed.data()));
  ASSERT_TRUE(opener->Update(changed.data() + 5, inner.size(), changed.data() + 5));
  EXPECT_FALSE(opener->FinishOpen(changed.data() + 5 + inner.size()));
}

TEST(TlsRecordCipherTest, SuitesOfTheProtocolNumbers) {
  EXPECT_EQ(TlsRecordCipher::SuiteOf(0x1301), TlsRecordCipher::Suite::kAes128GcmSha256);
  EXPECT_EQ(TlsRecordCipher::SuiteOf(0x1302), TlsRecordCipher::Suite::kAes256GcmSha384);
  EXPECT_EQ(TlsRecordCipher::SuiteOf(0x1303), TlsRecordCipher::Suite::kChaCha20Poly1305Sha256);
  // TLS_AES_128_CCM_SHA256 and a TLS 1.2 suite stay with OpenSSL's records.
  EXPECT_EQ(TlsRecordCipher::SuiteOf(0x1304), std::nullopt);
  EXPECT_EQ(TlsRecordCipher::SuiteOf(0xc02b), std::nullopt);
}

}  // namespace tls_record_cipher_test
}  // namespace kelvane::rpc
