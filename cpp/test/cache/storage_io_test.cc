/*
 * Runs the checksum functions, the checking and copying of read answers, the building of write
 * requests and the direct read and write adapters on small inputs, and compares the results with
 * independent CRCs or hand-worked layouts. On the read side an Answer carries random data and
 * block entries into a checksummer, which writes into a target over a pre-filled Destination, so
 * bytes it left alone can be told from zeros it wrote. On the write side a source hands out block
 * views, a builder makes a context, and the entries and views can be examined once that context
 * has been processed. The unaligned-write option, the write metric and the memory read counter
 * belong to the whole process, so tests set the option through a scope object and compare counters
 * as differences.
 */
#include "cache/storage_io.h"

#include <isa-l.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane {
namespace storage_io_test {

// The literal numbers in the tests depend on this size: 6000 bytes starting at 1000 split into
// 3096 and 2904, and 5000 bytes from a block's start into 4096 and 904.
constexpr int32_t kBlock = 4096;
// Must differ from 0, because the tests tell a zero-filled range from one that was never written.
constexpr uint8_t kUntouched = 0xAA;
constexpr int32_t kCrc32 = pbrpc::OnDiskFormat::CRC_32C;  // the zlib polynomial
constexpr int32_t kCrc32c = pbrpc::OnDiskFormat::CRC_32_ISCSI;

// The generator's output sequence is fixed by the C++ standard, so a seed gives the same bytes on
// every run and a failure can be repeated. Each byte is the low 8 bits of one 32-bit output.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Sets "enable-unaligned-direct-io" for one scope.
class ScopedUnalignedDirectIo {
 public:
  explicit ScopedUnalignedDirectIo(bool value) { kEnableUnalignedDirectIo.Set(value); }
  // Goes back to the option's default, not to the value it had before. When scopes are nested, the
  // end of the inner one does not bring back the outer one's value.
  ~ScopedUnalignedDirectIo() { kEnableUnalignedDirectIo.Set(kEnableUnalignedDirectIo.GetDefault()); }
};

// The defaults describe a file of CRC method 1 with checksums in both directions and no stored
// block lengths. A test changes just the field it is about.
struct FileFormat {
  int32_t crc_method = kCrc32;
  pbrpc::PersistentFormat persistent_format = pbrpc::V2_METADATA_HEADER_4K;
  bool crc_after_read = true;
  bool crc_before_write = true;
};

// The two checksum switches reach the configuration through the policy at construction, while
// block size, CRC method and persistent format arrive afterwards through ApplyOnDiskFormat.
// Checksummers and builders receive it as a raw pointer, so each test keeps the returned object
// alive longer than they are used.
std::unique_ptr<CacheConfiguration> MakeConfig(const FileFormat& format) {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(format.crc_after_read);
  policy.set_enable_client_checksum_computation_before_write(format.crc_before_write);
  auto config = std::make_unique<CacheConfiguration>(policy, false, 0, false);
  pbrpc::OnDiskFormat on_disk;
  on_disk.set_block_size_bytes(kBlock);
  on_disk.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(format.crc_method));
  on_disk.set_persistent_format(format.persistent_format);
  config->ApplyOnDiskFormat(on_disk);
  return config;
}

// ---------------------------------------------------------------------------------------
// CRCs

TEST(StorageIoCrcTest, KnownValues) {
  // These nine digits are the customary check input for CRC algorithms, so the two expected values
  // are independent of the functions under test.
  const std::string check = "123456789";
  EXPECT_EQ(ComputeCrc(kCrc32, check.data(), 9, 0), 0xCBF43926u);
  EXPECT_EQ(ComputeCrc(kCrc32c, check.data(), 9, 0), 0xE3069283u);
  EXPECT_EQ(ComputeZeroCrc(kCrc32, kBlock), 0xC71C0011u);
  EXPECT_EQ(ComputeZeroCrc(kCrc32c, kBlock), 0x98F94189u);
  // Asked twice (the second answer comes from the cache) and as data of trailing zeros only.
  for (int32_t method : {kCrc32, kCrc32c}) {
    EXPECT_EQ(ComputeZeroCrc(method, kBlock), ComputeCrc(method, nullptr, 0, kBlock));
    // 3 * 4096 + 5 is 12293, or 8192 + 4096 + 4 + 1. As it is no power of two, a single remembered
    // power-of-two value cannot answer for it.
    const std::vector<uint8_t> zeros(3 * kBlock + 5, 0);
    EXPECT_EQ(ComputeZeroCrc(method, 3 * kBlock + 5),
              ComputeCrc(method, zeros.data(), static_cast<int64_t>(zeros.size()), 0));
    // No bytes at all give CRC 0 with both methods, the neutral start for a length that has no
    // bits set.
    EXPECT_EQ(ComputeZeroCrc(method, 0), 0u);
  }
}

