/*
 * Checks each CRC-32C path, the processor's own kernel, the ISA-L routine and the one chosen at
 * load time, against a bitwise reference. The reference and the kernels work on the raw state,
 * while the public entry points take and return finished CRCs, which are inverted, so the tests
 * convert between the two. Kernels that need special instructions are run on data only after the
 * processor has been asked for them. The selection logic is tested separately with made-up feature
 * bits, so its branches are covered on any machine.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "util/logging.h"

namespace kelvane {
namespace crc32c_test {

// Bit-at-a-time CRC-32C, independent of every table and kernel under test.
uint32_t ReferenceRaw(const uint8_t* data, size_t length, uint32_t state) {
  // State goes in and comes out without inversion, like the kernel routines, so calls can be
  // chained by passing one result to the next.
  for (size_t i = 0; i < length; ++i) {
    state ^= data[i];
    for (int bit = 0; bit < 8; ++bit) state = (state >> 1) ^ ((state & 1) ? 0x82F63B78u : 0);
  }
  return state;
}

uint32_t Reference(const std::vector<uint8_t>& data) {
  // Turns the raw state into a finished CRC by starting from all ones and inverting the result;
  // empty data gives 0.
  return ~ReferenceRaw(data.data(), data.size(), 0xFFFFFFFFu);
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// One routine under test, with the label shown on failure. needs_acceleration marks a routine that
// may only run where CpuHasCrc32cAcceleration() is true.
struct Kernel {
  const char* name;
  Crc32cFunction routine;
  bool needs_acceleration;
};

// The "chosen" entry calls GetCrc32cImplementation() while this file's globals are initialized, so
// that call must already work before the tests start.
const Kernel kKernels[] = {
    {"own", &Crc32cAccelerated, true},
    {"isal", &Crc32cIsal, false},
    {"chosen", GetCrc32cImplementation(), false},
};

class Crc32cKernelTest : public ::testing::Test {
 protected:
  // Tells the caller to skip a kernel whose instructions this processor lacks, since running them
  // would end the whole test program.
  static bool Usable(const Kernel& kernel) {
    return !kernel.needs_acceleration || CpuHasCrc32cAcceleration();
  }
};

TEST(Crc32cTest, PublishedCheckValues) {
  std::vector<uint8_t> ascending(32);
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<uint8_t>(i);
  const struct {
    std::vector<uint8_t> data;
    uint32_t crc;
  } cases[] = {
      {{}, 0},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
  };
  for (const auto& c : cases) {
    const int32_t length = static_cast<int32_t>(c.data.size());
    SCOPED_TRACE(length);
    EXPECT_EQ(Crc32c(c.data.data(), length), c.crc);
    EXPECT_EQ(Crc32cWithIsal(c.data.data(), length), c.crc);
    if (CpuHasCrc32cAcceleration()) {
      EXPECT_EQ(Crc32cWithOwnKernel(c.data.data(), length), c.crc);
    }
  }
}

TEST(Crc32cTest, NegativeLengthCountsAsNoBytes) {
  const char data[] = "abc";
  EXPECT_EQ(Crc32c(data, -1), 0u);
  // With no bytes to add, the update must hand back the CRC it was given, not a fresh one.
  EXPECT_EQ(Crc32cUpdate(0x12345678, data, -4096), 0x12345678u);
  EXPECT_EQ(Crc32cWithZeros(data, -1, 3), Crc32cWithZeros(data, 0, 3));
  EXPECT_EQ(Crc32cWithIsal(data, -1), 0u);
  // Called without asking for the processor's features, so where they are missing this passes only
  // if a negative length returns before any special instruction.
  EXPECT_EQ(Crc32cWithOwnKernel(data, -1), 0u);
}

// Every kernel, from an arbitrary state, at lengths around the lane, fold and block edges of
// the 4 KiB kernel and at unaligned starts.
TEST_F(Crc32cKernelTest, AgreesWithReferenceAroundBlockBoundaries) {
  // The furthest read is length 12289 at offset 8, ending at 12297, within these 12352 bytes.
  const std::vector<uint8_t> data = RandomBytes(3 * 4096 + 64, 1);
  const int32_t lengths[] = {0,    1,    7,    8,    9,    15,   16,   63,    64,   65,
                             727,  728,  729,  1455, 1456, 2175, 2176, 2177,  4031, 4095,
                             4096, 4097, 4103, 6000, 8191, 8192, 8193, 12288, 12289};
  // Besides the usual all-ones start, zero and a mixed value show that the kernel really carries
  // in the state it is given.
  const uint32_t states[] = {0xFFFFFFFF, 0, 0x9A3C5E71};
  for (const Kernel& kernel : kKernels) {
    if (!Usable(kernel)) continue;
    for (int32_t length : lengths) {
      for (int offset : {0, 1, 3, 8}) {
        for (uint32_t state : states) {
          SCOPED_TRACE(::testing::Message() << kernel.name << " length " << length << " offset "
                                            << offset << " state " << state);
          const uint8_t* start = data.data() + offset;
          // ASSERT stops at the first mismatch; otherwise a broken kernel could report up to 348
          // failures, one for each length, offset and state.
          ASSERT_EQ(kernel.routine(start, length, state), ReferenceRaw(start, length, state));
        }
      }
    }
  }
}

TEST_F(Crc32cKernelTest, AgreesWithReferenceOnOneMebibyte) {
  const std::vector<uint8_t> data = RandomBytes(1 << 20, 2);
  const uint32_t expected = Reference(data);
  const int32_t length = static_cast<int32_t>(data.size());
  EXPECT_EQ(Crc32c(data.data(), length), expected);
  EXPECT_EQ(Crc32cWithIsal(data.data(), length), expected);
  if (CpuHasCrc32cAcceleration()) {
    EXPECT_EQ(Crc32cWithOwnKernel(data.data(), length), expected);
  }
}

// A single set bit in each part of the block shows a wrong lane shift or fold constant.
TEST_F(Crc32cKernelTest, BlockKernelSeesEveryPartOfTheBlock) {
  if (!CpuHasCrc32cAcceleration()) GTEST_SKIP() << "no SSE4.2 and PCLMULQDQ";
  const int positions[] = {0, 727, 728, 1455, 1456, 2175, 2176, 2239, 2240, 4031, 4032, 4095};
  for (int position : positions) {
    // The lowest and highest bits of a byte are the first and last that the reflected CRC
    // consumes.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> block(4096, 0);
      block[position] = bit;
      SCOPED_TRACE(::testing::Message() << "position " << position << " bit " << int{bit});
      // From state 0, the zero bytes before the set bit leave the state at 0, so the result
      // depends on that one bit and its distance from the end. The all-ones start below adds the
      // path of the incoming state.
      EXPECT_EQ(Crc32cBlock4k(0, block.data()), ReferenceRaw(block.data(), 4096, 0));
      EXPECT_EQ(Crc32cBlock4k(0xFFFFFFFF, block.data()),
                ReferenceRaw(block.data(), 4096, 0xFFFFFFFF));
    }
  }
}

TEST(Crc32cTest, UpdateContinuesOverTheConcatenation) {
  const std::vector<uint8_t> data = RandomBytes(20000, 3);
  const int32_t splits[] = {0, 1, 9, 4095, 4096, 4097, 10000, 19999, 20000};
  const uint32_t whole = Crc32c(data.data(), static_cast<int32_t>(data.size()));
  ASSERT_EQ(whole, Reference(data));
  for (int32_t split : splits) {
    SCOPED_TRACE(split);
    const uint32_t first = Crc32c(data.data(), split);
    // The update takes the finished CRC of the first part and has to undo its inversion before
    // going on. Splits 0 and 20000 leave one side empty, and there the other call must supply the
    // whole result.
    EXPECT_EQ(Crc32cUpdate(first, data.data() + split, static_cast<int32_t>(data.size()) - split),
              whole);
  }
}

TEST(Crc32cTest, WithZerosEqualsTheCrcOfTheZeroPaddedBuffer) {
  const std::vector<uint8_t> data = RandomBytes(5000, 4);
  const int32_t lengths[] = {0, 9, 4096, 5000};
  const int32_t zero_counts[] = {-1, 0, 1, 476, 1023, 1024, 1025, 1500, 2048, 3000, 9000};
  for (int32_t length : lengths) {
    for (int32_t zeros : zero_counts) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " zeros " << zeros);
      std::vector<uint8_t> padded(data.begin(), data.begin() + length);
      padded.resize(padded.size() + std::max(zeros, 0), 0);
      EXPECT_EQ(Crc32cWithZeros(data.data(), length, zeros), Reference(padded));
    }
  }
}

// Collects the Info lines of the selection.
class SelectionLog : public LogHook {
 public:
  // Installs itself as the only log hook. The destructor clears the hook instead of restoring an
  // earlier one, so two of these must not overlap.
  SelectionLog() { Logging::Get()->SetLogHook(this); }
  ~SelectionLog() override { Logging::Get()->SetLogHook(nullptr); }
  void OnLogLine(const std::string& line) override {
    if (line.find("CPU does not support sse4.2 or pclmul for CRC32 acceleration") !=
        std::string::npos) {
      ++lines;
    }
  }
  int lines = 0;
};

TEST(Crc32cSelectionTest, PicksTheKernelFromTheFeatureBits) {
  // Both instruction sets are needed for the own kernel; either one alone falls back to ISA-L in
  // the table below.
  constexpr uint32_t kBoth = kCpuidEcxSse42 | kCpuidEcxPclmulqdq;
  constexpr uint32_t kWideLeaf1 = kBoth | kCpuidEcxOsxsave | kCpuidEcxAvx;
  // A processor on which ISA-L runs its 512-bit kernel.
  constexpr Crc32cCpuFeatures kWide{0x10, kWideLeaf1, kCpuidLeaf7EbxAvx512Set,
                                    kCpuidLeaf7EcxAvx512Set, kXcr0Avx512State};
  // Returns a copy of the features with the given bits cleared in one field, leaving kWide
  // untouched. The mask is cast to the field's own type before it is inverted, so the same helper
  // serves fields of different widths.
  auto without = [](Crc32cCpuFeatures features, auto Crc32cCpuFeatures::*field, uint64_t bits) {
    features.*field &= ~static_cast<std::remove_reference_t<decltype(features.*field)>>(bits);
    return features;
  };
  // The first number acts as the highest CPUID leaf: 0 makes the leaf 1 bits count for nothing,
  // and 6 does the same for leaf 7. Rows that give only two values leave the other fields at their
  // defaults, which do not qualify for the wide kernel.
  const struct {
    const char* name;
    Crc32cCpuFeatures features;
    Crc32cFunction expected;
  } cases[] = {
      {"both", {1, kBoth}, &Crc32cAccelerated},
      {"both among others", {0x16, kBoth | 0x7FF8FFFC}, &Crc32cAccelerated},
      {"sse4.2 only", {0x16, kCpuidEcxSse42}, &Crc32cIsal},
      {"pclmulqdq only", {0x16, kCpuidEcxPclmulqdq}, &Crc32cIsal},
      {"neither", {0x16, ~kBoth}, &Crc32cIsal},
      {"no leaf 1", {0, kBoth}, &Crc32cIsal},
      {"isa-l wide kernel", kWide, &Crc32cIsal},
      {"isa-l wide kernel among others",
       {0x20, kWideLeaf1 | 0x00F80000, 0xFFFFFFFF, 0xFFFFFFFF, 0x2FF}, &Crc32cIsal},
      {"no leaf 7", {6, kWideLeaf1, kCpuidLeaf7EbxAvx512Set, kCpuidLeaf7EcxAvx512Set,
                     kXcr0Avx512State}, &Crc32cAccelerated},
      {"no vpclmulqdq", without(kWide, &Crc32cCpuFeatures::leaf7_ecx, 1u << 10),
       &Crc32cAccelerated},
      {"no avx512bw", without(kWide, &Crc32cCpuFeatures::leaf7_ebx, 1u << 30),
       &Crc32cAccelerated},
      {"os keeps no zmm state", without(kWide, &Crc32cCpuFeatures::xcr0, 0xE0),
       &Crc32cAccelerated},
      {"no osxsave", without(kWide, &Crc32cCpuFeatures::leaf1_ecx, kCpuidEcxOsxsave),
       &Crc32cAccelerated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the selection and anew for each case, so the count starts at zero and covers
    // just this call.
    SelectionLog log;
    EXPECT_EQ(SelectCrc32cImplementation(c.features), c.expected);
    const bool accelerated = HasCrc32cAcceleration(c.features);
    // The message belongs to a processor without the instructions. Choosing ISA-L for its wide
    // kernel is not a fallback and must stay silent.
    EXPECT_EQ(log.lines, accelerated ? 0 : 1);
    // Separates the two reasons for ending up with ISA-L: "sse4.2 only" picks it without a wide
    // kernel, "isa-l wide kernel" picks it because of one.
    EXPECT_EQ(IsalHasWideCrc32cKernel(c.features),
              c.expected == &Crc32cIsal && accelerated);
  }
}

// Short inputs take the inline path, longer ones the chosen routine: both from any state, at
// every length around the switch and at unaligned starts.
TEST(Crc32cTest, EntryPointsAgreeWithReferenceOnEitherSideOfTheInlineLimit) {
  const std::vector<uint8_t> data = RandomBytes(2 * kCrc32cInlineLimit + 16, 5);
  for (int32_t length = 0; length <= 2 * kCrc32cInlineLimit; ++length) {
    for (int offset : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset);
      const uint8_t* start = data.data() + offset;
      const uint32_t expected = ~ReferenceRaw(start, length, 0xFFFFFFFFu);
      ASSERT_EQ(Crc32c(start, length), expected);
      // The argument is a finished CRC, so the matching raw start state is its inverse.
      ASSERT_EQ(Crc32cUpdate(0x1234ABCD, start, length),
                ~ReferenceRaw(start, length, ~0x1234ABCDu));
      // The reference runs five zero bytes from the raw state that the data left behind and
      // inverts once at the end, just as if the zeros had been appended.
      ASSERT_EQ(Crc32cWithZeros(start, length, 5),
                ~ReferenceRaw(std::vector<uint8_t>(5, 0).data(), 5,
                              ReferenceRaw(start, length, 0xFFFFFFFFu)));
    }
  }
}

TEST(Crc32cSelectionTest, LoadTimeChoiceFollowsThisProcessor) {
  const Crc32cCpuFeatures features = ReadCrc32cCpuFeatures();
  EXPECT_EQ(CpuHasCrc32cAcceleration(), HasCrc32cAcceleration(features));
  // Holds only if the choice stored at load time came from the same feature bits that are read
  // again here.
  EXPECT_EQ(GetCrc32cImplementation(), SelectCrc32cImplementation(features));
  EXPECT_EQ(SelectCrc32cImplementation(), SelectCrc32cImplementation(features));
}

TEST(Crc32cDeathTest, NotImplementedRoutineIsFatal) {
  const uint8_t byte = 0;
  // The call runs in a child process, so its abort does not end the tests. The pattern is a
  // regular expression, hence the escaped full stop.
  EXPECT_DEATH(crc32_iscsi_not_implemented(&byte, 1, 0),
               "CRC32C not yet implemented for architecture without hardware acceleration\\.");
}

}  // namespace crc32c_test
}  // namespace kelvane
