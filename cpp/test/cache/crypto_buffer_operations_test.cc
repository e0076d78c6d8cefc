/*
 * Checks that pooled buffers holding AES-XTS ciphertext, and reader buffers that decrypt arriving
 * blocks, give the right bytes, use the right tweak per block and refuse block numbers beyond 2^31
 * - 1. The fixture creates buffer views whose copy strategy calls a recording wrapper, which logs
 * each cipher call and forwards it to OpenSSL. Tests then look at a buffer in two ways: its raw
 * memory, and what a copy through the strategy returns. Expected ciphertext comes from the IEEE
 * 1619 vectors, from a python3 child process that needs the cryptography package, or from direct
 * calls to the cipher. The log is emptied whenever it is read, so each check covers the calls
 * since the previous one.
 */
#include "cache/crypto_buffer_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/hex_dump.h"
#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "base/range.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "testing/ieee1619_vectors.h"
#include "threads/mutex.h"

namespace kelvane {
namespace crypto_buffer_operations_test {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObjectSize = 8 * 1024 * 1024;
// Block numbers are handed over as int32_t, so this is the highest one a buffer can use as a
// tweak.
constexpr int32_t kLastTweak = INT32_MAX;  // 2^31 - 1

// The key of the IEEE 1619 XTS-AES-128 vectors 1 to 9: Key1 then Key2.
const char* const kKeyHex = testing::kIeee1619Vectors[0].key;

using testing::FromHex;

std::string Hex(const std::string& bytes) { return ToHexString(bytes.data(), bytes.size()); }

// The i / 4096 term keeps blocks distinct. Without it the bytes would repeat every 256 positions
// and all 4 KiB blocks would be equal, hiding a mix-up of blocks. With seed 5, byte 0 of block 0
// is 5 and byte 0 of block 1 is 6.
std::string Pattern(size_t length, int seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 31 + seed + i / 4096);
  return data;
}

// AES-XTS computed by python3-cryptography in a child process: each `block_size` bytes of
// `plaintext` are one data unit with tweak first_tweak + its index (32-bit little-endian,
// then twelve zero bytes).
std::string PythonXtsEncrypt(uint32_t first_tweak, int32_t block_size,
                             const std::string& plaintext) {
  // With -c, sys.argv[0] is "-c" itself, so the key is argument 1. Each unit gets a fresh
  // encryptor because the tweak is fixed when the mode is created.
  static const char kScript[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1])
tweak, size = int(sys.argv[2]), int(sys.argv[3])
data = bytes.fromhex(sys.argv[4])
out = b""
for i in range(0, len(data), size):
    unit = (tweak + i // size).to_bytes(4, "little") + bytes(12)
    enc = Cipher(algorithms.AES(key), modes.XTS(unit)).encryptor()
    out += enc.update(data[i:i + size]) + enc.finalize()
print(out.hex())
)";
  // The plaintext travels as a hex argument of two characters per byte, so two 4 KiB blocks take
  // 16,384 characters. Much larger inputs could exceed the system's limit for one argument.
  const ExecOutput output =
      ExecAndGetOutput({"python3", "-c", kScript, kKeyHex, std::to_string(first_tweak),
                        std::to_string(block_size), Hex(plaintext)},
                       std::chrono::seconds(60));
  // EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a function that
  // returns a value. The child's error text explains a failure such as a Python package that is
  // not installed.
  EXPECT_EQ(output.status, 0) << output.stderr_text;
  std::string hex = output.stdout_text;
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return FromHex(hex);
}

// Records every cipher call as "E<block>" or "D<block>" before passing it on.
class CountingCrypto : public BlockCrypto {
 public:
  // The inner cipher is borrowed and must outlive this wrapper.
  explicit CountingCrypto(BlockCrypto* inner) : inner_(inner) {}

