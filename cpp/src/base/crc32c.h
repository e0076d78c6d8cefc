// CRC-32C (Castagnoli) of RPC frames, stored data and erasure-coded buffers. Every call goes
// through one process-wide update routine chosen once at load from the processor's features:
// our own SSE4.2/PCLMULQDQ kernel of 4 KiB blocks, or ISA-L's crc32_iscsi.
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
};

constexpr uint32_t kCpuidEcxPclmulqdq = 1u << 1;
constexpr uint32_t kCpuidEcxSse42 = 1u << 20;

// Reads CPUID leaf 0 and, when reported, leaf 1. All zero off x86-64.
Crc32cCpuFeatures ReadCrc32cCpuFeatures();
// True when the features include leaf 1 with both SSE4.2 and PCLMULQDQ.
bool HasCrc32cAcceleration(const Crc32cCpuFeatures& features);
bool CpuHasCrc32cAcceleration();

// Crc32cAccelerated when the features allow it; otherwise logs at Info and returns the ISA-L
// routine (crc32_iscsi_not_implemented on targets without ISA-L's x86 kernels).
Crc32cFunction SelectCrc32cImplementation(const Crc32cCpuFeatures& features);
Crc32cFunction SelectCrc32cImplementation();
// The routine chosen at load, which every Crc32c* call above (except the direct ones) uses.
Crc32cFunction GetCrc32cImplementation();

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