// Both entry points must throw before giving any value, and with the same text. A method that has
// a name in the enum is reported by that name, the other two by their number.
TEST(StorageIoCrcTest, OtherMethodsAreRefusedByName) {
  const struct {
    int32_t method;
    const char* text;
  } cases[] = {
      {pbrpc::OnDiskFormat::NO_CRC, "Unsupported CRC method NO_CRC"},
      {0, "Unsupported CRC method 0"},
      {7, "Unsupported CRC method 7"},
  };
  const char data[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    try {
      ComputeCrc(c.method, data, 4, 0);
      // Reached just when the call above returned normally, so a missing exception fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << c.method;
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    try {
      ComputeZeroCrc(c.method, kBlock);
      ADD_FAILURE() << c.method;
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// A CRC over `length` data bytes followed by `zeros` zero bytes. `length` must stay within the
// 65536 random bytes that both users of the table create. Some pairs add up to one block, such as
// 904 + 3192 = 4096, which is the short last block of a 5000-byte write.
struct CrcCase {
  int64_t length;
  int64_t zeros;
};
// Lengths around the table/kernel boundaries and trailing zeros up to several blocks.
const CrcCase kCrcCases[] = {{0, 0},    {1, 0},      {63, 1},      {64, 4032},   {100, 3996},
                             {904, 3192}, {4096, 0}, {3096, 0},   {4095, 1},    {17, 100000},
                             {0, 1},    {0, 65536},  {65536, 0},  {5000, 12345}};

// Method 1 against Python's zlib over the same bytes followed by the zeros.
TEST(StorageIoCrcTest, Method1MatchesZlib) {
  const std::vector<uint8_t> data = RandomBytes(65536, 1);
  testing::ScopedTempDir dir;
  // The bytes go through a file because they contain zero bytes, which a command-line argument
  // cannot carry. The string is built from an iterator range and so keeps them.
  const std::string path = dir.WriteFile("data", std::string(data.begin(), data.end()));
  std::ostringstream program;
  // The program prints one unsigned decimal for each case, in the order of its arguments. The
  // second loop below relies on that order to match results to cases.
  program << "import sys, zlib\n"
          << "data = open(sys.argv[1], 'rb').read()\n"
          << "for case in sys.argv[2:]:\n"
          << "    n, z = map(int, case.split(','))\n"
          << "    print(zlib.crc32(data[:n] + bytes(z)))\n";
  // With "-c", Python puts "-c" itself into sys.argv[0]. The path is therefore argv[1] and the
  // cases start at argv[2], as the program expects.
  std::vector<std::string> command = {"python3", "-c", program.str(), path};
  for (const CrcCase& c : kCrcCases) {
    command.push_back(std::to_string(c.length) + "," + std::to_string(c.zeros));
  }
  const ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(60));
  // Stops here if Python is missing or fails, and shows its error text, rather than reporting a
  // mismatch for each case.
  ASSERT_EQ(output.status, 0) << output.stderr_text;
  std::istringstream lines(output.stdout_text);
  for (const CrcCase& c : kCrcCases) {
    uint64_t expected = 0;
    // A missing or unreadable line ends the test, since all later lines would be matched with the
    // wrong case.
    ASSERT_TRUE(lines >> expected) << output.stdout_text;
    EXPECT_EQ(ComputeCrc(kCrc32, data.data(), c.length, c.zeros), expected)
        << c.length << " bytes, " << c.zeros << " zeros";
  }
}

// Method 3 against ISA-L's crc32_iscsi called directly over the bytes and the zeros.
TEST(StorageIoCrcTest, Method3MatchesIsal) {
  const std::vector<uint8_t> data = RandomBytes(65536, 2);
  for (const CrcCase& c : kCrcCases) {
    // The zeros are real memory here, whereas ComputeCrc gets just their count. Agreement shows
    // that extending a CRC by a count equals running over the bytes.
    std::vector<uint8_t> padded(data.begin(), data.begin() + c.length);
    padded.resize(static_cast<size_t>(c.length + c.zeros), 0);
    // crc32_iscsi works on the raw CRC register, so the caller starts it with all ones and inverts
    // the result. For the case {0, 0} this gives ~0xFFFFFFFF = 0, the CRC of empty input.
    const uint32_t expected =
        ~crc32_iscsi(padded.data(), static_cast<int>(padded.size()), 0xFFFFFFFFu);
    EXPECT_EQ(ComputeCrc(kCrc32c, data.data(), c.length, c.zeros), expected)
        << c.length << " bytes, " << c.zeros << " zeros";
  }
}

TEST(StorageIoCrcTest, CountsTheDataBytesAsRead) {
  const std::vector<uint8_t> data = RandomBytes(1 << 20, 3);
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  const int64_t before = monitor->read_bytes();
  // Passes 1 MiB of data and a count of 1 MiB of zeros, so the two parts are equally large and
  // counting both would double the result.
  ComputeCrc(kCrc32c, data.data(), static_cast<int64_t>(data.size()), 1 << 20);
  const int64_t counted = monitor->read_bytes() - before;
  // The zeros are not memory; other threads of the process may count meanwhile.
  EXPECT_GE(counted, 1 << 20);
  // Had the zeros been counted, the difference would be at least 2 MiB and this strict bound would
  // fail. It still leaves almost 1 MiB of room for reads counted by other threads.
  EXPECT_LT(counted, 2 << 20);
}

// Each (method, power-of-two length) has its own remembered value, filled by whichever thread
// asks first.
TEST(StorageIoCrcTest, ZeroCrcsAgreeAcrossThreads) {
  struct Expected {
    int32_t method;
    int64_t length;
    uint32_t crc;
  };
  std::vector<Expected> expected;
  // Lengths 1 to 1048576 in powers of two, for two methods, make 42 entries. The expected values
  // come straight from ISA-L over real zero bytes and not from ComputeZeroCrc.
  for (int shift = 0; shift <= 20; ++shift) {
    std::vector<uint8_t> zeros(size_t{1} << shift, 0);
    const auto size = static_cast<int>(zeros.size());
    // Unlike crc32_iscsi, crc32_gzip_refl inverts its start value and its result itself, so it
    // takes 0 and needs no inversion here.
    expected.push_back({kCrc32, size, crc32_gzip_refl(0, zeros.data(), zeros.size())});
    expected.push_back({kCrc32c, size, ~crc32_iscsi(zeros.data(), size, 0xFFFFFFFFu)});
  }
  std::vector<std::thread> threads;
  // One counter per thread. The threads write different elements, so they need no lock, and the
  // counters are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the table from a different place.
      for (size_t i = 0; i < expected.size(); ++i) {
        // The threads start at entries 0, 11, 22 and 33 of 42 and wrap around, so each visits all
        // the entries but they ask for different values first.
        const Expected& e = expected[(i + t * 11) % expected.size()];
        if (ComputeZeroCrc(e.method, e.length) != e.crc) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Asks again once the threads are done, when the values have been filled, to catch a wrong value
  // left behind by concurrent filling.
  for (const Expected& e : expected) {
    EXPECT_EQ(ComputeZeroCrc(e.method, e.length), e.crc) << e.method << " " << e.length;
  }
}

// ---------------------------------------------------------------------------------------
// Read answers

osd::BlockMetadata Block(int32_t block_no) {
  // Leaves CRC, length and flags unset. Answer supplies a CRC where none is set, and tests add the
  // other fields they need.
  osd::BlockMetadata md;
  md.set_block_number(block_no);
  return md;
}

// A read answer: `data_length` random bytes and the listed blocks with the CRCs of their slots.
struct Answer {
  // The place of an entry in the list decides its slot, not its block number: for blocks 3 and 5
  // the data of block 5 starts at byte 4096. `data_length` may be shorter or longer than the slots
  // need, which is how incomplete answers are made.
  Answer(const std::vector<osd::BlockMetadata>& list, int64_t data_length, int32_t method,
         uint32_t seed = 7)
      : data(RandomBytes(static_cast<size_t>(data_length), seed)) {
    for (size_t i = 0; i < list.size(); ++i) {
      osd::BlockMetadata* md = blocks.Add();
      *md = list[i];
      // A CRC that the test has set is kept as it is. This is how a mismatch gets into an
      // otherwise correct answer.
      if (md->has_crc()) continue;
      const int64_t slot = static_cast<int64_t>(i) * kBlock;
      // The data present in this slot. With 4196 bytes, slot 1 has 100 bytes and its CRC covers
      // 3996 zeros more. With 2048 bytes, slot 1 would have -2048, is clamped to 0 and gets the
      // CRC of a whole zero block, without forming a pointer behind the data.
      const int64_t available = std::clamp<int64_t>(data_length - slot, 0, kBlock);
      md->set_crc(static_cast<int32_t>(ComputeCrc(
          method, available > 0 ? data.data() + slot : nullptr, available, kBlock - available)));
    }
    // The view points into `data`, so tests can change bytes after construction and the
    // checksummer sees the change while the CRCs stay those of the old bytes. Empty data leaves
    // the view as default-constructed.
    if (!data.empty()) view = BufferView::ForceWrap(data.data(), data_length);
  }

  std::vector<uint8_t> data;
  BlockMetadataList blocks;
  BufferView view;
};

// A direct read's destination, filled with kUntouched.
struct Destination {
  explicit Destination(int64_t size) : bytes(static_cast<size_t>(size), kUntouched) {
    view = BufferView::ForceWrap(bytes.data(), size);
  }
  // The bytes [begin, begin + size) equal `expected`'s [from, from + size).
  bool Holds(int64_t begin, int64_t size, const uint8_t* expected) const {
    // The early return for size 0 matters: an empty vector's data() may be null, and memcmp must
    // not get a null pointer even for zero bytes.
    return size == 0 ||
           std::memcmp(bytes.data() + begin, expected, static_cast<size_t>(size)) == 0;
  }
  // An empty range counts as equal, so callers can pass a remainder of 0 bytes without a special
  // case.
  bool AllEqual(int64_t begin, int64_t size, uint8_t byte) const {
    for (int64_t i = begin; i < begin + size; ++i) {
      if (bytes[static_cast<size_t>(i)] != byte) return false;
    }
    return true;
  }

  std::vector<uint8_t> bytes;
  BufferView view;
};

// Reads a whole object's blocks into one block-sized view each, at offset 0: the way a cached
// object takes an answer.
class BlockArrayTarget : public ReadToCacheTarget {
 public:
  explicit BlockArrayTarget(int32_t blocks) : destination(int64_t{blocks} * kBlock) {}
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override {
    *offset_in_block = 0;
    // A block outside the object gets an empty view, which means that its data is not wanted.
    // Block numbers are widened to 64 bits before the multiplication so that a large one cannot
    // overflow.
    if (block_no < 0 || int64_t{block_no} * kBlock >= destination.view.size()) return {};
    return destination.view.CreateView(Range(int64_t{block_no} * kBlock, kBlock));
  }
  Destination destination;
};

TEST(BlockChecksummerTest, TakesRequestedBlocksFromTheirSlots) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  Answer answer({Block(3), Block(5)}, 2 * kBlock, kCrc32);
  // Block 5 alone, once through the requested list and once because the target wants only it.
  for (bool with_list : {true, false}) {
    Destination destination(kBlock);
    // The range starts at byte 20480, where block 5 begins. Block 3 ends at 16384, so this target
    // has no view for it and the checksummer skips it even without a requested list. The data of
    // block 5 must come from the second slot, and the result counts just that one delivered block.
    DirectReadTarget target(kBlock, 5 * kBlock, &destination.view);
    const std::vector<int32_t> requested = {5};
    std::string error;
    EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, with_list ? &requested : nullptr,
                                  &target, false, nullptr, &error),
              kBlock)
        << error;
    EXPECT_TRUE(destination.Holds(0, kBlock, answer.data.data() + kBlock)) << with_list;
  }
}

TEST(BlockChecksummerTest, DeliversIntoTheTargetsRangeOfEachBlock) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  Answer answer({Block(0), Block(1), Block(2)}, 3 * kBlock, kCrc32);
  // Bytes 1000 .. 1000 + 6000 of the object.
  Destination destination(6000);
  // The range ends at byte 7000. Block 0 gives 3096 bytes from its offset 1000, block 1 gives its
  // first 2904, and block 2, starting at 8192, gives none. The CRCs cover whole slots, so checking
  // has to run over the full block even where a part of it is copied.
  DirectReadTarget target(kBlock, 1000, &destination.view);
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                nullptr),
            6000);
  EXPECT_TRUE(destination.Holds(0, 6000, answer.data.data() + 1000));
}