  void Encrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
               uint64_t length) override {
    Record("E", block_number);
    inner_->Encrypt(block_number, out, in, length);
  }
  void Decrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
               uint64_t length) override {
    Record("D", block_number);
    inner_->Decrypt(block_number, out, in, length);
  }
  int GetBlockSize() const override { return inner_->GetBlockSize(); }
  int GetKeyLength() const override { return inner_->GetKeyLength(); }
  std::string GetCipherName() const override { return inner_->GetCipherName(); }

  // The calls since the previous Take, separated by spaces.
  std::string Take() {
    // The swap hands over the log and leaves it empty in one step under the lock. Tests also call
    // this just to discard the calls made by their own setup.
    MutexLock lock(&mutex_);
    std::string calls;
    calls.swap(calls_);
    return calls;
  }

 private:
  // Entries are in the order in which callers get the mutex, for example "E7 E8". The lock covers
  // the log only; the cipher call itself runs outside it.
  void Record(const char* kind, uint32_t block_number) {
    MutexLock lock(&mutex_);
    if (!calls_.empty()) calls_ += ' ';
    calls_ += kind + std::to_string(block_number);
  }

  BlockCrypto* const inner_;
  Mutex mutex_;
  std::string calls_;  // guarded by mutex_
};

class CryptoBufferOperationsTest : public ::testing::Test {
 protected:
  // A pooled buffer of `size` bytes holding ciphertext.
  BufferView CipherBuffer(int64_t size, int64_t start_offset, int32_t start_block,
                          int32_t block_size = kBlock) {
    // Here start_offset is the position in the buffer where block start_block begins. With offset
    // 100 and block 40, byte 100 starts block 40 and byte 4196 starts block 41; bytes 0 to 99
    // belong to no block.
    return ScopedGlobalBufferPool::GetBufferPool()->AllocateViewWithOperations(
        size, std::make_unique<EncryptDecryptBufferOperations>(start_offset, start_block,
                                                               block_size, &counting_));
  }
  BufferView ReaderBuffer(int64_t size, int64_t start_offset, int32_t start_block) {
    // Here start_offset means the opposite: how far into block start_block the buffer's byte 0
    // lies. With offset 100 and block 20, byte 0 is byte 100 of that block and byte 3996 is the
    // first of block 21.
    return ScopedGlobalBufferPool::GetBufferPool()->AllocateViewWithOperations(
        size, std::make_unique<DecryptRpcBufferOperations>(start_offset, start_block, kBlock,
                                                           &counting_));
  }

  // Each block of `plaintext` straight through the cipher (checked against python above).
  std::string EncryptBlocks(uint32_t first_tweak, const std::string& plaintext) {
    std::string out(plaintext.size(), '\0');
    // Each call encrypts a full kBlock bytes, so the plaintext length must be a multiple of kBlock
    // or the last call would run past both strings.
    for (size_t i = 0; i < plaintext.size(); i += kBlock) {
      crypt_.Encrypt(first_tweak + static_cast<uint32_t>(i / kBlock),
                     reinterpret_cast<unsigned char*>(out.data()) + i,
                     reinterpret_cast<const unsigned char*>(plaintext.data()) + i, kBlock);
    }
    return out;
  }

  // Reads the memory directly, past the copy strategy: ciphertext for a cipher buffer, plaintext
  // for a reader buffer.
  static std::string Raw(const BufferView& view, const Range& range) {
    return std::string(reinterpret_cast<const char*>(view.data()) + range.Begin(),
                       static_cast<size_t>(range.size()));
  }
  // Goes through the strategy, so a cipher buffer's content comes back decrypted.
  static std::string Out(const BufferView& view, const Range& range) {
    std::string out(static_cast<size_t>(range.size()), '\0');
    view.CopyOut(range, out.data());
    return out;
  }

  // Members are built in this order and destroyed in reverse. The pool has to exist before a test
  // allocates a view, and counting_ keeps a pointer to crypt_.
  ScopedGlobalBufferPool pool_;
  OpenSslAesCrypt crypt_{FromHex(kKeyHex), pbrpc::AES_XTS_128};
  CountingCrypto counting_{&crypt_};
};

