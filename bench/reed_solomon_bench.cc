// The Reed-Solomon coder against raw ISA-L on the same buffers: Encode against ec_encode_data
// with tables built once; Repair of 1 and of m erased blocks against the decode built per call
// (gf_invert_matrix + ec_init_tables + ec_encode_data) and, at 4 KiB, against the decode with
// tables prepared in advance. Ratios are read from the pairs of one run.
#include <isa-l.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ec/reed_solomon_encoder.h"

namespace kelvane::bench {
namespace {

// Times erasure coding on rows of k data and m coding blocks, once through ReedSolomonEncoder and
// once through direct ISA-L calls. RsRow owns the blocks and exposes them as the pointer arrays
// both sides take; since those point into its own vectors, a copied row would still refer to the
// original. RawDecode derives the decode tables that RunRawDecode applies, either before the loop
// or again in each iteration. The argument functions give paired benchmarks identical cases, which
// makes their throughputs comparable.
struct RsRow {
  RsRow(int k, int m, int size) : k(k), m(m), size(size), blocks(k + m, std::vector<uint8_t>(size)) {
    for (int i = 0; i < k + m; ++i) {
      for (int b = 0; b < size; ++b) blocks[i][b] = static_cast<uint8_t>(i * 31 + b * 7);
      (i < k ? data : coding).push_back(blocks[i].data());
    }
  }
  int k;
  int m;
  int size;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> coding;
};

void SetBytes(benchmark::State& state, int64_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * per_iteration);
}

void BM_Encode_Coder(benchmark::State& state) {
  const int k = state.range(0), m = state.range(1), size = state.range(2);
  RsRow row(k, m, size);
  ReedSolomonEncoder coder(k, m, size);
  for (auto _ : state) {
    coder.Encode(row.data.data(), row.coding.data());
    benchmark::ClobberMemory();
  }
  // Counts the k data blocks only, not the coding output; widening k first keeps the product in 64
  // bits.
  SetBytes(state, int64_t{k} * size);
}

void BM_Encode_RawIsal(benchmark::State& state) {
  const int k = state.range(0), m = state.range(1), size = state.range(2);
  RsRow row(k, m, size);
  std::vector<uint8_t> matrix((k + m) * k), tables(k * m * 32);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  // The first k rows of the matrix are the identity, so the coding rows start at k * k. For 8 + 3
  // that is byte 64 of 88, and the tables take 8 * 3 * 32 = 768 bytes.
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  for (auto _ : state) {
    ec_encode_data(size, k, m, tables.data(), row.data.data(), row.coding.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, int64_t{k} * size);
}

// The erased blocks: the first e data blocks.
std::vector<int> Erased(int e) {
  std::vector<int> erased;
  for (int i = 0; i < e; ++i) erased.push_back(i);
  return erased;
}

void BM_Repair_Coder(benchmark::State& state) {
  const int k = state.range(0), m = state.range(1), size = state.range(2), e = state.range(3);
  RsRow row(k, m, size);
  ReedSolomonEncoder coder(k, m, size);
  // The constructor filled the coding blocks with a pattern, so they must be encoded before they
  // can serve a repair.
  coder.Encode(row.data.data(), row.coding.data());
  const std::vector<int> erased = Erased(e);
  for (auto _ : state) {
    benchmark::DoNotOptimize(coder.Repair(erased, row.data.data(), row.coding.data()));
    benchmark::ClobberMemory();
  }
  SetBytes(state, int64_t{k} * size);
}

// The raw decode of the first e data blocks from blocks e .. e + k - 1.
struct RawDecode {
  RawDecode(int k, int m, int e) : k(k), e(e), matrix((k + m) * k), tables(k * e * 32) {
    gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  }
  // Takes the generator rows of the k surviving blocks, inverts them and keeps the first e rows of
  // the inverse, which express the erased blocks through the survivors. With k = 4, m = 2, e = 2,
  // rows 2 to 5 are inverted and c is 2 by 4. Needs e <= m, or the rows would run past the matrix.
  void Prepare() {
    std::vector<uint8_t> b(k * k), d(k * k), c(e * k);
    for (int j = 0; j < k; ++j) {
      for (int l = 0; l < k; ++l) b[j * k + l] = matrix[(e + j) * k + l];
    }
    // The inversion overwrites its input, so b is rebuilt on each call.
    gf_invert_matrix(b.data(), d.data(), k);
    for (int p = 0; p < e; ++p) {
      for (int l = 0; l < k; ++l) c[p * k + l] = d[p * k + l];
    }
    ec_init_tables(k, e, c.data(), tables.data());
  }
  int k;
  int e;
  std::vector<uint8_t> matrix;
  std::vector<uint8_t> tables;
};

void RunRawDecode(benchmark::State& state, bool per_call) {
  const int k = state.range(0), m = state.range(1), size = state.range(2), e = state.range(3);
  RsRow row(k, m, size);
  RawDecode decode(k, m, e);
  decode.Prepare();
  std::vector<uint8_t*> sources(row.blocks.size());
  // The order must match the rows chosen in Prepare: source j is block e + j. Only the first k
  // pointers are set, and ec_encode_data reads no more than k.
  for (int j = 0; j < k; ++j) sources[j] = row.blocks[e + j].data();
  std::vector<uint8_t*> outputs;
  for (int p = 0; p < e; ++p) outputs.push_back(row.blocks[p].data());
  for (auto _ : state) {
    // Repeats the setup inside the timed loop, including Prepare's vector allocations; otherwise
    // the tables built above are reused.
    if (per_call) decode.Prepare();
    ec_encode_data(size, k, e, decode.tables.data(), sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, int64_t{k} * size);
}

void BM_Repair_RawIsalPerCall(benchmark::State& state) { RunRawDecode(state, true); }
void BM_Repair_RawIsalPrepared(benchmark::State& state) { RunRawDecode(state, false); }

void EncodeArgs(benchmark::internal::Benchmark* b) {
  for (int size : {64 * 1024, 1024 * 1024}) {
    b->Args({8, 3, size});
    b->Args({4, 2, size});
  }
}

// Arguments are k, m, block size and erased count: two sizes, two codes and two counts make eight
// cases, such as 8, 3, 4096, 1.
void RepairArgs(benchmark::internal::Benchmark* b) {
  for (int size : {4 * 1024, 1024 * 1024}) {
    for (auto [k, m] : {std::pair{8, 3}, std::pair{4, 2}}) {
      b->Args({k, m, size, 1});
      b->Args({k, m, size, m});
    }
  }
}

BENCHMARK(BM_Encode_Coder)->Apply(EncodeArgs);
BENCHMARK(BM_Encode_RawIsal)->Apply(EncodeArgs);
BENCHMARK(BM_Repair_Coder)->Apply(RepairArgs);
BENCHMARK(BM_Repair_RawIsalPerCall)->Apply(RepairArgs);
BENCHMARK(BM_Repair_RawIsalPrepared)->Apply(RepairArgs);

}  // namespace
}  // namespace kelvane::bench

BENCHMARK_MAIN();