TEST(BlockChecksummerTest, ChecksCrcsOfEveryMethod) {
  for (int32_t method : {kCrc32, kCrc32c}) {
    FileFormat format;
    format.crc_method = method;
    auto config = MakeConfig(format);
    BlockChecksummer checksummer(kBlock, config.get());
    Answer good({Block(0), Block(1)}, 2 * kBlock, method);
    BlockArrayTarget target(2);
    std::string error;
    EXPECT_EQ(checksummer.Process(good.view, good.blocks, nullptr, &target, false, nullptr,
                                  &error),
              2 * kBlock)
        << error;

    osd::BlockMetadata bad = Block(1);
    // Set before the Answer is built, so it is kept there in place of the matching CRC.
    bad.set_crc(12345);
    Answer corrupt({Block(0), bad}, 2 * kBlock, method);
    // Recomputed over slot 1 and cast to a signed 32-bit value, because the message prints both
    // CRCs signed.
    const auto actual = static_cast<int32_t>(
        ComputeCrc(method, corrupt.data.data() + kBlock, kBlock, 0));
    // A mismatch is reported by the result -1 and the error text. It does not throw, unlike a
    // malformed answer.
    EXPECT_EQ(checksummer.Process(corrupt.view, corrupt.blocks, nullptr, &target, false, nullptr,
                                  &error),
              -1);
    EXPECT_EQ(error, "CRC mismatch of read data, block 1 block length 4096 expected (int32) "
                     "12345 actual (int32) " +
                         std::to_string(actual) + " crc: 12345 block_number: 1");

    // Without verification the same answer is taken.
    format.crc_after_read = false;
    // The checksum switch is part of the configuration, so this half needs a second one. The data
    // and its wrong CRC are unchanged.
    auto unchecked = MakeConfig(format);
    BlockChecksummer trusting(kBlock, unchecked.get());
    EXPECT_EQ(trusting.Process(corrupt.view, corrupt.blocks, nullptr, &target, false, nullptr,
                               nullptr),
              2 * kBlock);
  }
}