// IEEE 1619 vectors 4 (data unit 0) and 5 (data unit 1, whose plaintext is vector 4's
// ciphertext), 512-byte data units.
TEST_F(CryptoBufferOperationsTest, CopyInMatchesIeee1619Vectors) {
  // Vector 5's plaintext is vector 4's ciphertext.
  const testing::XtsVector& vector4 = testing::kIeee1619Vectors[0];
  const testing::XtsVector& vector5 = testing::kIeee1619Vectors[1];
  // The vectors are picked by index, so their names are checked first; a reordered table then
  // fails here and not in a confusing ciphertext comparison.
  ASSERT_EQ(std::string(vector4.name), "Vector 4");
  ASSERT_EQ(std::string(vector5.name), "Vector 5");
  const std::string plaintext4 = FromHex(vector4.plaintext);
  const std::string ciphertext4 = FromHex(vector4.ciphertext);
  const std::string ciphertext5 = FromHex(vector5.ciphertext);
  ASSERT_EQ(FromHex(vector5.plaintext), ciphertext4);

  const struct {
    int32_t start_block;
    std::string plaintext;
    std::string ciphertext;
  } kCases[] = {
      {0, plaintext4, ciphertext4},
      {1, ciphertext4, ciphertext5},
      // Both units in one buffer: the second block takes tweak start + 1.
      {0, plaintext4 + ciphertext4, ciphertext4 + ciphertext5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start_block);
    const int64_t size = static_cast<int64_t>(c.plaintext.size());
    BufferView buffer = CipherBuffer(size, 0, c.start_block, 512);
    buffer.CopyIn(Range(0, size), c.plaintext.data());
    EXPECT_EQ(Hex(Raw(buffer, Range(0, size))), Hex(c.ciphertext));
    // Also ties the Python helper to the published vectors, which gives weight to the later tests
    // that use it with 4 KiB blocks.
    EXPECT_EQ(Hex(Raw(buffer, Range(0, size))),
              Hex(PythonXtsEncrypt(c.start_block, 512, c.plaintext)));
    EXPECT_EQ(Out(buffer, Range(0, size)), c.plaintext);
  }
}

TEST_F(CryptoBufferOperationsTest, AlignedBlockIsEncryptedDirectlyWithItsFileBlockNumber) {
  // An 8 MiB object has 2048 blocks of 4 KiB, so block 3 of object 2 is 2 * 2048 + 3 = 4099.
  EXPECT_EQ(EncryptionBlockNumber(2, 3, kObjectSize, kBlock), 4099);
  // A buffer over object 2 from its first block; block 3 of it is block 4099 of the file.
  BufferView buffer = CipherBuffer(4 * kBlock, 0, EncryptionBlockNumber(2, 0, kObjectSize, kBlock));
  const std::string plaintext = Pattern(kBlock, 5);
  buffer.CopyIn(Range(3 * kBlock, kBlock), plaintext.data());
  // A lone E entry shows that a fully overwritten block is not decrypted first.
  EXPECT_EQ(counting_.Take(), "E4099");
  EXPECT_EQ(Hex(Raw(buffer, Range(3 * kBlock, kBlock))),
            Hex(PythonXtsEncrypt(4099, kBlock, plaintext)));
}

TEST_F(CryptoBufferOperationsTest, PartialBlocksAreReadModifiedWritten) {
  BufferView buffer = CipherBuffer(2 * kBlock, 0, 7);
  std::string plaintext = Pattern(2 * kBlock, 1);
  buffer.CopyIn(Range(0, 2 * kBlock), plaintext.data());
  // Besides checking the setup, this empties the log so that the next check sees the partial write
  // alone.
  ASSERT_EQ(counting_.Take(), "E7 E8");

  const std::string update = "0123456789";
  buffer.CopyIn(Range(4090, 10), update.data());
  // Bytes 4090..4095 of block 0 and 0..3 of block 1, each through a decrypted copy.
  EXPECT_EQ(counting_.Take(), "D7 E7 D8 E8");
  plaintext.replace(4090, 10, update);
  // Comparing both whole blocks shows that the bytes around the update survived the decrypt,
  // change and encrypt cycle.
  EXPECT_EQ(Hex(Raw(buffer, Range(0, 2 * kBlock))), Hex(PythonXtsEncrypt(7, kBlock, plaintext)));
  // Covers 4085 to 4104: five old bytes, the ten updated ones across the block boundary, and five
  // old bytes again.
  EXPECT_EQ(Out(buffer, Range(4085, 20)), plaintext.substr(4085, 20));
}

