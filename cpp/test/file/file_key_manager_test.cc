/*
 * Exercises how a FileKeyManager stores segment keys by start offset, builds block crypters from
 * them and wipes them. Keys run from Key() through SegmentKey() into SetSegmentKey(), and come
 * back either as raw bytes from GetKey() or through a crypter from CreateBlockCrypto(). Crypters
 * are judged by their ciphertext: EncryptBlock() runs them and a directly built OpenSslAesCrypt
 * over the same plaintext.
 */
#include "file/file_key_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/block_crypto.h"
#include "base/openssl_aes_crypt.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {
namespace {

constexpr int64_t kSegmentLength = 64 << 20;

// An XTS key of `bytes` bytes whose two halves differ.
std::string Key(size_t bytes, char seed) {
  std::string key(bytes, seed);
  // Key(32, 'a') is 16 bytes of 'a' followed by 16 of 'b'. OpenSSL can reject an XTS key whose
  // halves are equal.
  for (size_t i = bytes / 2; i < bytes; ++i) key[i] = static_cast<char>(seed + 1);
  return key;
}

pbrpc::SegmentEncryptionKey SegmentKey(const std::string& bytes) {
  pbrpc::SegmentEncryptionKey key;
  key.set_key_version(1);
  key.set_segment_key(bytes);
  return key;
}

pbrpc::FileEncryptionContext Context(pbrpc::FileEncryptionMethod method) {
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
  context.set_file_encryption_method(method);
  return context;
}

// The plaintext is fixed, so two results can be compared only when both calls use the same block
// number.
std::string EncryptBlock(BlockCrypto* crypto, uint32_t block_number) {
  const std::string plain(4096, 'p');
  std::string out(plain.size(), '\0');
  crypto->Encrypt(block_number, reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  return out;
}

class FileKeyManagerTest : public ::testing::Test {
 protected:
  const std::string file_id_ = "volume:4711";
  // The manager is given the address of file_id_, so the string must stay declared before it:
  // members are built in this order and destroyed in reverse.
  FileKeyManager manager_{Context(pbrpc::AES_XTS_128), &file_id_};
};

TEST_F(FileKeyManagerTest, SegmentKeepsItsFirstKeyUntilTheKeysAreCleared) {
  const std::string first = Key(32, 'a');
  const std::string second = Key(32, 'x');
  manager_.SetSegmentKey(0, SegmentKey(first));
  // Offset 0 is already taken, so this call must leave the first key in place without failing.
  manager_.SetSegmentKey(0, SegmentKey(second));
  EXPECT_EQ(manager_.GetKey(0), first);

  manager_.ClearKeys();
  manager_.SetSegmentKey(0, SegmentKey(second));
  EXPECT_EQ(manager_.GetKey(0), second);
}

TEST_F(FileKeyManagerTest, CrypterUsesTheKeyStoredUnderTheSegmentsStartOffset) {
  const std::string first = Key(32, 'a');
  const std::string second = Key(32, 'x');
  manager_.SetSegmentKey(0, SegmentKey(first));
  manager_.SetSegmentKey(kSegmentLength, SegmentKey(second));

  OpenSslAesCrypt expected(second, pbrpc::AES_XTS_128);
  std::unique_ptr<BlockCrypto> crypto = manager_.CreateBlockCrypto(kSegmentLength);
  EXPECT_EQ(EncryptBlock(crypto.get(), 3), EncryptBlock(&expected, 3));
  std::unique_ptr<BlockCrypto> other = manager_.CreateBlockCrypto(0);
  // Same plaintext and block number as above, so the difference can come only from the key of
  // segment 0.
  EXPECT_NE(EncryptBlock(other.get(), 3), EncryptBlock(&expected, 3));
}

TEST_F(FileKeyManagerTest, WipeOverwritesTheKeyBytesWithZeros) {
  manager_.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
  manager_.SetSegmentKey(kSegmentLength, SegmentKey(Key(64, 'x')));
  // The references point at the stored bytes themselves.
  const std::string& first = manager_.GetKey(0);
  const std::string& second = manager_.GetKey(kSegmentLength);
  // Kept to show that the wipe happens in place and not in a newly allocated buffer.
  const char* first_bytes = first.data();

  // Unlike ClearKeys(), this keeps the entries and their lengths, so both references can still be
  // read below.
  manager_.WipeKeys();
  EXPECT_EQ(first.data(), first_bytes);
  EXPECT_EQ(first, std::string(32, '\0'));
  EXPECT_EQ(second, std::string(64, '\0'));
}

TEST(FileKeyManagerMethodTest, CrypterFollowsTheContextsMethod) {
  struct Case {
    pbrpc::FileEncryptionMethod method;
    size_t key_bytes;
    const char* cipher;
  };
  // XTS takes two AES keys, hence 2 * 16 = 32 and 2 * 32 = 64 bytes.
  const Case cases[] = {
      {pbrpc::AES_XTS_128, 32, "AES-128-XTS"},
      {pbrpc::AES_XTS_256, 64, "AES-256-XTS"},
  };
  const std::string file_id = "volume:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    FileKeyManager manager(Context(c.method), &file_id);
    const std::string key = Key(c.key_bytes, 'k');
    manager.SetSegmentKey(0, SegmentKey(key));
    std::unique_ptr<BlockCrypto> crypto = manager.CreateBlockCrypto(0);
    EXPECT_EQ(crypto->GetCipherName(), c.cipher);
    EXPECT_EQ(crypto->GetKeyLength(), static_cast<int>(c.key_bytes));
    OpenSslAesCrypt expected(key, c.method);
    EXPECT_EQ(EncryptBlock(crypto.get(), 9), EncryptBlock(&expected, 9));
  }
}

using FileKeyManagerDeathTest = FileKeyManagerTest;

TEST_F(FileKeyManagerDeathTest, BrokenExpectationsAreFatal) {
  manager_.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
  // Lookups are exact: an offset inside a segment finds nothing.
  EXPECT_DEATH(manager_.GetKey(4096),
               "Assertion has failed search != keys_.end\\(\\): volume:4711 Requested key for "
               "segment 4096 not loaded");
  // Death statements run in a child process, so manager_ in this process stays unchanged.
  EXPECT_DEATH(manager_.SetSegmentKey(kSegmentLength, SegmentKey("")),
               "Assertion has failed !segment_key.segment_key\\(\\).empty\\(\\)");

  pbrpc::FileEncryptionContext user_keys = Context(pbrpc::AES_XTS_128);
  user_keys.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_USER);
  EXPECT_DEATH(FileKeyManager(user_keys, &file_id_),
               "Assertion has failed encryption_context_.key_owner\\(\\) == "
               "pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM");
}

}  // namespace
}  // namespace kelvane