TEST(BlockChecksummerTest, ZeroBlocksAreFilledAndPaddingIsNotChecked) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  // The CRC of a whole block of zeros, the value expected for a deallocated block.
  const auto zero_crc = static_cast<int32_t>(ComputeZeroCrc(kCrc32, kBlock));
  const struct {
    const char* name;
    bool padding;
    bool deallocated;
    int32_t crc;
    int64_t result;
  } cases[] = {
      {"padding, any CRC", true, false, 999, 2 * kBlock},
      {"deallocated, zero CRC", false, true, zero_crc, 2 * kBlock},
      {"deallocated, wrong CRC", false, true, 999, -1},
  };
  for (const auto& c : cases) {
    osd::BlockMetadata zero = Block(1);
    zero.set_padding_block(c.padding);
    zero.set_deallocated(c.deallocated);
    // The CRC is given for each case, so Answer does not compute one from the random bytes that
    // the slot holds at first.
    zero.set_crc(c.crc);
    // The zero block's slot is there but holds garbage, as a service may send it.
    Answer answer({Block(0), zero}, 2 * kBlock, kCrc32);
    std::memset(answer.data.data() + kBlock, 0, kBlock);
    // One non-zero byte in the slot makes the padding case meaningful: zeros found in the target
    // cannot have been copied from there.
    answer.data[kBlock + 10] = 1;
    // For the accepted deallocated block the slot is entirely zero, so that flag, data and CRC
    // agree.
    if (c.deallocated && c.crc == zero_crc) answer.data[kBlock + 10] = 0;
    BlockArrayTarget target(2);
    EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                  nullptr),
              c.result)
        << c.name;
    // After a mismatch the content of the target is not looked at; just accepted blocks must read
    // as zeros.
    if (c.result > 0) {
      EXPECT_TRUE(target.destination.AllEqual(kBlock, kBlock, 0)) << c.name;
    }
  }
  // A trailing padding block needs no data at all.
  osd::BlockMetadata padding = Block(1);
  padding.set_padding_block(true);
  Answer answer({Block(0), padding}, kBlock, kCrc32);
  BlockArrayTarget target(2);
  // The result counts data bytes of the answer, not bytes filled in. Here it is one block, while
  // the padding block above, whose slot was sent, made it two.
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                nullptr),
            kBlock);
  EXPECT_TRUE(target.destination.AllEqual(kBlock, kBlock, 0));
}

TEST(BlockChecksummerTest, ShortLastBlockIsZeroFilledAndCheckedWithZeros) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  // Block 1 has 100 bytes, and its CRC covers them plus 3996 zeros. The checksummer has to extend
  // the CRC in the same way, and it clears the rest of the target block, but the result stays at
  // the 4196 bytes that arrived.
  Answer answer({Block(0), Block(1)}, kBlock + 100, kCrc32);
  BlockArrayTarget target(2);
  std::string error;
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                &error),
            kBlock + 100)
      << error;
  EXPECT_TRUE(target.destination.Holds(0, kBlock + 100, answer.data.data()));
  EXPECT_TRUE(target.destination.AllEqual(kBlock + 100, kBlock - 100, 0));
}

// The data of the last block ends before the part of it the caller asked for: nothing is
// delivered and the caller's bytes are zeros.
TEST(BlockChecksummerTest, DataEndingBeforeTheTargetsOffsetDeliversNothing) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  Answer answer({Block(0), Block(1)}, kBlock + 100, kCrc32);
  Destination destination(500);
  // The caller wants 500 bytes from offset 1000 of block 1, but that block's data ends at offset
  // 100. Block 0 lies before the range and has no view. The result is then 0, which is not the
  // failure value -1.
  DirectReadTarget target(kBlock, kBlock + 1000, &destination.view);
  std::string error;
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                &error),
            0)
      << error;
  EXPECT_TRUE(destination.AllEqual(0, 500, 0));
}

TEST(BlockChecksummerTest, LastBlockLengthCountsWhereTheFormatKeepsLengths) {
  FileFormat format;
  format.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  auto config = MakeConfig(format);
  BlockChecksummer checksummer(kBlock, config.get());
  osd::BlockMetadata last = Block(1);
  // The stored length limits the result but not the copy: block 1 counts as 100 bytes, giving
  // 4196, while its whole slot is checked and delivered.
  last.set_block_length(100);
  Answer answer({Block(0), last}, 2 * kBlock, kCrc32);
  BlockArrayTarget target(2);
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr,
                                nullptr),
            kBlock + 100);
  EXPECT_TRUE(target.destination.Holds(0, 2 * kBlock, answer.data.data()));
}

TEST(BlockChecksummerTest, PresentBlocksAreNeitherCopiedNorChecked) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  osd::BlockMetadata stale = Block(0);
  // CRC 1 does not match the data, so the call would return -1 if the present block were checked.
  stale.set_crc(1);
  Answer answer({stale, Block(1)}, 2 * kBlock, kCrc32);
  BlockMarker marker(2 * kBlock, kBlock);
  marker.MarkSingleBlock(0);
  BlockMarkerView present = marker.CreateView(Range(0, 2 * kBlock));
  BlockArrayTarget target(2);
  // The present block still counts towards the result of two blocks, although its part of the
  // target keeps the fill byte.
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, &present,
                                nullptr),
            2 * kBlock);
  EXPECT_TRUE(target.destination.AllEqual(0, kBlock, kUntouched));
  EXPECT_TRUE(target.destination.Holds(kBlock, kBlock, answer.data.data() + kBlock));
}

TEST(BlockChecksummerTest, DataInPlaceIsCheckedButNotCopied) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  Answer answer({Block(0), Block(1)}, 2 * kBlock, kCrc32);
  BlockArrayTarget target(2);
  // The fifth argument says that the data is already where it belongs. The target is still given
  // but must stay untouched.
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, true, nullptr,
                                nullptr),
            2 * kBlock);
  EXPECT_TRUE(target.destination.AllEqual(0, 2 * kBlock, kUntouched));
  // Flips one bit behind the existing view after the CRC was computed. The second call must notice
  // it, which proves that skipping the copy does not skip the check.
  answer.data[kBlock + 1] ^= 1;
  EXPECT_EQ(checksummer.Process(answer.view, answer.blocks, nullptr, &target, true, nullptr,
                                nullptr),
            -1);
}

