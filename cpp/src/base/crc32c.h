// CRC-32C (Castagnoli) of RPC frames, stored data and erasure-coded buffers. Short inputs
// (frame headers and the like) are computed inline with the CRC32 instruction; longer ones go
// through one process-wide update routine chosen once at load from the processor's features:
// ISA-L's crc32_iscsi where ISA-L has its 512-bit kernel, else our own SSE4.2/PCLMULQDQ kernel
// of 4 KiB blocks, else ISA-L's generic code. All choices give the same results.
// Free functions without state of their own; all are thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

// A raw CRC-32C update in the shape of ISA-L's crc32_iscsi: feeds `length` bytes into `state`
// and returns the new state. Neither the initial nor the final complement is applied.
using Crc32cFunction = uint32_t (*)(const uint8_t* buffer, int32_t length, uint32_t state);

// The standard CRC-32C (initial value all ones, final complement); 0 for no bytes.
// A negative length counts as no bytes.
uint32_t Crc32c(const void* buffer, int32_t length);
// Continues a finished CRC-32C over more bytes: Crc32cUpdate(Crc32c(X), Y) == Crc32c(XY).
uint32_t Crc32cUpdate(uint32_t previous_crc, const void* buffer, int32_t length);
// The CRC-32C of the buffer followed by `zero_count` zero bytes (none when <= 0).
uint32_t Crc32cWithZeros(const void* buffer, int32_t length, int32_t zero_count);

// Direct entry points for comparing implementations; they bypass the load-time choice.
// Crc32cWithOwnKernel needs SSE4.2 and PCLMULQDQ (see CpuHasCrc32cAcceleration).
uint32_t Crc32cWithOwnKernel(const void* buffer, int32_t length);
uint32_t Crc32cWithIsal(const void* buffer, int32_t length);

// The CPUID facts the choice depends on.
struct Crc32cCpuFeatures {
  uint32_t max_leaf = 0;   // EAX of CPUID leaf 0
  uint32_t leaf1_ecx = 0;  // ECX of CPUID leaf 1; 0 when the processor has no leaf 1
  uint32_t leaf7_ebx = 0;  // EBX of CPUID leaf 7 subleaf 0; 0 when not reported
  uint32_t leaf7_ecx = 0;  // ECX of CPUID leaf 7 subleaf 0; 0 when not reported
  uint64_t xcr0 = 0;       // register state the OS saves (XGETBV 0); 0 without OSXSAVE
};

constexpr uint32_t kCpuidEcxPclmulqdq = 1u << 1;
constexpr uint32_t kCpuidEcxSse42 = 1u << 20;
constexpr uint32_t kCpuidEcxOsxsave = 1u << 27;
constexpr uint32_t kCpuidEcxAvx = 1u << 28;
// Leaf 7: AVX2, AVX512F, AVX512DQ, AVX512CD, AVX512BW and AVX512VL.
constexpr uint32_t kCpuidLeaf7EbxAvx512Set = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 28) |
                                             (1u << 30) | (1u << 31);
// Leaf 7: VBMI2, GFNI, VAES, VPCLMULQDQ, VNNI, BITALG and VPOPCNTDQ.
constexpr uint32_t kCpuidLeaf7EcxAvx512Set = (1u << 6) | (1u << 8) | (1u << 9) | (1u << 10) |
                                             (1u << 11) | (1u << 12) | (1u << 14);
// XCR0: SSE and AVX state, AVX-512 opmask and upper ZMM state.
constexpr uint64_t kXcr0Avx512State = 0x06 | 0xE0;

// Reads CPUID leaves 0, 1 and 7 and XCR0 as far as the processor reports them. All zero off
// x86-64.
Crc32cCpuFeatures ReadCrc32cCpuFeatures();
// True when the features include leaf 1 with both SSE4.2 and PCLMULQDQ.
bool HasCrc32cAcceleration(const Crc32cCpuFeatures& features);
bool CpuHasCrc32cAcceleration();
// True when ISA-L's crc32_iscsi runs its 512-bit VPCLMULQDQ kernel on such a processor (the
// same test as ISA-L's own dispatch); that kernel is faster than ours.
bool IsalHasWideCrc32cKernel(const Crc32cCpuFeatures& features);

// The fastest routine for the features: Crc32cIsal where ISA-L has its wide kernel, else
// Crc32cAccelerated where SSE4.2 and PCLMULQDQ exist; otherwise logs at Info and returns
// the ISA-L routine (crc32_iscsi_not_implemented on targets without ISA-L's x86 kernels).
Crc32cFunction SelectCrc32cImplementation(const Crc32cCpuFeatures& features);
Crc32cFunction SelectCrc32cImplementation();
// The routine chosen at load, which every Crc32c* call above (except the direct ones) uses
// for inputs of kCrc32cInlineLimit bytes and more.
Crc32cFunction GetCrc32cImplementation();
// Inputs shorter than this are computed inline with the CRC32 instruction (when the
// processor has SSE4.2), without the call through the chosen routine.
constexpr int32_t kCrc32cInlineLimit = 256;

// Raw routines (see Crc32cFunction).
// Whole 4 KiB blocks through Crc32cBlock4k, the tail through ISA-L. Needs SSE4.2 and PCLMULQDQ.
uint32_t Crc32cAccelerated(const uint8_t* buffer, int32_t length, uint32_t state);
// ISA-L's crc32_iscsi, which picks its own kernel for the processor.
uint32_t Crc32cIsal(const uint8_t* buffer, int32_t length, uint32_t state);
// Stands for targets without hardware acceleration: logs the fatal message and aborts.
uint32_t crc32_iscsi_not_implemented(const uint8_t* buffer, int32_t length, uint32_t state);

// The raw CRC-32C update of exactly 4096 bytes. Needs SSE4.2 and PCLMULQDQ.
uint32_t Crc32cBlock4k(uint32_t state, const uint8_t* block);

}  // namespace kelvane