// A buffer whose first 100 bytes precede its first cipher block.
TEST_F(CryptoBufferOperationsTest, CopyOutReturnsWhatWasCopiedIn) {
  constexpr int64_t kDead = 100;
  const Range kRanges[] = {
      {kDead, 3 * kBlock},                   // all blocks
      {kDead + kBlock, kBlock},              // one aligned block
      {kDead + 10, 20},                      // inside one block
      {kDead + 4000, 2 * kBlock},            // head, whole block, tail
      {kDead + kBlock - 1, 2},               // head and tail only
      {kDead, kBlock + 1},                   // whole block and a tail
      {kDead + 2 * kBlock + 5, kBlock - 5},  // head reaching the end
      {kDead + 7, 0},                        // nothing
  };
  // Each range gets a fresh buffer, filled completely and then partly overwritten. For the range
  // at kDead + 4000, the update covers the last 96 bytes of block 40, all of block 41 and the
  // first 4000 bytes of block 42. The empty range must change nothing.
  for (const Range& range : kRanges) {
    SCOPED_TRACE(range.ToString());
    BufferView buffer = CipherBuffer(kDead + 3 * kBlock, kDead, 40);
    std::string expected = Pattern(3 * kBlock, 2);
    buffer.CopyIn(Range(kDead, 3 * kBlock), expected.data());
    const std::string update = Pattern(static_cast<size_t>(range.size()), 9);
    buffer.CopyIn(range, update.data());
    expected.replace(static_cast<size_t>(range.Begin() - kDead), update.size(), update);
    EXPECT_EQ(Out(buffer, range), update);
    EXPECT_EQ(Out(buffer, Range(kDead, 3 * kBlock)), expected);
    EXPECT_EQ(Hex(Raw(buffer, Range(kDead, 3 * kBlock))), Hex(EncryptBlocks(40, expected)));
  }
}

TEST_F(CryptoBufferOperationsTest, FillStoresTheEncryptedPattern) {
  BufferView buffer = CipherBuffer(2 * kBlock, 0, 3);
  std::string expected = Pattern(2 * kBlock, 3);
  buffer.CopyIn(Range(0, 2 * kBlock), expected.data());
  // The range runs from 4090 to 8187, so it takes six bytes of the first block and 4092 of the
  // second. Both are partial, and the last four bytes of the buffer must keep their old content.
  buffer.FillRange(Range(kBlock - 6, kBlock + 2), 0xab);
  expected.replace(kBlock - 6, kBlock + 2, kBlock + 2, '\xab');
  EXPECT_EQ(Hex(Raw(buffer, Range(0, 2 * kBlock))), Hex(PythonXtsEncrypt(3, kBlock, expected)));

  // Zeroing must leave the encryption of zeros in memory, not zero bytes, or a later read would
  // decrypt them to garbage.
  buffer.ZeroRange(Range(0, 2 * kBlock));
  EXPECT_EQ(Hex(Raw(buffer, Range(0, 2 * kBlock))),
            Hex(PythonXtsEncrypt(3, kBlock, std::string(2 * kBlock, '\0'))));
}

// Storage data is ciphertext already: it enters unchanged and reads back decrypted.
TEST_F(CryptoBufferOperationsTest, StorageDataEntersUnchanged) {
  const std::string plaintext = Pattern(2 * kBlock, 4);
  const std::string ciphertext = PythonXtsEncrypt(11, kBlock, plaintext);
  BufferView buffer = CipherBuffer(2 * kBlock, 0, 11);
  buffer.CopyRpcIn(Range(0, 2 * kBlock), ciphertext.data());
  EXPECT_EQ(Raw(buffer, Range(0, 2 * kBlock)), ciphertext);
  EXPECT_EQ(Out(buffer, Range(0, 2 * kBlock)), plaintext);
}

TEST_F(CryptoBufferOperationsTest, StorageBlocksAreDecryptedIntoReaderBuffers) {
  const std::string plaintext = Pattern(2 * kBlock, 6);
  const std::string ciphertext = PythonXtsEncrypt(20, kBlock, plaintext);
  const char* block0 = ciphertext.data();
  const char* block1 = ciphertext.data() + kBlock;

  // Whole blocks from the start of a block.
  BufferView whole = ReaderBuffer(2 * kBlock, 0, 20);
  // The second block is delivered first to show that the tweak follows from the destination offset
  // and not from the order of arrival.
  whole.CopyRpcIn(Range(kBlock, kBlock), block1);
  whole.CopyRpcIn(Range(0, kBlock), block0);
  EXPECT_EQ(Raw(whole, Range(0, 2 * kBlock)), plaintext);

  // A reader's range from byte 100 of block 20 to byte 50 of block 21.
  BufferView partial = ReaderBuffer(kBlock - 100 + 50, 100, 20);
  // The source points at the start of the ciphertext block even though the destination begins at
  // its byte 100. The strategy decrypts the block and keeps the part from that byte on.
  partial.CopyRpcIn(Range(0, kBlock - 100), block0);
  partial.CopyRpcIn(Range(kBlock - 100, 50), block1);
  EXPECT_EQ(Raw(partial, Range(0, kBlock - 50)), plaintext.substr(100, kBlock - 50));
  EXPECT_EQ(counting_.Take(), "D21 D20 D20 D21");

  // Copies from the local side are plain.
  const std::string local = "local bytes";
  partial.CopyIn(Range(5, 11), local.data());
  EXPECT_EQ(Raw(partial, Range(5, 11)), local);
  EXPECT_EQ(counting_.Take(), "");
}