// Answers a service must never send. Each is refused as an I/O error after the blocks before
// the bad entry were delivered; the bad block and the ones behind it stay untouched.
TEST(BlockChecksummerTest, MalformedAnswersAreRefused) {
  osd::BlockMetadata with_length = Block(1);
  with_length.set_block_length(kBlock);
  osd::BlockMetadata too_long = Block(1);
  too_long.set_block_length(kBlock + 1);
  osd::BlockMetadata negative_length = Block(1);
  negative_length.set_block_length(-5);
  // Just the last block may have an empty slot, and then it must start exactly at the end of the
  // data. With 4096 bytes, block 1 of three is refused because block 2 follows it. With 2048
  // bytes, block 1 is refused although it is the last, as its slot starts at 4096. Block 0 of that
  // answer is short but is delivered with zeros behind its data.
  const struct {
    const char* name;
    std::vector<osd::BlockMetadata> blocks;
    int64_t data_length;
    bool persistent_lengths;
    int64_t delivered_blocks;  // blocks written into the target before the refusal
    const char* reason;
  } cases[] = {
      {"descending", {Block(0), Block(1), Block(0)}, 3 * kBlock, false, 2,
       "Unexpected out-of-order block 0 after block 1"},
      {"repeated", {Block(0), Block(0)}, 2 * kBlock, false, 1,
       "Unexpected out-of-order block 0 after block 0"},
      {"negative", {Block(-1)}, kBlock, false, 0, "Unexpected out-of-order block -1"},
      {"slot behind the data", {Block(0), Block(1)}, kBlock / 2, false, 1,
       "Block 1 has no data: its slot starts at 4096 of 2048 bytes"},
      {"empty slot before the last", {Block(0), Block(1), Block(2)}, kBlock, false, 1,
       "Block 1 has no data: its slot starts at 4096 of 4096 bytes"},
      {"no data at all", {Block(0), Block(1)}, 0, false, 0,
       "Block 0 has no data: its slot starts at 0 of 0 bytes"},
      {"last block without length", {Block(0), Block(1)}, 2 * kBlock, true, 1,
       "Last block 1 has no block length"},
      {"last block longer than a block", {Block(0), too_long}, 2 * kBlock, true, 1,
       "Last block 1 has block length 4097 outside of block size 4096"},
      {"negative last block length", {Block(0), negative_length}, 2 * kBlock, true, 1,
       "Last block 1 has block length -5 outside of block size 4096"},
  };
  for (const auto& c : cases) {
    FileFormat format;
    if (c.persistent_lengths) format.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    auto config = MakeConfig(format);
    BlockChecksummer checksummer(kBlock, config.get());
    // Answer computes matching CRCs for these entries too, so a refusal comes from the shape of
    // the answer and not from a checksum.
    Answer answer(c.blocks, c.data_length, kCrc32);
    // Three blocks cover each block number in the table and leave room to see that blocks behind
    // the bad entry were not written.
    BlockArrayTarget target(3);
    // Has to exist before the call, to catch the line that is logged during it.
    testing::LogCapture log;
    try {
      checksummer.Process(answer.view, answer.blocks, nullptr, &target, false, nullptr, nullptr);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(e.error_type(), pbrpc::IO_ERROR) << c.name;
      EXPECT_EQ(e.posix_errno(), EIO) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(log.Count("Malformed read response from storage service: " + std::string(c.reason)),
              1)
        << c.name;
    // Delivered blocks hold the data, and zeros where it ended early.
    const int64_t delivered = c.delivered_blocks * kBlock;
    // In "slot behind the data" one block of 4096 bytes was delivered from 2048 bytes of data, so
    // the first half must match and the second half must be zeros. In "descending" the refused
    // second entry for block 0 has other data in its slot, so overwriting block 0 with it would
    // show here.
    const int64_t with_data = std::min(delivered, c.data_length);
    EXPECT_TRUE(target.destination.Holds(0, with_data, answer.data.data())) << c.name;
    EXPECT_TRUE(target.destination.AllEqual(with_data, delivered - with_data, 0)) << c.name;
    EXPECT_TRUE(target.destination.AllEqual(delivered, 3 * kBlock - delivered, kUntouched))
        << c.name;
  }
  // The well-formed neighbours of these cases are taken: an empty last slot, and a last block
  // with its length.
  auto plain = MakeConfig({});
  // The slot of block 1 starts at 4096 of 4096 bytes. That is accepted for the last block and adds
  // nothing to the result.
  Answer empty_last({Block(0), Block(1)}, kBlock, kCrc32);
  BlockArrayTarget target(2);
  EXPECT_EQ(BlockChecksummer(kBlock, plain.get())
                .Process(empty_last.view, empty_last.blocks, nullptr, &target, false, nullptr,
                         nullptr),
            kBlock);
  FileFormat lengths;
  lengths.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  auto persistent = MakeConfig(lengths);
  // A length of 4096 equals the block size and is accepted, whereas 4097 is refused above: the
  // upper bound is inclusive.
  Answer complete({Block(0), with_length}, 2 * kBlock, kCrc32);
  EXPECT_EQ(BlockChecksummer(kBlock, persistent.get())
                .Process(complete.view, complete.blocks, nullptr, &target, false, nullptr,
                         nullptr),
            2 * kBlock);
}

TEST(BlockChecksummerDeathTest, NeedsATarget) {
  auto config = MakeConfig({});
  BlockChecksummer checksummer(kBlock, config.get());
  Answer answer({Block(0)}, kBlock, kCrc32);
  // The statement runs in a child process that has to die, and the text is matched against what
  // the child writes to its error output.
  EXPECT_DEATH(checksummer.Process(answer.view, answer.blocks, nullptr, nullptr, false, nullptr,
                                   nullptr),
               "Assertion has failed target != nullptr");
}

// ---------------------------------------------------------------------------------------
// Write requests

// Full-block views of a cached object's buffer for the blocks in `with_data`; never unaligned.
class CachedBlocksSource : public WriteFromCacheSource {
 public:
  // `with_data` names the blocks that get a view. The buffer covers all `blocks`, so block n lies
  // at byte n * 4096 and expected offsets follow from block numbers.
  CachedBlocksSource(int32_t blocks, std::vector<int32_t> with_data)
      : bytes(RandomBytes(size_t(blocks) * kBlock, 11)), with_data_(std::move(with_data)) {
    view_ = BufferView::ForceWrap(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // Returns a full block even for the last one of a shorter write, so cutting the data to the
  // write's length is left to the context. An empty view means that the block is not sent.
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    for (int32_t b : with_data_) {
      if (b == block_no) return view_.CreateView(Range(int64_t{b} * kBlock, kBlock));
    }
    return {};
  }
  int64_t GetOffsetInFirstBlock() override { return 0; }
  bool AllowsUnalignedWrite() override { return false; }

  std::vector<uint8_t> bytes;

 private:
  std::vector<int32_t> with_data_;
  BufferView view_;
};

// An expected block entry. An empty optional means that the field must be absent, which differs
// from present with value 0: an unaligned write lists offset 0 for its second block, an aligned
// one lists no offset. The CRC fields name the range of source bytes and the zeros behind it.
struct Entry {
  int32_t block_no;
  std::optional<int32_t> block_offset;
  std::optional<int32_t> block_length;
  int64_t crc_data_begin;  // in the source's bytes
  int64_t crc_length;
  int64_t crc_zeros;
};

void ExpectEntries(const WriteDataContext& context, const std::vector<Entry>& entries,
                   const uint8_t* source_bytes, int32_t method, const std::string& name) {
  // block_list() is not const, so the cast gives access to it. The list is just read here.
  auto* list = const_cast<WriteDataContext&>(context).block_list();
  // Keeps the loop from reading past the end of a shorter list. It leaves this helper only, and
  // the calling test goes on.
  ASSERT_EQ(list->size(), static_cast<int>(entries.size())) << name;
  EXPECT_EQ(context.blocks_added(), static_cast<int64_t>(entries.size())) << name;
  for (size_t i = 0; i < entries.size(); ++i) {
    const osd::BlockMetadata& md = list->Get(static_cast<int>(i));
    const Entry& e = entries[i];
    EXPECT_EQ(md.block_number(), e.block_no) << name << " entry " << i;
    EXPECT_EQ(md.has_block_offset(), e.block_offset.has_value()) << name << " entry " << i;
    if (e.block_offset) {
      EXPECT_EQ(md.block_offset(), *e.block_offset) << name << " entry " << i;
    }
    EXPECT_EQ(md.has_block_length(), e.block_length.has_value()) << name << " entry " << i;
    if (e.block_length) {
      EXPECT_EQ(md.block_length(), *e.block_length) << name << " entry " << i;
    }
    // The expected value comes from ComputeCrc, which the CRC tests check against other libraries.
    // What is tested here is the range of bytes and the number of zeros that the context chose.
    EXPECT_EQ(md.crc(), static_cast<int32_t>(ComputeCrc(method, source_bytes + e.crc_data_begin,
                                                         e.crc_length, e.crc_zeros)))
        << name << " entry " << i;
  }
}

// For tests that care about how many bytes are sent but not about how they are split into views.
int64_t TotalSize(const std::vector<BufferView>& views) {
  int64_t total = 0;
  for (const BufferView& view : views) total += view.size();
  return total;
}

TEST(WriteDataContextTest, UnalignedDirectWriteListsTheWrittenBytesOnly) {
  ScopedUnalignedDirectIo unaligned(true);
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());
  const std::vector<uint8_t> data = RandomBytes(6000, 5);
  DirectWriteSource source(kBlock, 0, 1000, 6000, reinterpret_cast<const char*>(data.data()),
                           false);
  // The metric counts for the whole process, so the test remembers its value and expects a growth
  // of one.
  const int64_t counted = GetObjectCacheMetrics().storage_unaligned_write.Get();
  auto context = builder.Create(6000, &source, nullptr);
  context->Process(0);
  EXPECT_EQ(GetObjectCacheMetrics().storage_unaligned_write.Get(), counted + 1);
  // Block 0 carries 4096 - 1000 = 3096 bytes from its offset 1000, and block 1 the remaining 2904
  // from offset 0. Each CRC covers the written bytes without padding.
  ExpectEntries(*context, {{0, 1000, {}, 0, 3096, 0}, {1, 0, {}, 3096, 2904, 0}}, data.data(),
                kCrc32, "6000 at 1000");
  // Both blocks lie side by side in the caller's memory: one view.
  ASSERT_EQ(context->data_views().size(), 1u);
  EXPECT_EQ(context->data_views()[0].data(), data.data());
  EXPECT_EQ(context->data_views()[0].size(), 6000);
}

// 5,000 bytes from block 0: a cached object pads the CRC of the short block with zeros; a
// direct write with unaligned writes allowed sends it as an unaligned write instead.
TEST(WriteDataContextTest, ShortLastBlockOfCachedAndDirectWrites) {
  ScopedUnalignedDirectIo unaligned(true);
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());

  CachedBlocksSource cached(2, {0, 1});
  const int64_t counted = GetObjectCacheMetrics().storage_unaligned_write.Get();
  // The source hands out 8192 bytes in two full views, but the write has 5000. Block 1 is cut to
  // 904 bytes, and its CRC runs over them and 3192 zeros up to the block's end.
  auto from_cache = builder.Create(5000, &cached, nullptr);
  from_cache->Process(0);
  EXPECT_EQ(GetObjectCacheMetrics().storage_unaligned_write.Get(), counted);
  ExpectEntries(*from_cache, {{0, {}, {}, 0, kBlock, 0}, {1, {}, {}, kBlock, 904, 3192}},
                cached.bytes.data(), kCrc32, "cached");
  ASSERT_EQ(from_cache->data_views().size(), 1u);
  EXPECT_EQ(from_cache->data_views()[0].size(), 5000);

  DirectWriteSource direct(kBlock, 0, 0, 5000, reinterpret_cast<const char*>(cached.bytes.data()),
                           false);
  auto from_caller = builder.Create(5000, &direct, nullptr);
  from_caller->Process(0);
  // `counted` was read before both writes, so a difference of one shows that the direct write was
  // counted and the cached one was not.
  EXPECT_EQ(GetObjectCacheMetrics().storage_unaligned_write.Get(), counted + 1);
  ExpectEntries(*from_caller, {{0, 0, {}, 0, kBlock, 0}, {1, 0, {}, kBlock, 904, 0}},
                cached.bytes.data(), kCrc32, "direct");
  EXPECT_EQ(TotalSize(from_caller->data_views()), 5000);

  // With the option off the direct write is an aligned one, padded like the cached object's.
  ScopedUnalignedDirectIo aligned(false);
  // Uses the same source object, made while the option was still on. The option must therefore
  // take effect after the source's construction.
  auto aligned_write = builder.Create(5000, &direct, nullptr);
  aligned_write->Process(0);
  ExpectEntries(*aligned_write, {{0, {}, {}, 0, kBlock, 0}, {1, {}, {}, kBlock, 904, 3192}},
                cached.bytes.data(), kCrc32, "direct, option off");
}

