/*
 * Computes CRC-32C checksums with a routine picked once from the processor's features. The public
 * entry points convert between finished CRCs and raw states, which are their complements, and pass
 * the raw state through RawCrc32c. On x86-64 that function handles short inputs inline when the
 * processor allows it; the rest goes through the pointer g_routine. The pointer starts at
 * SelectOnFirstUse, which installs the choice if a checksum is needed before this unit's own
 * initialiser has done so. The block kernel handles whole 4096-byte blocks and leaves the
 * remainder to ISA-L.
 */
#include "base/crc32c.h"

#include <isa-l.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "base/crc_zero_extension.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr uint32_t kCastagnoliPolynomial = 0x82F63B78;  // bit-reflected

constexpr int32_t kBlockSize = 4096;

uint32_t SelectOnFirstUse(const uint8_t* buffer, int32_t length, uint32_t state);

// Set by the initialiser below and never changed afterwards. It starts as SelectOnFirstUse
// so that a static initialiser of another unit that checksums before ours gets the same
// routine instead of a null pointer.
constinit std::atomic<Crc32cFunction> g_routine{&SelectOnFirstUse};
// Whether short inputs may use the CRC32 instruction inline; set with g_routine.
constinit std::atomic<bool> g_inline_short{false};

// The one selection of the process (it logs, so it runs only once).
Crc32cFunction ChosenRoutine() {
  static const Crc32cFunction chosen = SelectCrc32cImplementation();
  return chosen;
}

// May run more than once, but stores the same values each time, so relaxed ordering is enough: a
// thread that still sees the old pointer merely passes through SelectOnFirstUse, and one that sees
// g_inline_short as false takes the routine instead of the inline path.
void InstallChosenRoutine() {
  const Crc32cCpuFeatures features = ReadCrc32cCpuFeatures();
  g_inline_short.store(features.max_leaf >= 1 && (features.leaf1_ecx & kCpuidEcxSse42) != 0,
                       std::memory_order_relaxed);
  g_routine.store(ChosenRoutine(), std::memory_order_relaxed);
}

uint32_t SelectOnFirstUse(const uint8_t* buffer, int32_t length, uint32_t state) {
  InstallChosenRoutine();
  return ChosenRoutine()(buffer, length, state);
}

// Only the side effect of the initialiser matters: it installs the routine during this unit's
// dynamic initialisation.
[[maybe_unused]] const bool g_chosen_at_load = (InstallChosenRoutine(), true);

#if defined(__x86_64__)

// The public entry points carry this target so that the short path is inlined into them;
// they execute CRC32 instructions only after g_inline_short said the processor has them.
#define KELVANE_CRC32C_INLINE_TARGET __attribute__((target("sse4.2")))

// memcpy permits a load from any alignment without breaking the aliasing rules; the other loads do
// the same.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