// The limits are tried from both sides: 1048575 * 2048 + 2047 is exactly 2^31 - 1 and is accepted,
// while 1048576 * 2048 is 2^31 and is refused. Block numbers out of range give EFBIG; a zero block
// size or a negative object size gives EINVAL.
TEST(EncryptionBlockNumberTest, ComputesTheFileBlockOrRefusesIt) {
  const struct {
    int64_t object_no;
    int32_t first_block;
    int64_t object_size;
    int32_t block_size;
    int32_t expected;  // or the errno thrown
    bool throws;
  } kCases[] = {
      {0, 0, kObjectSize, kBlock, 0, false},
      {2, 3, kObjectSize, kBlock, 4099, false},
      {1, 0, 128 * 1024, 4096, 32, false},
      // The last tweak: 2^31 - 1 (8 TiB at 4 KiB blocks).
      {1048575, 2047, kObjectSize, kBlock, kLastTweak, false},
      {1048576, 0, kObjectSize, kBlock, EFBIG, true},
      {1048575, 2048, kObjectSize, kBlock, EFBIG, true},
      {-1, 0, kObjectSize, kBlock, EFBIG, true},
      {0, -1, kObjectSize, kBlock, EFBIG, true},
      {INT64_MAX / 2, 0, kObjectSize, kBlock, EFBIG, true},  // overflows 64 bits
      {0, 0, kObjectSize, 0, EINVAL, true},
      {0, 0, -1, kBlock, EINVAL, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.object_no) + " " + std::to_string(c.first_block));
    if (!c.throws) {
      EXPECT_EQ(EncryptionBlockNumber(c.object_no, c.first_block, c.object_size, c.block_size),
                c.expected);
      continue;
    }
    try {
      EncryptionBlockNumber(c.object_no, c.first_block, c.object_size, c.block_size);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.expected);
    }
  }
}

// A buffer of three blocks starting at tweak 2^31 - 2: its third block would need 2^31.
TEST_F(CryptoBufferOperationsTest, CopiesBeyondTheLastTweakAreRefusedUntouched) {
  // The three blocks would take tweaks 2^31 - 2, 2^31 - 1 and 2^31, so only the first two are
  // usable.
  const int32_t start = kLastTweak - 1;
  const std::string plaintext = Pattern(2 * kBlock, 8);
  const std::string data = Pattern(3 * kBlock, 9);

  // Each copy reaches the third block. The CopyIn range ends just ten bytes into it, so the limit
  // has to be checked for the whole range before the two valid blocks are touched.
  const struct {
    const char* name;
    void (*copy)(BufferView& buffer, const std::string& data);
  } kCases[] = {
      {"CopyIn",
       [](BufferView& b, const std::string& d) { b.CopyIn(Range(10, 2 * kBlock), d.data()); }},
      {"CopyOut",
       [](BufferView& b, const std::string&) {
         std::string out(kBlock, '\0');
         b.CopyOut(Range(2 * kBlock, 1), out.data());
       }},
      {"FillRange",
       [](BufferView& b, const std::string&) { b.FillRange(Range(0, 3 * kBlock), 1); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferView buffer = CipherBuffer(3 * kBlock, 0, start);
    buffer.CopyIn(Range(0, 2 * kBlock), plaintext.data());
    const std::string before = Raw(buffer, Range(0, 3 * kBlock));
    // Drops the setup's encryptions; the bandwidth counter is likewise sampled after the setup, so
    // that both checks see only the refused copy.
    counting_.Take();
    const int64_t written_before = MemoryBandwidthMonitor::Get()->written_bytes();
    try {
      c.copy(buffer, data);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EFBIG);
    }
    EXPECT_EQ(counting_.Take(), "");
    // A refused copy moved nothing and counts nothing.
    EXPECT_EQ(MemoryBandwidthMonitor::Get()->written_bytes(), written_before);
    EXPECT_EQ(Raw(buffer, Range(0, 3 * kBlock)), before);
    // The blocks below the limit still work.
    EXPECT_EQ(Out(buffer, Range(0, 2 * kBlock)), plaintext);
  }

  BufferView reader = ReaderBuffer(3 * kBlock, 0, start);
  // The last loop round ended with a decrypting read, whose entries would otherwise show up below.
  counting_.Take();
  const std::string before = Raw(reader, Range(0, 3 * kBlock));
  try {
    reader.CopyRpcIn(Range(2 * kBlock, kBlock), data.data());
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EFBIG);
  }
  EXPECT_EQ(Raw(reader, Range(0, 3 * kBlock)), before);
  EXPECT_EQ(counting_.Take(), "");
  // The middle block uses the last valid tweak and must still be accepted. The data is not real
  // ciphertext, so only the cipher call is checked.
  reader.CopyRpcIn(Range(kBlock, kBlock), data.data());
  EXPECT_EQ(counting_.Take(), "D" + std::to_string(kLastTweak));
}