TEST(WriteDataContextTest, PersistentLengthsCoverWholeBlocks) {
  ScopedUnalignedDirectIo unaligned(true);
  FileFormat format;
  format.crc_method = kCrc32c;
  format.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  auto config = MakeConfig(format);
  BlockMetadataBuilder builder(kBlock, config.get());
  // The source spans three blocks though block 0 has no data, so that blocks 1 and 2 lie at the
  // offsets their numbers give.
  CachedBlocksSource cached(3, {1, 2});
  auto context = builder.Create(5000, &cached, nullptr);
  context->Process(1);
  // Of the 5000 bytes, 4096 fall into block 1 and 904 into block 2. The entry records 904 as the
  // length, yet the CRC covers the whole block 2 and 8192 bytes are sent, so no zeros are added to
  // the CRC.
  ExpectEntries(*context, {{1, {}, kBlock, kBlock, kBlock, 0}, {2, {}, 904, 2 * kBlock, kBlock, 0}},
                cached.bytes.data(), kCrc32c, "persistent");
  EXPECT_EQ(TotalSize(context->data_views()), 2 * kBlock);
}

TEST(WriteDataContextTest, BlocksWithoutDataAreLeftOut) {
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());
  CachedBlocksSource cached(3, {0, 2});
  auto context = builder.Create(3 * kBlock, &cached, nullptr);
  context->Process(0);
  // The entries keep their block numbers 0 and 2. The receiver depends on these, since the data of
  // block 2 directly follows that of block 0 in what is sent.
  ExpectEntries(*context, {{0, {}, {}, 0, kBlock, 0}, {2, {}, {}, 2 * kBlock, kBlock, 0}},
                cached.bytes.data(), kCrc32, "gap");
  // The gap splits the data part.
  ASSERT_EQ(context->data_views().size(), 2u);
  EXPECT_EQ(context->data_views()[0].data(), cached.bytes.data());
  EXPECT_EQ(context->data_views()[1].data(), cached.bytes.data() + 2 * kBlock);

  // Nothing to send.
  CachedBlocksSource clean(3, {});
  auto nothing = builder.Create(3 * kBlock, &clean, nullptr);
  nothing->Process(0);
  // A request without any data is not an error: it ends with no entries and no views.
  EXPECT_EQ(nothing->blocks_added(), 0);
  EXPECT_TRUE(nothing->data_views().empty());
}