inline uint16_t Load16(const uint8_t* p) {
  uint16_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// One CRC32 chain over a short input: eight bytes a step, then 4, 2 and 1.
KELVANE_CRC32C_INLINE_TARGET inline uint32_t ShortCrc32c(const uint8_t* p, int32_t length,
                                                         uint32_t state) {
  uint64_t crc = state;
  for (; length >= 8; length -= 8, p += 8) crc = _mm_crc32_u64(crc, Load64(p));
  // The 64-bit instruction leaves the upper half zero, so nothing is lost here.
  uint32_t crc32 = static_cast<uint32_t>(crc);
  // At most 7 bytes remain, and the low three bits of `length` name the steps: 15 bytes are taken
  // as 8 + 4 + 2 + 1.
  if (length & 4) {
    crc32 = _mm_crc32_u32(crc32, Load32(p));
    p += 4;
  }
  if (length & 2) {
    crc32 = _mm_crc32_u16(crc32, Load16(p));
    p += 2;
  }
  if (length & 1) crc32 = _mm_crc32_u8(crc32, *p);
  return crc32;
}

KELVANE_CRC32C_INLINE_TARGET inline uint32_t RawCrc32c(const void* buffer, int32_t length,
                                                       uint32_t state) {
  // Returns before the buffer is touched, so an empty piece leaves a running checksum as it was.
  if (length <= 0) return state;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (length < kCrc32cInlineLimit && g_inline_short.load(std::memory_order_relaxed)) {
    return ShortCrc32c(bytes, length, state);
  }
  return g_routine.load(std::memory_order_relaxed)(bytes, length, state);
}

#else  // !__x86_64__

#define KELVANE_CRC32C_INLINE_TARGET

inline uint32_t RawCrc32c(const void* buffer, int32_t length, uint32_t state) {
  if (length <= 0) return state;
  return g_routine.load(std::memory_order_relaxed)(static_cast<const uint8_t*>(buffer), length,
                                                   state);
}

#endif  // __x86_64__

#if defined(__x86_64__)

// Folding constants: x^n mod the CRC-32C polynomial, bit-reflected (see Crc32cBlock4k).
constexpr uint64_t kFold64Lo = 0x740EEF02;  // n = 512 + 32 - 1
// The Lo constant multiplies the half with the earlier bytes, which stands 64 bits higher in the
// polynomial; hence the exponents 543 and 479.
constexpr uint64_t kFold64Hi = 0x9E4ADDF8;  // n = 512 - 32 - 1
constexpr uint64_t kFold16Lo = 0xF20C0DFE;  // n = 128 + 32 - 1
constexpr uint64_t kFold16Hi = 0x493C7D27;  // n = 128 - 32 - 1
constexpr uint64_t kFold32Lo = 0x3DA6D0CB;  // n = 256 + 32 - 1
constexpr uint64_t kFold32Hi = 0xBA4FC28E;  // n = 256 - 32 - 1
// Shift a lane's final state over the bytes after it: n = 8 * following bytes - 33.
constexpr uint64_t kShiftLaneA = 0x155AD968;  // 3368 bytes follow
// Lane B ends at byte 1456 of 4096, so 2640 bytes follow and n = 21087.
constexpr uint64_t kShiftLaneB = 0x2E7D11A7;  // 2640 bytes follow
constexpr uint64_t kShiftLaneC = 0xF48642E9;  // 1920 bytes follow

// Block layout: three CRC32-instruction lanes, then a part folded with carry-less multiplies.
constexpr int kLaneABytes = 728;
// Each of the 29 rounds takes 24 bytes from a lane, 696 in all; three more words make 720, and
// lanes A and B take one further word for 728.
constexpr int kLaneBBytes = 728;
constexpr int kLaneCBytes = 720;
constexpr int kFoldOffset = kLaneABytes + kLaneBBytes + kLaneCBytes;  // 2176
// The folded part has 1920 bytes, 30 groups of 64; the first group is loaded before the loop,
// hence the minus 1.
constexpr int kFoldRounds = (kBlockSize - kFoldOffset) / 64 - 1;      // 29
// These checks tie the layout to the loop counts in Crc32cBlock4k. They do not cover the shift
// constants, which must be recomputed when a lane length changes.
static_assert(kFoldRounds == 29 && kFoldOffset + 64 * (kFoldRounds + 1) == kBlockSize);
static_assert(kLaneABytes == 8 * (3 * kFoldRounds + 4) && kLaneCBytes == 8 * (3 * kFoldRounds + 3));

__attribute__((target("sse4.2,pclmul"))) inline __m128i Load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// clmul(x.lo, k.lo) XOR clmul(x.hi, k.hi).
__attribute__((target("sse4.2,pclmul"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Lane state times its shift constant, a 32 x 32-bit carry-less product.
__attribute__((target("sse4.2,pclmul"))) inline uint64_t ShiftLane(uint64_t lane,
                                                                   uint64_t constant) {
  // The product of two 32-bit values has at most 63 bits, so the low half holds all of it.
  return static_cast<uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(lane)),
                           _mm_cvtsi64_si128(static_cast<int64_t>(constant)), 0x00)));
}

#endif  // __x86_64__

}  // namespace

#if defined(__x86_64__)

