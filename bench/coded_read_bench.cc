// Reads of coded files through PlainFile over the stand-in services on loopback, against the
// same reads of files without coding in the same run:
//  - ColdSequential/{0,1,2}: a fresh open of a 256 MiB file read front to back in 1 MiB
//    calls: 0 the coded 4+2 file (1 MiB objects, 4 KiB blocks), 1 the file of four stripes
//    without coding (replication 1), 2 one stripe replicated three times.
//  - DegradedSequential/{1,2}: the coded file with one or m data stripes' devices down.
//  - CachedRead/{1,0}: 4 KiB reads of cached data from 8 threads through the file's segment,
//    coded and four stripes.
//  - RecoverBlockRow/{1,3}: the recovery of one 4 KiB block row of an 8+3 row with 1 or 3
//    erasures (RecoverBlocks from loaded survivors) against RawDecode/{1,3}, the decode of the
//    same erasures with ISA-L and decode tables prepared once.
#include <benchmark/benchmark.h>
#include <isa-l.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/read_result.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "standin/metadata_service.h"
#include "coded_file_stack.h"
#include "standin_file_services.h"

namespace kelvane::bench {
namespace {


// The stacks, made on first use and kept until exit (pool threads may still reach them).
Stack& ColdStack(Kind kind) {
  static Stack* stacks[3] = {nullptr, nullptr, nullptr};
  Stack*& slot = stacks[static_cast<int>(kind)];
  if (slot == nullptr) {
    slot = new Stack("coded_read_bench_cold_" + std::to_string(static_cast<int>(kind)), kind,
                     kFileSize);
  }
  return *slot;
}
Stack& DegradedStack(int64_t down) {
  static Stack* stacks[3] = {nullptr, nullptr, nullptr};
  if (stacks[down] == nullptr) {
    stacks[down] = new Stack("coded_read_bench_degraded_" + std::to_string(down), Kind::kCoded,
                             kFileSize);
    // Data stripes 0 .. down-1 (devices 1 ..) stay away for good.
    for (int64_t device = 1; device <= down; ++device) stacks[down]->SetDown(device, true);
  }
  return *stacks[down];
}

bool ReadAll(benchmark::State& state, Stack& stack, std::string* buffer) {
  state.PauseTiming();
  std::unique_ptr<Stack::File> file = stack.Open();
  state.ResumeTiming();
  for (int64_t offset = 0; offset < kFileSize; offset += kReadSize) {
    ReadResultCollector collector(kReadSize, reinterpret_cast<uint8_t*>(buffer->data()));
    const int32_t result = file->plain->Read(collector.GetView(), Range(offset, kReadSize), false,
                                             FileIoCallback(), 0, nullptr);
    if (result != kReadSize) {
      state.SkipWithError("short read");
      return false;
    }
  }
  state.PauseTiming();
  file.reset();
  state.ResumeTiming();
  return true;
}

void BM_ColdSequential(benchmark::State& state) {
  Stack& stack = ColdStack(static_cast<Kind>(state.range(0)));
  std::string buffer(static_cast<size_t>(kReadSize), '\0');
  for (auto _ : state) {
    if (!ReadAll(state, stack, &buffer)) break;
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ColdSequential)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

void BM_DegradedSequential(benchmark::State& state) {
  Stack& stack = DegradedStack(state.range(0));
  std::string buffer(static_cast<size_t>(kReadSize), '\0');
  for (auto _ : state) {
    if (!ReadAll(state, stack, &buffer)) break;
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_DegradedSequential)->DenseRange(1, 2)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

// 32 MiB read once, the first half of each 1 MiB object (an object whose every block was read
// may leave the cache); the threads read those halves again.
constexpr int64_t kCachedSize = 32LL << 20;
Stack::File* CachedFile(bool coded) {
  static Stack::File* files[2] = {nullptr, nullptr};
  static Stack* stacks[2] = {nullptr, nullptr};
  if (files[coded ? 1 : 0] == nullptr) {
    stacks[coded ? 1 : 0] = new Stack(coded ? "coded_read_bench_cached_1" : "coded_read_bench_cached_0",
                                      coded ? Kind::kCoded : Kind::kStriped, kCachedSize);
    Stack::File* file = stacks[coded ? 1 : 0]->Open().release();
    std::string buffer(static_cast<size_t>(kReadSize), '\0');
    for (int64_t offset = 0; offset < kCachedSize; offset += kReadSize) {
      ReadResultCollector collector(kReadSize / 2, reinterpret_cast<uint8_t*>(buffer.data()));
      file->plain->Read(collector.GetView(), Range(offset, kReadSize / 2), false, FileIoCallback(),
                        0, nullptr);
    }
    files[coded ? 1 : 0] = file;
  }
  return files[coded ? 1 : 0];
}

// The reads go to the file's segment with a sequential pattern: through the plain file the
// eight threads' interleaved reads look random to its detector, and random reads leave the
// cache (a striped file's go around it), so nothing would be a cache hit.
void BM_CachedRead(benchmark::State& state) {
  static Stack::File* files[2] = {CachedFile(false), CachedFile(true)};
  PlainFile* plain = files[state.range(0) != 0 ? 1 : 0]->plain;
  FileSegment* segment = plain->GetAndFetchSegment(0, false, false, false).second;
  std::string buffer(kBlockSize, '\0');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(buffer.data()));
  // Each thread on stripe objects of its own, as in the file without coding: there object t
  // (on stripe t mod 4), in the coded file the first object of row t (block rows on every
  // data stripe's object t).
  const bool coded = state.range(0) != 0;
  const int64_t first = state.thread_index() * (coded ? 4 : 1) * kReadSize;
  int64_t index = 0;
  for (auto _ : state) {
    const Range range(first + (index % (kReadSize / 2 / kBlockSize)) * kBlockSize, kBlockSize);
    const int64_t result = segment->Read(range, *collector.GetView(), false, IoCallback(),
                                         AccessPattern::kSequential, nullptr);
    if (result != kBlockSize) {
      state.SkipWithError("short read");
      break;
    }
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRead)->Arg(1)->Arg(0)->Threads(8)->UseRealTime();

// ---- One block row of an 8+3 row ----
constexpr int32_t kWideK = 8;
constexpr int32_t kWideM = 3;

struct WideRow {
  WideRow() : stack("coded_read_bench_row", Kind::kCoded, kWideK * kObjectSize, kWideK, kWideM) {
    file = stack.Open();
    FileSegment* found = file->plain->GetAndFetchSegment(0, false, false, false).second;
    segment = dynamic_cast<CodedSegment*>(found->base_segment());
    segment->EnsureReadable(true);
    row = segment->coding_row_manager()->GetOrCreateLockedCodingRowForRepair(
        0, AccessPattern::kSequential, segment->lease_holder()->GetLockOwnerId());
    std::vector<int32_t> erasures;
    row->LoadStripesToCache(0, kBlockSize, 0, kWideK + kWideM, &erasures);
  }
  Stack stack;
  std::unique_ptr<Stack::File> file;
  CodedSegment* segment = nullptr;
  CodingRowHolder row;
};

WideRow& GetWideRow() {
  static WideRow* const row = new WideRow();
  return *row;
}

std::vector<int32_t> Erasures(int64_t count) {
  std::vector<int32_t> erasures;
  for (int32_t s = 0; s < count; ++s) erasures.push_back(1 + 2 * s);
  return erasures;
}

void BM_RecoverBlockRow(benchmark::State& state) {
  WideRow& wide = GetWideRow();
  const std::vector<int32_t> erasures = Erasures(state.range(0));
  int64_t sink = 0;
  for (auto _ : state) {
    wide.row->RecoverBlocks(kWideK * kObjectSize, erasures, erasures, 0, 0, /*verify=*/false,
                            [&sink](int32_t, int32_t, bool, char* data, int64_t) { sink += data[0]; });
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(state.iterations() * kBlockSize * kWideK);
}
BENCHMARK(BM_RecoverBlockRow)->Arg(1)->Arg(3);

void BM_RawDecode(benchmark::State& state) {
  const int32_t n = kWideK + kWideM;
  const std::vector<int32_t> erasures = Erasures(state.range(0));
  const int32_t e = static_cast<int32_t>(erasures.size());
  std::vector<uint8_t> matrix(static_cast<size_t>(n * kWideK));
  gf_gen_cauchy1_matrix(matrix.data(), n, kWideK);
  // The first k stripes not erased are the survivors; invert their rows once.
  std::vector<int32_t> survivors;
  for (int32_t s = 0; s < n && static_cast<int32_t>(survivors.size()) < kWideK; ++s) {
    if (std::find(erasures.begin(), erasures.end(), s) == erasures.end()) survivors.push_back(s);
  }
  std::vector<uint8_t> sub(static_cast<size_t>(kWideK * kWideK));
  std::vector<uint8_t> inverse(static_cast<size_t>(kWideK * kWideK));
  for (int32_t r = 0; r < kWideK; ++r) {
    std::copy_n(matrix.data() + survivors[r] * kWideK, kWideK, sub.data() + r * kWideK);
  }
  gf_invert_matrix(sub.data(), inverse.data(), kWideK);
  std::vector<uint8_t> decode(static_cast<size_t>(e * kWideK));
  for (int32_t i = 0; i < e; ++i) {
    // Erased data stripes here are below k: their rows of the inverse.
    std::copy_n(inverse.data() + erasures[i] * kWideK, kWideK, decode.data() + i * kWideK);
  }
  std::vector<uint8_t> tables(static_cast<size_t>(kWideK * e * 32));
  ec_init_tables(kWideK, e, decode.data(), tables.data());
  std::vector<std::string> blocks(static_cast<size_t>(n), std::string(kBlockSize, 'x'));
  std::vector<uint8_t*> sources;
  for (int32_t s : survivors) sources.push_back(reinterpret_cast<uint8_t*>(blocks[s].data()));
  std::vector<uint8_t*> outputs;
  for (int32_t s : erasures) outputs.push_back(reinterpret_cast<uint8_t*>(blocks[s].data()));
  for (auto _ : state) {
    ec_encode_data(kBlockSize, kWideK, e, tables.data(), sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize * kWideK);
}
BENCHMARK(BM_RawDecode)->Arg(1)->Arg(3);

}  // namespace
}  // namespace kelvane::bench

BENCHMARK_MAIN();