TEST(WriteDataContextTest, NoCrcsWhenTheFileComputesNone) {
  FileFormat format;
  format.crc_before_write = false;
  auto config = MakeConfig(format);
  BlockMetadataBuilder builder(kBlock, config.get());
  CachedBlocksSource cached(1, {0});
  auto context = builder.Create(kBlock, &cached, nullptr);
  context->Process(0);
  // The block is still listed, because the switch removes the CRC and not the entry.
  ASSERT_EQ(context->block_list()->size(), 1);
  EXPECT_FALSE(context->block_list()->Get(0).has_crc());
}

// The block loops count the bytes they checksum once per request; the total must stay the
// bytes of every checksummed block, also when a mismatch ends the loop early.
TEST(StorageIoCrcTest, BlockLoopsCountTheirChecksummedBytesAsRead) {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  auto config = MakeConfig({});
  const int32_t blocks = 64;

  BlockChecksummer checksummer(kBlock, config.get());
  std::vector<osd::BlockMetadata> list;
  for (int32_t b = 0; b < blocks; ++b) list.push_back(Block(b));
  // Both answers are built before any measurement starts, since their constructor calls ComputeCrc
  // and so adds to the same counter.
  Answer good(list, int64_t{blocks} * kBlock, kCrc32);
  // `good` has its own copy of the entries, so this change affects just the answer built next. The
  // other entries have no CRC yet and get matching ones.
  list[9].set_crc(12345);
  Answer corrupt(list, int64_t{blocks} * kBlock, kCrc32);
  std::vector<int32_t> all;
  for (int32_t b = 0; b < blocks; ++b) all.push_back(b);
  CachedBlocksSource dirty(blocks, all);
  BlockMetadataBuilder builder(kBlock, config.get());

  // `bytes` is what `run` must add to the counter. The functions capture by reference and are
  // called while the objects above still exist.
  struct Case {
    std::string name;
    std::function<void()> run;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"read answer",
       [&] {
         BlockArrayTarget target(blocks);
         EXPECT_EQ(checksummer.Process(good.view, good.blocks, nullptr, &target, false, nullptr,
                                       nullptr),
                   int64_t{blocks} * kBlock);
       },
       int64_t{blocks} * kBlock},
      {"read answer with a mismatch in block 9",
       [&] {
         BlockArrayTarget target(blocks);
         EXPECT_EQ(checksummer.Process(corrupt.view, corrupt.blocks, nullptr, &target, false,
                                       nullptr, nullptr),
                   -1);
       },
       10 * kBlock},
      {"write request",
       [&] {
         auto context = builder.Create(int64_t{blocks} * kBlock, &dirty, nullptr);
         context->Process(0);
       },
       int64_t{blocks} * kBlock},
  };
  for (const Case& c : cases) {
    // Other threads of the process may count meanwhile, but never take anything away.
    const int64_t before = monitor->read_bytes();
    c.run();
    const int64_t counted = monitor->read_bytes() - before;
    EXPECT_GE(counted, c.bytes) << c.name;
    // The upper bound is one and a half times the expected count. Counting both per block and per
    // request would double it and fail. For the mismatch, blocks 0 to 9 make 40960 bytes with a
    // limit of 61440, so counting the whole answer of 262144 would fail as well.
    EXPECT_LT(counted, c.bytes + c.bytes / 2) << c.name;
  }
}

TEST(WriteDataContextTest, DeallocationListsWholeBlocksBelowTheEnd) {
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());
  const auto zero_crc = static_cast<int32_t>(ComputeZeroCrc(kCrc32, kBlock));
  // A block is listed when its end is not above `bytes_below_eof`, which is measured from the
  // start of the object. In "last crosses the end" the limit is 12298: block 2 ends at 12288 and
  // is listed, block 3 ends at 16384 and is not. A block that ends exactly at the limit counts as
  // below it.
  const struct {
    const char* name;
    int32_t first_block;
    int64_t length;
    int64_t bytes_below_eof;
    std::vector<int32_t> blocks;
  } cases[] = {
      {"all below", 0, 3 * kBlock, 4 * kBlock, {0, 1, 2}},
      {"last crosses the end", 1, 3 * kBlock, 3 * kBlock + 10, {1, 2}},
      {"end at a block bound", 1, 2 * kBlock, 3 * kBlock, {1, 2}},
      {"none wholly below", 2, 2 * kBlock, 2 * kBlock + kBlock / 2, {}},
  };
  for (const auto& c : cases) {
    // A deallocation has no data, so the pointer is null and the last argument is true.
    // ProcessDeallocate then lists blocks without asking for views to send.
    DirectWriteSource source(kBlock, c.first_block, 0, c.length, nullptr, true);
    auto context = builder.Create(c.length, &source, nullptr);
    context->ProcessDeallocate(c.first_block, c.bytes_below_eof);
    EXPECT_EQ(context->blocks_added(), static_cast<int64_t>(c.blocks.size())) << c.name;
    EXPECT_TRUE(context->data_views().empty()) << c.name;
    ASSERT_EQ(context->block_list()->size(), static_cast<int>(c.blocks.size())) << c.name;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const osd::BlockMetadata& md = context->block_list()->Get(static_cast<int>(i));
      EXPECT_EQ(md.block_number(), c.blocks[i]) << c.name;
      EXPECT_TRUE(md.deallocated()) << c.name;
      EXPECT_EQ(md.crc(), zero_crc) << c.name;
    }
  }
}