// Three CRC32 dependency chains and four carry-less multiply chains run side by side; only
// the order within each chain matters for the result.
__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cBlock4k(uint32_t state,
                                                                const uint8_t* block) {
  const uint8_t* a = block;
  const uint8_t* b = block + kLaneABytes;
  const uint8_t* c = b + kLaneBBytes;
  const uint8_t* d = block + kFoldOffset;
  uint64_t crc_a = state;
  // Only lane A carries the incoming state. A CRC is linear, so the other lanes can start from
  // zero and be combined by XOR once each is shifted to its place.
  uint64_t crc_b = 0;
  uint64_t crc_c = 0;

  const __m128i k64 = _mm_set_epi64x(kFold64Hi, kFold64Lo);
  __m128i x0 = Load128(d);
  __m128i x1 = Load128(d + 16);
  __m128i x2 = Load128(d + 32);
  __m128i x3 = Load128(d + 48);
  d += 64;

  for (int round = 0; round < kFoldRounds; ++round) {
    crc_a = _mm_crc32_u64(crc_a, Load64(a));
    crc_b = _mm_crc32_u64(crc_b, Load64(b));
    crc_c = _mm_crc32_u64(crc_c, Load64(c));
    // Folding moves an accumulator 64 bytes ahead, where it is XORed with the data standing there.
    x0 = _mm_xor_si128(Fold(x0, k64), Load128(d));
    x1 = _mm_xor_si128(Fold(x1, k64), Load128(d + 16));
    crc_a = _mm_crc32_u64(crc_a, Load64(a + 8));
    crc_b = _mm_crc32_u64(crc_b, Load64(b + 8));
    crc_c = _mm_crc32_u64(crc_c, Load64(c + 8));
    x2 = _mm_xor_si128(Fold(x2, k64), Load128(d + 32));
    x3 = _mm_xor_si128(Fold(x3, k64), Load128(d + 48));
    crc_a = _mm_crc32_u64(crc_a, Load64(a + 16));
    crc_b = _mm_crc32_u64(crc_b, Load64(b + 16));
    crc_c = _mm_crc32_u64(crc_c, Load64(c + 16));
    a += 24;
    b += 24;
    c += 24;
    d += 64;
  }
  // The lanes stand at byte 696; these three words finish lane C.
  for (int i = 0; i < 3; ++i) {
    crc_a = _mm_crc32_u64(crc_a, Load64(a));
    crc_b = _mm_crc32_u64(crc_b, Load64(b));
    crc_c = _mm_crc32_u64(crc_c, Load64(c));
    a += 8;
    b += 8;
    c += 8;
  }
  // The 91st and last word of lanes A and B.
  crc_a = _mm_crc32_u64(crc_a, Load64(a));
  crc_b = _mm_crc32_u64(crc_b, Load64(b));

  // Reduce the four accumulators to one 16-byte value standing at the block's last 16 bytes.
  const __m128i k16 = _mm_set_epi64x(kFold16Hi, kFold16Lo);
  const __m128i k32 = _mm_set_epi64x(kFold32Hi, kFold32Lo);
  // Moves x0 forward 16 bytes onto x1. The next step moves x2 by 16 and this sum by 32, so that
  // everything meets at the place of x3.
  const __m128i y1 = _mm_xor_si128(Fold(x0, k16), x1);
  const __m128i y = _mm_xor_si128(_mm_xor_si128(Fold(x2, k16), Fold(y1, k32)), x3);

  // The 33 in the shift exponents makes up for the 32 bits by which the final CRC32 step
  // multiplies and the one bit by which a reflected product is offset.
  const uint64_t m =
      ShiftLane(crc_a, kShiftLaneA) ^ ShiftLane(crc_b, kShiftLaneB) ^ ShiftLane(crc_c, kShiftLaneC);
  const uint64_t y_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(y));
  const uint64_t y_hi = static_cast<uint64_t>(_mm_extract_epi64(y, 1));
  // The CRC32 instruction does the final reduction; the lanes' share joins the last eight bytes
  // because their constants were computed for that position.
  return static_cast<uint32_t>(_mm_crc32_u64(_mm_crc32_u64(0, y_lo), y_hi ^ m));
}

// For 10000 bytes, two blocks cover 8192 and ISA-L continues from their state over the other 1808.
uint32_t Crc32cAccelerated(const uint8_t* buffer, int32_t length, uint32_t state) {
  while (length >= kBlockSize) {
    state = Crc32cBlock4k(state, buffer);
    buffer += kBlockSize;
    length -= kBlockSize;
  }
  return length > 0 ? Crc32cIsal(buffer, length, state) : state;
}

Crc32cCpuFeatures ReadCrc32cCpuFeatures() {
  Crc32cCpuFeatures features;
  features.max_leaf = __get_cpuid_max(0, nullptr);
  unsigned int eax, ebx, ecx, edx;
  if (features.max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    features.leaf1_ecx = ecx;
    // XGETBV is an invalid instruction unless the operating system has enabled XSAVE, which this
    // bit reports.
    if (ecx & kCpuidEcxOsxsave) {
      uint32_t low, high;
      __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
      features.xcr0 = (static_cast<uint64_t>(high) << 32) | low;
    }
  }
  // A leaf above the maximum may return another leaf's data, so it must not be queried.
  if (features.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    features.leaf7_ebx = ebx;
    features.leaf7_ecx = ecx;
  }
  return features;
}

#else  // !__x86_64__

uint32_t Crc32cBlock4k(uint32_t state, const uint8_t* block) {
  return crc32_iscsi_not_implemented(block, kBlockSize, state);
}

uint32_t Crc32cAccelerated(const uint8_t* buffer, int32_t length, uint32_t state) {
  return crc32_iscsi_not_implemented(buffer, length, state);
}

Crc32cCpuFeatures ReadCrc32cCpuFeatures() { return {}; }

#endif  // __x86_64__

uint32_t Crc32cIsal(const uint8_t* buffer, int32_t length, uint32_t state) {
  // ISA-L only reads the buffer; its prototype lacks the const.
  return crc32_iscsi(const_cast<uint8_t*>(buffer), length, state);
}

