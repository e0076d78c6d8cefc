// CRC-32C kernels side by side (own 4 KiB kernel, ISA-L, the public entry point with its
// inline short path and load-time choice, a byte-wise table), CRC-32 against zlib, and the
// block layer's per-object checksums against bare kernel calls, in bytes per second. The
// chained variants feed each result into the next call, so they show the latency of a call
// rather than its throughput.
#include <benchmark/benchmark.h>
#include <isa-l.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "cache/cache_configuration.h"
#include "cache/storage_io.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {
namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937 random(42);
    std::vector<uint8_t> bytes(1 << 20);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
  }();
  return data;
}

// The textbook one-table CRC-32C, as a floor to compare against.
uint32_t Crc32cByteTable(const uint8_t* data, int32_t length) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t entry = i;
      for (int bit = 0; bit < 8; ++bit) entry = (entry >> 1) ^ ((entry & 1) ? 0x82F63B78u : 0);
      t[i] = entry;
    }
    return t;
  }();
  uint32_t state = 0xFFFFFFFF;
  for (int32_t i = 0; i < length; ++i) state = (state >> 8) ^ table[(state ^ data[i]) & 0xFF];
  return ~state;
}

template <typename Function>
void Run(benchmark::State& state, Function crc) {
  const int32_t length = static_cast<int32_t>(state.range(0));
  const uint8_t* data = Data().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc(data, length));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_Crc32cChosen(benchmark::State& state) {
  Run(state, [](const uint8_t* data, int32_t length) { return Crc32c(data, length); });
}
void BM_Crc32cOwnKernel(benchmark::State& state) {
  if (!CpuHasCrc32cAcceleration()) {
    state.SkipWithError("no SSE4.2 and PCLMULQDQ");
    return;
  }
  Run(state, [](const uint8_t* data, int32_t length) { return Crc32cWithOwnKernel(data, length); });
}
void BM_Crc32cIsal(benchmark::State& state) {
  Run(state, [](const uint8_t* data, int32_t length) { return Crc32cWithIsal(data, length); });
}
void BM_Crc32cByteTable(benchmark::State& state) { Run(state, Crc32cByteTable); }

// Each call continues the previous result: the time per call is its latency.
template <typename Function>
void RunChained(benchmark::State& state, Function crc) {
  const int32_t length = static_cast<int32_t>(state.range(0));
  const uint8_t* data = Data().data();
  uint32_t value = 0;
  for (auto _ : state) value = crc(value, data, length);
  benchmark::DoNotOptimize(value);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_Crc32cChosenChained(benchmark::State& state) {
  RunChained(state, [](uint32_t previous, const uint8_t* data, int32_t length) {
    return Crc32cUpdate(previous, data, length);
  });
}
void BM_Crc32cIsalChained(benchmark::State& state) {
  RunChained(state, [](uint32_t previous, const uint8_t* data, int32_t length) {
    return ~Crc32cIsal(data, length, ~previous);
  });
}

void BM_Crc32(benchmark::State& state) {
  Run(state, [](const uint8_t* data, int32_t length) { return Crc32(data, length); });
}
void BM_Crc32Zlib(benchmark::State& state) {
  Run(state, [](const uint8_t* data, int32_t length) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
  });
}
void BM_Crc32AndCopy(benchmark::State& state) {
  std::vector<uint8_t> destination(Data().size());
  Run(state, [&destination](const uint8_t* data, int32_t length) {
    return Crc32AndCopy(destination.data(), data, length);
  });
}

// The block layer's checksums of one 1 MiB object in 4 KiB blocks (256 calls), against one
// bare call of the underlying kernel over the same bytes and against zlib in the same blocks.
constexpr int32_t kObjectBlock = 4 << 10;
constexpr int32_t kObjectSize = 1 << 20;

template <typename Function>
void RunObject(benchmark::State& state, Function crc) {
  const uint8_t* data = Data().data();
  for (auto _ : state) {
    uint32_t combined = 0;
    for (int32_t offset = 0; offset < kObjectSize; offset += kObjectBlock) {
      combined ^= crc(data + offset, kObjectBlock);
    }
    benchmark::DoNotOptimize(combined);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjectSize);
}