TEST(WriteDataContextTest, BlockListLivesOnTheCallersArena) {
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());
  CachedBlocksSource cached(2, {0, 1});
  // Declared before the context and the request, so it outlives the use of the list that is placed
  // on it.
  google::protobuf::Arena arena;
  auto context = builder.Create(2 * kBlock, &cached, &arena);
  EXPECT_EQ(context->number_of_blocks(), 2);
  context->Process(0);
  EXPECT_EQ(context->arena(), &arena);
  EXPECT_EQ(context->block_list()->GetArena(), &arena);
  // Moved into a request on the same arena without copying.
  auto* request = google::protobuf::Arena::CreateMessage<osd::WriteRequest>(&arena);
  // Swap exchanges the contents by pointer when both lists are on the same arena. With different
  // arenas protobuf would have to copy the entries, which is why the caller's arena is handed to
  // Create.
  request->mutable_block_metadata()->Swap(context->block_list());
  EXPECT_EQ(request->block_metadata_size(), 2);

  auto own = builder.Create(2 * kBlock, &cached, nullptr);
  // Without an arena from the caller the context supplies one, so the list is on an arena in
  // either case.
  EXPECT_NE(own->arena(), nullptr);
  EXPECT_EQ(own->block_list()->GetArena(), own->arena());
}

TEST(WriteDataContextDeathTest, AlignedLayoutIsRequiredWithoutUnalignedWrites) {
  ScopedUnalignedDirectIo aligned(false);
  auto config = MakeConfig({});
  BlockMetadataBuilder builder(kBlock, config.get());
  const std::vector<uint8_t> data(6000, 1);
  DirectWriteSource source(kBlock, 0, 1000, 6000, reinterpret_cast<const char*>(data.data()),
                           false);
  auto context = builder.Create(6000, &source, nullptr);
  // All three ways to satisfy the condition are closed: the offset is 1000, the option is off and
  // the format stores no lengths. The check belongs to Process, since Create has already returned
  // outside the death statement. The pattern is a regular expression, so its bars and parentheses
  // are escaped.
  EXPECT_DEATH(context->Process(0),
               "Assertion has failed offset_in_first_block == 0 \\|\\| is_unaligned_write "
               "\\|\\| config_.persistent_block_length\\(\\)");
}

// ---------------------------------------------------------------------------------------
// Direct read targets and write sources

TEST(DirectReadTargetTest, ViewsOfTheCallersRange) {
  // The range 1000 + 6000 ends at byte 7000, so block 0 gives 3096 bytes from its offset 1000,
  // block 1 gives 2904, and block 2, starting at 8192, has no view. A block starting exactly at
  // the range's end differs: it gets a view of size 0 that still has a buffer. `has_view` keeps
  // these two results apart.
  const struct {
    int64_t range_begin;
    int64_t range_size;
    int32_t block_no;
    bool has_view;
    int64_t offset_in_block;
    int64_t view_begin;  // in the caller's range
    int64_t view_size;
  } cases[] = {
      {1000, 6000, 0, true, 1000, 0, 3096},         // first block, from its middle
      {1000, 6000, 1, true, 0, 3096, 2904},         // last block, up to the range's end
      {1000, 6000, 2, false, 0, 0, 0},              // behind the range
      {kBlock, kBlock, 0, false, 0, 0, 0},          // before the range
      {0, 3 * kBlock, 1, true, 0, kBlock, kBlock},  // a middle block, whole
      {2 * kBlock + 10, 20, 2, true, 10, 0, 20},    // a range inside one block
      {0, kBlock, 1, true, 0, kBlock, 0},           // the block right behind the range's end
  };
  for (const auto& c : cases) {
    Destination destination(c.range_size);
    DirectReadTarget target(kBlock, c.range_begin, &destination.view);
    // Starts at a value that no case expects, so a target that forgets to set the offset fails the
    // comparison.
    int64_t offset = -1;
    BufferView view = target.GetBlockDataForRead(c.block_no, &offset);
    const std::string name =
        std::to_string(c.range_begin) + "+" + std::to_string(c.range_size) + " block " +
        std::to_string(c.block_no);
    ASSERT_EQ(view.HasBuffer(), c.has_view) << name;
    // Without a view the offset has no meaning and is not compared.
    if (!c.has_view) continue;
    EXPECT_EQ(offset, c.offset_in_block) << name;
    EXPECT_EQ(view.data(), destination.bytes.data() + c.view_begin) << name;
    EXPECT_EQ(view.size(), c.view_size) << name;
  }
}

TEST(DirectWriteSourceTest, ViewsOfTheCallersData) {
  ScopedUnalignedDirectIo unaligned(false);
  const std::vector<uint8_t> data(6000, 1);
  const char* bytes = reinterpret_cast<const char*>(data.data());
  DirectWriteSource source(kBlock, 3, 1000, 6000, bytes, false);
  // The offset applies to block 3, the first one. Its view is the first 3096 bytes of the caller's
  // data, and block 4 takes the other 2904 from there, so views follow the memory and not the
  // block grid.
  EXPECT_EQ(source.GetOffsetInFirstBlock(), 1000);
  EXPECT_FALSE(source.AllowsUnalignedWrite());
  BufferView first = source.GetBlockDataForWrite(3);
  EXPECT_EQ(first.data(), data.data());
  EXPECT_EQ(first.size(), 3096);
  BufferView second = source.GetBlockDataForWrite(4);
  EXPECT_EQ(second.data(), data.data() + 3096);
  EXPECT_EQ(second.size(), 2904);
  // A block behind the data gets an empty view, which lets a caller run past the end. A source
  // without data gives none even for its first block.
  EXPECT_FALSE(source.GetBlockDataForWrite(5).HasBuffer());
  EXPECT_FALSE(DirectWriteSource(kBlock, 3, 0, 6000, nullptr, true).GetBlockDataForWrite(3)
                   .HasBuffer());
}

TEST(DirectWriteSourceDeathTest, AssertsItsLayout) {
  const char data[16] = {};
  EXPECT_DEATH(DirectWriteSource(kBlock, 0, -1, 16, data, false),
               "Assertion has failed offset_in_first_block >= 0");
  // Asking for a block before the first one is a broken precondition and ends the process, in
  // contrast to a block behind the data.
  DirectWriteSource source(kBlock, 3, 0, 16, data, false);
  EXPECT_DEATH(source.GetBlockDataForWrite(2), "Assertion has failed block_no >= first_block_no_");
}

}  // namespace storage_io_test
}  // namespace kelvane