uint32_t crc32_iscsi_not_implemented(const uint8_t*, int32_t, uint32_t) {
  KLOG_FATAL << "CRC32C not yet implemented for architecture without hardware acceleration.";
  return 0;
}

bool HasCrc32cAcceleration(const Crc32cCpuFeatures& features) {
  // Both bits are required: the block kernel mixes CRC32 instructions with carry-less multiplies.
  constexpr uint32_t kNeeded = kCpuidEcxSse42 | kCpuidEcxPclmulqdq;
  return features.max_leaf >= 1 && (features.leaf1_ecx & kNeeded) == kNeeded;
}

bool CpuHasCrc32cAcceleration() { return HasCrc32cAcceleration(ReadCrc32cCpuFeatures()); }

bool IsalHasWideCrc32cKernel(const Crc32cCpuFeatures& features) {
  // OSXSAVE is included because xcr0 is read only when it is set. The xcr0 test is needed besides
  // the processor bits, since they do not tell whether the operating system preserves the wide
  // registers.
  constexpr uint32_t kLeaf1 = kCpuidEcxSse42 | kCpuidEcxPclmulqdq | kCpuidEcxOsxsave | kCpuidEcxAvx;
  return features.max_leaf >= 7 && (features.leaf1_ecx & kLeaf1) == kLeaf1 &&
         (features.xcr0 & kXcr0Avx512State) == kXcr0Avx512State &&
         (features.leaf7_ebx & kCpuidLeaf7EbxAvx512Set) == kCpuidLeaf7EbxAvx512Set &&
         (features.leaf7_ecx & kCpuidLeaf7EcxAvx512Set) == kCpuidLeaf7EcxAvx512Set;
}

Crc32cFunction SelectCrc32cImplementation(const Crc32cCpuFeatures& features) {
#if defined(__x86_64__)
  // Tested first, because a processor that passes also passes the next test and would otherwise
  // never get the wide kernel.
  if (IsalHasWideCrc32cKernel(features)) return &Crc32cIsal;
#endif
  if (HasCrc32cAcceleration(features)) return &Crc32cAccelerated;
  KLOG_INFO << "CPU does not support sse4.2 or pclmul for CRC32 acceleration";
#if defined(__x86_64__)
  return &Crc32cIsal;
#else
  return &crc32_iscsi_not_implemented;
#endif
}

Crc32cFunction SelectCrc32cImplementation() {
  return SelectCrc32cImplementation(ReadCrc32cCpuFeatures());
}

// Asks for the choice itself rather than g_routine, which may still hold SelectOnFirstUse during
// static initialisation.
Crc32cFunction GetCrc32cImplementation() { return ChosenRoutine(); }

KELVANE_CRC32C_INLINE_TARGET uint32_t Crc32c(const void* buffer, int32_t length) {
  return ~RawCrc32c(buffer, length, 0xFFFFFFFFu);
}

// Complementing the finished CRC restores the raw state, so Crc32cUpdate(Crc32c(a), b) equals the
// CRC of a followed by b. A previous CRC of 0 starts afresh.
KELVANE_CRC32C_INLINE_TARGET uint32_t Crc32cUpdate(uint32_t previous_crc, const void* buffer,
                                                  int32_t length) {
  return ~RawCrc32c(buffer, length, ~previous_crc);
}

KELVANE_CRC32C_INLINE_TARGET uint32_t Crc32cWithZeros(const void* buffer, int32_t length,
                                                     int32_t zero_count) {
  const uint32_t state = RawCrc32c(buffer, length, 0xFFFFFFFFu);
  if (zero_count <= 0) return ~state;
  // Built on the first call that has zeros to append; it extends the raw state, so the complement
  // comes last.
  static const CrcZeroExtension zeros(kCastagnoliPolynomial);
  return ~zeros.Extend(state, static_cast<uint64_t>(zero_count));
}

// Bypasses the selection: from 4096 bytes on, the processor must have SSE4.2 and PCLMULQDQ, which
// CpuHasCrc32cAcceleration tells. Shorter inputs go straight to ISA-L.
uint32_t Crc32cWithOwnKernel(const void* buffer, int32_t length) {
  if (length <= 0) return 0;
  return ~Crc32cAccelerated(static_cast<const uint8_t*>(buffer), length, 0xFFFFFFFFu);
}

uint32_t Crc32cWithIsal(const void* buffer, int32_t length) {
  // 0 is the CRC of no bytes, the same answer as Crc32c gives.
  if (length <= 0) return 0;
  return ~Crc32cIsal(static_cast<const uint8_t*>(buffer), length, 0xFFFFFFFFu);
}

}  // namespace kelvane