void BM_ObjectComputeCrcMethod1(benchmark::State& state) {
  RunObject(state, [](const uint8_t* block, int32_t length) {
    return ComputeCrc(pbrpc::OnDiskFormat::CRC_32C, block, length, 0);
  });
}
void BM_ObjectComputeCrcMethod3(benchmark::State& state) {
  RunObject(state, [](const uint8_t* block, int32_t length) {
    return ComputeCrc(pbrpc::OnDiskFormat::CRC_32_ISCSI, block, length, 0);
  });
}
void BM_ObjectZlibBlocks(benchmark::State& state) {
  RunObject(state, [](const uint8_t* block, int32_t length) {
    return static_cast<uint32_t>(crc32(0, block, static_cast<uInt>(length)));
  });
}
void BM_ObjectIsalGzipReflOneCall(benchmark::State& state) {
  const uint8_t* data = Data().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_gzip_refl(0, data, kObjectSize));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjectSize);
}
// The same kernel called per 4 KiB block: what the block layer's calls cost at the least.
void BM_ObjectIsalGzipReflBlocks(benchmark::State& state) {
  RunObject(state, [](const uint8_t* block, int32_t length) {
    return crc32_gzip_refl(0, block, static_cast<uint64_t>(length));
  });
}
void BM_ObjectIsalIscsiOneCall(benchmark::State& state) {
  uint8_t* data = const_cast<uint8_t*>(Data().data());
  for (auto _ : state) benchmark::DoNotOptimize(~crc32_iscsi(data, kObjectSize, 0xFFFFFFFFu));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjectSize);
}

// The block layer's own loop over one 1 MiB object as a write request sends it: the block
// list with each block's CRC (the loop counts its bytes once, not per block), against the
// one-call kernels above. range(0): the CRC method.
void BM_ObjectWriteRequestBlockList(benchmark::State& state) {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_computation_before_write(true);
  CacheConfiguration config(policy, false, 0, false);
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kObjectBlock);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(state.range(0)));
  config.ApplyOnDiskFormat(format);
  BlockMetadataBuilder builder(kObjectBlock, &config);
  DirectWriteSource source(kObjectBlock, 0, 0, kObjectSize,
                           reinterpret_cast<const char*>(Data().data()), false);
  for (auto _ : state) {
    google::protobuf::Arena arena(StorageMessageArenaOptions());
    std::unique_ptr<WriteDataContext> context = builder.Create(kObjectSize, &source, &arena);
    context->Process(0);
    benchmark::DoNotOptimize(context->block_list()->Get(0).crc());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjectSize);
}

// A short block's CRC with its zero padding, the way a cached object's last block is sent.
void BM_ComputeCrcWithTrailingZeros(benchmark::State& state) {
  const uint8_t* data = Data().data();
  const int64_t length = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ComputeCrc(pbrpc::OnDiskFormat::CRC_32C, data, length, kObjectBlock - length));
  }
}

void BM_ComputeZeroCrc(benchmark::State& state) {
  const int32_t method = static_cast<int32_t>(state.range(0));
  const int64_t length = state.range(1);
  for (auto _ : state) benchmark::DoNotOptimize(ComputeZeroCrc(method, length));
}

BENCHMARK(BM_ObjectComputeCrcMethod1);
BENCHMARK(BM_ObjectComputeCrcMethod3);
BENCHMARK(BM_ObjectZlibBlocks);
BENCHMARK(BM_ObjectIsalGzipReflOneCall);
BENCHMARK(BM_ObjectIsalGzipReflBlocks);
BENCHMARK(BM_ObjectIsalIscsiOneCall);
BENCHMARK(BM_ObjectWriteRequestBlockList)
    ->Arg(pbrpc::OnDiskFormat::CRC_32C)
    ->Arg(pbrpc::OnDiskFormat::CRC_32_ISCSI);
BENCHMARK(BM_ComputeCrcWithTrailingZeros)->Arg(100)->Arg(904)->Arg(4000);
BENCHMARK(BM_ComputeZeroCrc)->Args({1, 4096})->Args({3, 4096})->Args({1, 65536})->Args({3, 5000});

#define CRC_SIZES Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
#define CRC32C_SIZES                                                                    \
  Arg(16)->Arg(64)->Arg(128)->Arg(192)->Arg(256)->Arg(512)->Arg(4 << 10)->Arg(64 << 10) \
      ->Arg(1 << 20)

BENCHMARK(BM_Crc32cChosen)->CRC32C_SIZES;
BENCHMARK(BM_Crc32cOwnKernel)->CRC32C_SIZES;
BENCHMARK(BM_Crc32cIsal)->CRC32C_SIZES;
BENCHMARK(BM_Crc32cByteTable)->CRC_SIZES;
BENCHMARK(BM_Crc32cChosenChained)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Crc32cIsalChained)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Crc32)->CRC_SIZES;
BENCHMARK(BM_Crc32Zlib)->CRC_SIZES;
BENCHMARK(BM_Crc32AndCopy)->CRC_SIZES;

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
