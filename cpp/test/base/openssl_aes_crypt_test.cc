/*
 * Checks the XTS cipher object against published vectors, against itself in round trips, and
 * against a second object built from the same key. String helpers wrap the pointer interface, so
 * whole blocks can be compared by equality. One test holds a thread inside the cipher call with a
 * page fault to show that another block gets through meanwhile. Refusals come in two kinds: unfit
 * keys and oversized blocks throw an EIO exception, whereas short input, identical buffers and
 * unknown methods abort the process and so need death tests.
 */
#include "base/openssl_aes_crypt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_util.h"
#include "base/hex_dump.h"
#include "base/kelvane_exception.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "testing/ieee1619_vectors.h"
#include "testing/openssl_base_provider.h"

namespace kelvane {
namespace openssl_aes_crypt_test {

using testing::FromHex;


const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// XTS adds no padding or tag, so the output is exactly as long as the input. It gets a buffer of
// its own because the cipher aborts when both pointers are equal.
std::string Encrypt(OpenSslAesCrypt* crypt, uint32_t block_number, const std::string& in) {
  std::string out(in.size(), '\0');
  crypt->Encrypt(block_number, reinterpret_cast<unsigned char*>(out.data()), Bytes(in), in.size());
  return out;
}

// Needs the block number used for encryption. XTS carries no integrity check, so a wrong number
// gives wrong bytes, not an error.
std::string Decrypt(OpenSslAesCrypt* crypt, uint32_t block_number, const std::string& in) {
  std::string out(in.size(), '\0');
  crypt->Decrypt(block_number, reinterpret_cast<unsigned char*>(out.data()), Bytes(in), in.size());
  return out;
}

// Byte i is (i * 31 + seed) mod 256; seed 5 starts with 5, 36, 67. As 31 is odd, the sequence
// repeats only after 256 bytes, so neighbouring AES blocks differ.
std::string Pattern(size_t length, int seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>(i * 31 + seed);
  }
  return data;
}

// Each direction starts from published values, so a mistake shared by encryption and decryption
// cannot cancel out as it could in a round trip.
TEST(OpenSslAesCryptTest, ReproducesTheIeee1619Vectors) {
  for (const testing::XtsVector& v : testing::kIeee1619Vectors) {
    SCOPED_TRACE(v.name);
    OpenSslAesCrypt crypt(FromHex(v.key), v.method);
    const std::string plaintext = FromHex(v.plaintext);
    const std::string ciphertext = FromHex(v.ciphertext);
    EXPECT_EQ(ToHexString(Encrypt(&crypt, v.block_number, plaintext).data(), plaintext.size()),
              ToHexString(ciphertext.data(), ciphertext.size()));
    EXPECT_EQ(Decrypt(&crypt, v.block_number, ciphertext), plaintext);
  }
}

// Blocks of any length from 16 bytes on come back whole; lengths that are not a multiple of
// 16 go through ciphertext stealing.
TEST(OpenSslAesCryptTest, RoundTripKeepsEveryLength) {
  const std::string key = FromHex(testing::kIeee1619Vectors[0].key);
  OpenSslAesCrypt crypt(key, pbrpc::AES_XTS_128);
  // 16 is the shortest length accepted. 17 and 31 leave tails of 1 and 15 bytes, and 4100 leaves 4
  // bytes after 256 whole AES blocks; 512 and 4096 have no tail.
  for (size_t length : {16, 17, 31, 512, 4096, 4100}) {
    SCOPED_TRACE(length);
    const std::string plaintext = Pattern(length, 5);
    const std::string ciphertext = Encrypt(&crypt, 42, plaintext);
    ASSERT_EQ(ciphertext.size(), length);
    EXPECT_NE(ciphertext, plaintext);
    EXPECT_NE(Encrypt(&crypt, 43, plaintext), ciphertext);
    EXPECT_EQ(Decrypt(&crypt, 42, ciphertext), plaintext);
  }
}

// The keyed contexts are reused: a block's result must not depend on what ran before it.
TEST(OpenSslAesCryptTest, ResultsDoNotDependOnEarlierBlocks) {
  const std::string key = GenerateRandomKeyForTesting(64);
  OpenSslAesCrypt reused(key, pbrpc::AES_XTS_256);
  const std::string plaintext = Pattern(4100, 9);
  const std::string first = Encrypt(&reused, 7, plaintext);
  // Another block number, another length (100 = 6 * 16 + 4) and then the other direction: a tweak
  // or length left over in a context would change the repeat of block 7.
  Encrypt(&reused, 8, Pattern(100, 1));
  Decrypt(&reused, 9, first);
  OpenSslAesCrypt fresh(key, pbrpc::AES_XTS_256);
  EXPECT_EQ(Encrypt(&reused, 7, plaintext), first);
  EXPECT_EQ(Encrypt(&fresh, 7, plaintext), first);
  EXPECT_EQ(Decrypt(&fresh, 7, first), plaintext);
}

TEST(OpenSslAesCryptTest, ThreadsSharingOneObjectGetTheSameResults) {
  constexpr int kThreads = 4;
  constexpr uint32_t kBlocks = 64;
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt shared(key, pbrpc::AES_XTS_128);
  OpenSslAesCrypt reference(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(4096, 3);
  std::vector<std::string> expected;
  for (uint32_t block = 0; block < kBlocks; ++block) {
    expected.push_back(Encrypt(&reference, block, plaintext));
  }
  // One slot per thread, so no two workers write the same int. The joins put these writes before
  // the reads in the final loop.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t block = 0; block < kBlocks; ++block) {
        const std::string ciphertext = Encrypt(&shared, block, plaintext);
        mismatches[t] += ciphertext != expected[block];
        mismatches[t] += Decrypt(&shared, block, ciphertext) != plaintext;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

// One page whose first read stops the reading thread until the test fills it in, so a
// thread can be held inside the cipher call (user-mode faults only: no privilege needed).
class StallingPage {
 public:
  // Throws nothing on failure: an early return leaves ready_ false, so callers must check ready()
  // before they use the page.
  StallingPage() {
    // Called through syscall() because glibc has no wrapper. O_NONBLOCK is left out on purpose of
    // waiting: read() in WaitForReader has to block.
    fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
    if (fd_ < 0) return;
    uffdio_api api{};
    api.api = UFFD_API;
    void* page = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ioctl(fd_, UFFDIO_API, &api) != 0 || page == MAP_FAILED) return;
    page_ = static_cast<unsigned char*>(page);
    uffdio_register registration{};
    registration.range.start = reinterpret_cast<uintptr_t>(page_);
    registration.range.len = kSize;
    // Missing mode reports the first touch of a page that has no memory yet. The mapping is new
    // and nothing here touches it, so the first read faults.
    registration.mode = UFFDIO_REGISTER_MODE_MISSING;
    ready_ = ioctl(fd_, UFFDIO_REGISTER, &registration) == 0;
  }
  ~StallingPage() {
    if (page_ != nullptr) munmap(page_, kSize);
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  const unsigned char* data() const { return page_; }
  // Blocks until a thread touches the page and stops there.
  bool WaitForReader() {
    uffd_msg message{};
    return read(fd_, &message, sizeof(message)) == sizeof(message) &&
           message.event == UFFD_EVENT_PAGEFAULT;
  }
  // Fills the page with `content` (kSize bytes) and lets the stopped reader go on.
  bool Release(const std::string& content) {
    // UFFDIO_COPY puts the filled page in place in one atomic step and wakes the faulting thread,
    // so the reader cannot see a half-filled page.
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<uintptr_t>(page_);
    copy.src = reinterpret_cast<uintptr_t>(content.data());
    copy.len = kSize;
    return ioctl(fd_, UFFDIO_COPY, &copy) == 0;
  }
  // Must be a multiple of the system's page size. Where pages are larger than 4 KiB, registration
  // fails and ready() stays false.
  static constexpr size_t kSize = 4096;

 private:
  int fd_ = -1;
  unsigned char* page_ = nullptr;
  bool ready_ = false;
};

// A thread stuck in the middle of a block (here: waiting for its input page) must not make
// other users of the same key wait.
TEST(OpenSslAesCryptTest, ConcurrentBlocksDoNotQueueBehindEachOther) {
  StallingPage page;
  if (!page.ready()) GTEST_SKIP() << "userfaultfd is not available";
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt shared(key, pbrpc::AES_XTS_128);
  OpenSslAesCrypt reference(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(StallingPage::kSize, 5);

  std::string stalled_out(StallingPage::kSize, '\0');
  std::thread stalled([&] {
    shared.Encrypt(7, reinterpret_cast<unsigned char*>(stalled_out.data()), page.data(),
                   StallingPage::kSize);
  });
  ASSERT_TRUE(page.WaitForReader());

  auto other = std::async(std::launch::async, [&] {
    const std::string ciphertext = Encrypt(&shared, 8, plaintext);
    return Decrypt(&shared, 8, ciphertext) == plaintext &&
           ciphertext == Encrypt(&reference, 8, plaintext);
  });
  // The time limit turns a second block that queues behind the first into a failure instead of a
  // hang. The result is only stored here, because returning now would leave the stalled thread
  // neither released nor joined.
  const bool finished_alongside =
      other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ASSERT_TRUE(page.Release(plaintext));
  stalled.join();
  EXPECT_TRUE(finished_alongside) << "the second block waited for the stalled one";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(stalled_out, Encrypt(&reference, 7, plaintext));
}

TEST(OpenSslAesCryptTest, RefusesUnfitKeysWithEio) {
  const std::string random32 = GenerateRandomKeyForTesting(32);
  struct Case {
    const char* name;
    pbrpc::FileEncryptionMethod method;
    std::string key;
  };
  // XTS takes two AES keys, so the methods need 32 and 64 bytes. The lengths tried for AES_XTS_128
  // are 0, 31, 33 and 65 (32 + 32 + 1). The last two entries have the right length and fail only
  // because their halves match.
  const Case cases[] = {
      {"empty", pbrpc::AES_XTS_128, ""},
      {"short", pbrpc::AES_XTS_128, random32.substr(0, 31)},
      {"long", pbrpc::AES_XTS_128, random32 + "x"},
      {"256-bit key for 128", pbrpc::AES_XTS_128, random32 + random32 + "!"},
      {"128-bit key for 256", pbrpc::AES_XTS_256, random32},
      // IEEE 1619 vector 1's key: both halves zero.
      {"equal halves 128", pbrpc::AES_XTS_128, std::string(32, '\0')},
      {"equal halves 256", pbrpc::AES_XTS_256, random32 + random32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenSslAesCrypt crypt(c.key, c.method);
      ADD_FAILURE() << "key accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    }
  }
}

TEST(OpenSslAesCryptTest, AcceptsHalvesThatDifferInTheLastByte) {
  std::string key(32, 'k');
  // The halves are bytes 0 to 15 and 16 to 31. A comparison that stopped one byte early would take
  // them for equal and refuse this key.
  key[31] = 'K';
  OpenSslAesCrypt crypt(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(64, 0);
  EXPECT_EQ(Decrypt(&crypt, 0, Encrypt(&crypt, 0, plaintext)), plaintext);
}

// A data unit longer than XTS allows (2^20 AES blocks) is refused for that call only.
TEST(OpenSslAesCryptTest, OversizedBlockIsAnErrorAndTheObjectStaysUsable) {
  const testing::XtsVector& v = testing::kIeee1619Vectors[0];
  OpenSslAesCrypt crypt(FromHex(v.key), v.method);
  // 2^20 AES blocks of 16 bytes are 16777216 bytes; one AES block more gives the 16777232 expected
  // in the message.
  const std::string huge((size_t{1} << 24) + 16, 'h');
  std::string out(huge.size(), '\0');
  try {
    crypt.Encrypt(0, reinterpret_cast<unsigned char*>(out.data()), Bytes(huge), huge.size());
    ADD_FAILURE() << "oversized block encrypted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    EXPECT_NE(std::string(e.what()).find("Encryption of block 0 (16777232 bytes) failed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Encrypt(&crypt, v.block_number, FromHex(v.plaintext)), FromHex(v.ciphertext));
}

TEST(OpenSslAesCryptTest, DescribesItsCipher) {
  struct Case {
    pbrpc::FileEncryptionMethod method;
    int key_size;
    const char* name;
  };
  const Case cases[] = {
      {pbrpc::AES_XTS_128, 32, "AES-128-XTS"},
      {pbrpc::AES_XTS_256, 64, "AES-256-XTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetKeySizeBytes(c.method), c.key_size);
    OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(c.key_size), c.method);
    EXPECT_EQ(crypt.GetBlockSize(), 16);
    EXPECT_EQ(crypt.GetKeyLength(), c.key_size);
    EXPECT_EQ(crypt.GetCipherName(), c.name);
    EXPECT_STREQ(EVP_CIPHER_get0_name(FileEncryptionMethodToOpenSslCipher(c.method)), c.name);
  }
}

class OpenSslAesCryptDeathTest : public ::testing::Test {
 protected:
  OpenSslAesCryptDeathTest() : crypt_(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128) {}
  OpenSslAesCrypt crypt_;
};

TEST_F(OpenSslAesCryptDeathTest, BlockShorterThanTheAesBlockIsFatal) {
  unsigned char in[16] = {};
  unsigned char out[16];
  // Sixteen bytes must pass first, which pins the limit from both sides.
  crypt_.Encrypt(0, out, in, 16);
  EXPECT_DEATH(crypt_.Encrypt(0, out, in, 15),
               "Assertion has failed in_len >= AES_BLOCK_SIZE: Input length \\(15\\) must be "
               "larger than the aes block size \\(16\\)");
}

TEST_F(OpenSslAesCryptDeathTest, SameInputAndOutputIsFatal) {
  // 32 bytes are enough for the length check, so only the equal pointers can cause the abort.
  unsigned char buffer[32] = {};
  EXPECT_DEATH(crypt_.Decrypt(0, buffer, buffer, sizeof(buffer)),
               "Assertion has failed in != out: In and out must not point to overlapping memory");
}

TEST(OpenSslAesCryptLookupDeathTest, UnknownMethodIsFatalWithAnEmptyName) {
  // Protobuf gives an empty name for a value the enum does not define. The newline right after the
  // colon in both patterns pins that; without it, a message with some name would match too.
  const auto unknown = static_cast<pbrpc::FileEncryptionMethod>(2);
  EXPECT_DEATH(GetKeySizeBytes(unknown),
               "Assertion has failed false: Unsupported encryption_method: \n");
  EXPECT_DEATH(FileEncryptionMethodToOpenSslCipher(unknown),
               "Assertion has failed false: Unsupported file encryption method: \n");
}

// Without a provider that offers AES-XTS, building the object is an error the caller sees.
TEST(OpenSslAesCryptLookupDeathTest, UnavailableCipherIsAnEioError) {
  ScopedOpenSslBaseProviderOnly base_only;
  EXPECT_EXIT(
      {
        try {
          // The key has 64 bytes and differing halves, which leaves the missing cipher as the
          // reason to fail.
          OpenSslAesCrypt crypt(std::string(32, 'a') + std::string(32, 'b'), pbrpc::AES_XTS_256);
        } catch (const PosixErrorException& e) {
          // The death test's child can report only through stderr and its exit code. Errno 5 is
          // EIO; exit code 0 means the exception was caught, 1 that the key was accepted.
          std::cerr << "errno " << e.posix_errno() << ": " << e.what() << std::endl;
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "errno 5: Could not set up AES-256-XTS");
}

}  // namespace openssl_aes_crypt_test
}  // namespace kelvane