using CryptoBufferOperationsDeathTest = CryptoBufferOperationsTest;

// gtest runs suites whose names end in DeathTest before the others, which suits tests that fork,
// as other tests may start threads. The expected messages are regular expressions, hence the
// escaped brackets.
TEST_F(CryptoBufferOperationsDeathTest, CopiesIntoTheDeadZoneAbort) {
  BufferView buffer = CipherBuffer(100 + kBlock, 100, 0);
  const std::string data(kBlock, 'x');
  // Byte 99 is one before the first cipher block. The range reaches into that block, but its begin
  // alone is enough to abort.
  EXPECT_DEATH(buffer.CopyIn(Range(99, 10), data.data()),
               "Assertion has failed range.Begin\\(\\) - start_offset_ >= 0: offset in dead "
               "zone: Range\\{99,10\\}");
}

TEST_F(CryptoBufferOperationsDeathTest, WholeBlockAtABlockOffsetAborts) {
  BufferView reader = ReaderBuffer(2 * kBlock, 100, 0);
  const std::string data(kBlock, 'x');
  // Byte 0 of this buffer is byte 100 of its block, so a copy of a whole block's length cannot
  // start there. The message ends with that offset.
  EXPECT_DEATH(reader.CopyRpcIn(Range(0, kBlock), data.data()),
               "Assertion has failed block_offset == 0: 100");
}

TEST(CryptoBufferOperationsConcurrencyTest, ThreadsShareOneStrategy) {
  ScopedGlobalBufferPool pool;
  OpenSslAesCrypt crypt(FromHex(kKeyHex), pbrpc::AES_XTS_128);
  // Uses the cipher without the recording wrapper, whose mutex would add synchronisation between
  // the threads. The strategy is shared, while each thread works on memory of its own.
  EncryptDecryptBufferOperations operations(0, 0, kBlock, &crypt);
  constexpr int kThreads = 4;
  // One slot per thread, allocated up front, so the threads write without a lock; the slots are
  // read only after all joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      std::vector<uint8_t> memory(4 * kBlock);
      for (int round = 0; round < 50; ++round) {
        const std::string plaintext = Pattern(4 * kBlock, t * 100 + round);
        const auto* source = reinterpret_cast<const uint8_t*>(plaintext.data());
        operations.CopyIn(memory.data(), source, 0, 4 * kBlock);
        // Rewrites the same bytes, 96 at the end of block 0 and 204 at the start of block 1, so
        // the decrypt and re-encrypt path runs but the expected content stays equal to plaintext.
        operations.CopyIn(memory.data(), source + 4000, 4000, 300);  // partial blocks
        std::string out(4 * kBlock, '\0');
        operations.CopyOut(reinterpret_cast<uint8_t*>(out.data()), memory.data(), 0, 4 * kBlock);
        // A later failing round overwrites an earlier one, so the report names the last.
        if (out != plaintext) failures[t] = "round " + std::to_string(round);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace crypto_buffer_operations_test
}  // namespace kelvane
