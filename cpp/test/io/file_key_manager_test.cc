/*
 * Checks how FileKeyManager stores the keys of a file's segments and makes block crypters from
 * them. Keys are filed under a segment's start offset, and a crypter is judged by its output: it
 * must encrypt a block as an OpenSslAesCrypt built directly from the expected key does, or match a
 * published XTS vector and a Python implementation. Further tests follow the key bytes until they
 * are zeroed and released, and check the errors for bad input. The release tests share a global
 * vector pointer and observer, so only one of them may be active at a time.
 */
#include "io/file_key_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/block_crypto.h"
#include "base/exec_and_get_output.h"
#include "base/hex_dump.h"
#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "testing/ieee1619_vectors.h"

namespace kelvane {
namespace file_key_manager_test {

// 64 MiB, or 67108864 bytes, the number that appears in the expected error texts below.
constexpr int64_t kSegmentLength = 64 << 20;

// An XTS key of `bytes` bytes whose two halves differ.
std::string Key(size_t bytes, char seed) {
  // XTS uses the halves as two separate AES keys, and OpenSSL can reject a key whose halves are
  // equal. Key(32, 'a') gives 16 times 'a' followed by 16 times 'b'.
  std::string key(bytes, seed);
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

// The plaintext is fixed, so two results differ only through the key, the method or the block
// number. Both sides of a comparison must pass the same block number, because it enters the XTS
// tweak.
std::string EncryptBlock(BlockCrypto* crypto, uint32_t block_number) {
  const std::string plain(4096, 'p');
  std::string out(plain.size(), '\0');
  crypto->Encrypt(block_number, reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  return out;
}

class FileKeyManagerTest : public ::testing::Test {
 protected:
  // Must stay declared before manager_, which is given its address: members are built in the order
  // of declaration and destroyed in reverse.
  const std::string file_id_ = "volume:4711";
  FileKeyManager manager_{Context(pbrpc::AES_XTS_128), &file_id_};
};

// A second key for the same offset is ignored without an error; here it takes ClearKeys to make
// room for another one.
TEST_F(FileKeyManagerTest, SegmentKeepsItsFirstKeyUntilTheKeysAreCleared) {
  const std::string first = Key(32, 'a');
  const std::string second = Key(32, 'x');
  manager_.SetSegmentKey(0, SegmentKey(first));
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
  // The counter-check: a manager that used the latest key for every segment would pass the
  // comparison above but fail this one.
  std::unique_ptr<BlockCrypto> other = manager_.CreateBlockCrypto(0);
  EXPECT_NE(EncryptBlock(other.get(), 3), EncryptBlock(&expected, 3));
}

TEST_F(FileKeyManagerTest, WipeOverwritesTheKeyBytesWithZeros) {
  manager_.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
  manager_.SetSegmentKey(kSegmentLength, SegmentKey(Key(64, 'x')));
  // The references point at the stored bytes themselves.
  const std::string& first = manager_.GetKey(0);
  const std::string& second = manager_.GetKey(kSegmentLength);
  // Kept to prove that the wipe works in place. Assigning a new string instead could leave the old
  // key bytes behind in freed memory.
  const char* first_bytes = first.data();

  manager_.WipeKeys();
  EXPECT_EQ(first.data(), first_bytes);
  // After a wipe the entry is still there with its old length, 32 zero bytes, whereas after
  // ClearKeys a lookup throws.
  EXPECT_EQ(first, std::string(32, '\0'));
  EXPECT_EQ(second, std::string(64, '\0'));
}

// XTS takes two AES keys in one string, so AES-128 needs 32 bytes and AES-256 needs 64.
TEST(FileKeyManagerMethodTest, CrypterFollowsTheContextsMethod) {
  struct Case {
    pbrpc::FileEncryptionMethod method;
    size_t key_bytes;
    const char* cipher;
  };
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

// Every key ClearKeys or the destructor hands back, as the release observer saw it.
std::vector<std::string>* released_keys = nullptr;

// Copies the bytes, since the view refers to memory that is about to be freed. The pointer isn't
// checked, so this may run only while a ScopedReleaseObserver exists.
void RecordReleasedKey(std::string_view bytes) { released_keys->emplace_back(bytes); }

// The vector is set before the function is registered and cleared after it is removed, so the
// function doesn't meet a null pointer. Instances must not be nested: the end of the inner one
// would switch off the outer one.
class ScopedReleaseObserver {
 public:
  ScopedReleaseObserver() {
    released_keys = &released_;
    FileKeyManager::SetKeyReleaseObserverForTesting(RecordReleasedKey);
  }
  ~ScopedReleaseObserver() {
    FileKeyManager::SetKeyReleaseObserverForTesting(nullptr);
    released_keys = nullptr;
  }
  const std::vector<std::string>& released() const { return released_; }

 private:
  std::vector<std::string> released_;
};

TEST(FileKeyManagerReleaseTest, KeysAreWipedBeforeTheirMemoryIsFreed) {
  const std::string file_id = "volume:7";
  // The lengths 32 and 64 tell the two keys apart, and the zeros show that each was already wiped
  // when the observer saw it.
  const std::vector<std::string> kZeroKeys = {std::string(32, '\0'), std::string(64, '\0')};
  {
    SCOPED_TRACE("ClearKeys");
    ScopedReleaseObserver observer;
    FileKeyManager manager(Context(pbrpc::AES_XTS_128), &file_id);
    manager.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
    manager.SetSegmentKey(kSegmentLength, SegmentKey(Key(64, 'x')));
    manager.ClearKeys();
    EXPECT_EQ(observer.released(), kZeroKeys);
    EXPECT_THROW(manager.GetKey(0), KelvaneException);
  }
  {
    SCOPED_TRACE("destructor");
    ScopedReleaseObserver observer;
    {
      // The inner scope ends the manager while the observer is still registered and can be asked
      // for its result.
      FileKeyManager manager(Context(pbrpc::AES_XTS_128), &file_id);
      manager.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
      manager.SetSegmentKey(kSegmentLength, SegmentKey(Key(64, 'x')));
      // Refused: the offset keeps its first key, and only that one is released.
      manager.SetSegmentKey(0, SegmentKey(Key(48, 'q')));
      // Nothing has been released so far, so what is recorded after the scope comes from the
      // destructor.
      EXPECT_TRUE(observer.released().empty());
    }
    EXPECT_EQ(observer.released(), kZeroKeys);
  }
}

// IEEE 1619 vector 4 (XTS-AES-128, data unit 0, 512 bytes) through the crypter of a segment,
// checked against the published text and against python3-cryptography's own XTS.
TEST(FileKeyManagerVectorTest, CrypterMatchesXtsAes128Vector4AndAnIndependentXts) {
  const testing::XtsVector& vector = testing::kIeee1619Vectors[0];
  // Vectors are picked by index; the name check notices a reordered table.
  ASSERT_STREQ(vector.name, "Vector 4");
  const std::string plaintext = testing::FromHex(vector.plaintext);
  ASSERT_EQ(plaintext.size(), 512u);

  // Takes key and data as hex arguments and prints the ciphertext as hex. The tweak of 16 zero
  // bytes is data unit 0, matching the block number passed to Encrypt below.
  static const char kScript[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, data = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
enc = Cipher(algorithms.AES(key), modes.XTS(bytes(16))).encryptor()
print((enc.update(data) + enc.finalize()).hex())
)";
  const ExecOutput python = ExecAndGetOutput(
      {"python3", "-c", kScript, vector.key, ToHexString(plaintext.data(), plaintext.size())},
      std::chrono::seconds(60));
  ASSERT_EQ(python.status, 0) << python.stderr_text;
  std::string reference_hex = python.stdout_text;
  while (!reference_hex.empty() && reference_hex.back() == '\n') reference_hex.pop_back();
  const std::string reference = testing::FromHex(reference_hex);
  ASSERT_EQ(reference.size(), 512u) << reference_hex;
  EXPECT_EQ(reference_hex.substr(0, 32), "27a7479befa1d476489f308cd4cfa6e2");

  const std::string file_id = "volume:1619";
  FileKeyManager manager(Context(pbrpc::AES_XTS_128), &file_id);
  // The key is stored under the second segment while block 0 is encrypted. The vector can match
  // only if the segment's offset doesn't enter the tweak.
  manager.SetSegmentKey(kSegmentLength, SegmentKey(testing::FromHex(vector.key)));
  std::unique_ptr<BlockCrypto> crypto = manager.CreateBlockCrypto(kSegmentLength);
  std::string ciphertext(plaintext.size(), '\0');
  crypto->Encrypt(0, reinterpret_cast<unsigned char*>(ciphertext.data()),
                  reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size());
  EXPECT_EQ(ToHexString(ciphertext.data(), ciphertext.size()), reference_hex);
  EXPECT_EQ(ciphertext, testing::FromHex(vector.ciphertext));

  std::string decrypted(ciphertext.size(), '\0');
  crypto->Decrypt(0, reinterpret_cast<unsigned char*>(decrypted.data()),
                  reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size());
  EXPECT_EQ(decrypted, plaintext);
}

// The context and the keys come from the metadata service: what it gets wrong is an error.
TEST_F(FileKeyManagerTest, BadInputFromTheMetadataServiceIsRefused) {
  manager_.SetSegmentKey(0, SegmentKey(Key(32, 'a')));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      // Lookups are exact: an offset inside a segment finds nothing.
      {"offset inside a segment", [this] { manager_.GetKey(4096); },
       "volume:4711 Requested key for segment 4096 not loaded"},
      {"crypter of an unknown segment", [this] { manager_.CreateBlockCrypto(kSegmentLength); },
       "volume:4711 Requested key for segment 67108864 not loaded"},
      {"empty key", [this] { manager_.SetSegmentKey(kSegmentLength, SegmentKey("")); },
       "Received empty segment key for volume:4711"},
      {"user keys",
       [this] {
         pbrpc::FileEncryptionContext user_keys = Context(pbrpc::AES_XTS_128);
         user_keys.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_USER);
         FileKeyManager refused(user_keys, &file_id_);
       },
       "Unsupported key owner scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Without this, a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const KelvaneException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A refused key leaves the stored ones alone.
  EXPECT_EQ(manager_.GetKey(0), Key(32, 'a'));
  // The empty key was not stored under its offset either.
  EXPECT_THROW(manager_.GetKey(kSegmentLength), KelvaneException);
}

}  // namespace file_key_manager_test
}  // namespace kelvane
