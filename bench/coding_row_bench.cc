// The parity computation of one coding row as its write-back runs it (CodingRow::Encode: the
// written block rows in tasks on "ec_encoder", table and buffers gathered per block row from
// the row's cached objects) against one raw ec_encode_data over the same bytes laid out as k
// contiguous 1 MiB blocks. A 4+2 coded file on six stand-in devices, 1 MiB objects, blocks of
// 64 KiB and of 4 KiB; every block row of the row is written. Both run in real time, with
// bytes processed = the k MiB of data coded per call.
#include <benchmark/benchmark.h>
#include <isa-l.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/coding_row_holder.h"
#include "file/coding_row_manager.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "standin/metadata_service.h"
#include "standin_file_services.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int32_t kRowData = 4;
constexpr int32_t kRowCode = 2;
constexpr int64_t kRowObject = 1 << 20;

// One set of services for the process (it owns the global buffer pool); kept until exit.
StandinFileServices& Services() {
  static StandinFileServices* const services =
      new StandinFileServices("coding_row_bench", kRowData + kRowCode);
  return *services;
}

// A new coded file with `block_size` blocks and its row 0 written whole; kept until exit
// (pool threads may still reach it), the row held dirty.
struct WrittenRow {
  explicit WrittenRow(int32_t block_size) : services(Services()) {
    standin::MetadataService::StorageLayout layout;
    standin::MetadataService::SegmentLayout coded;
    coded.length = 4 * kRowData * kRowObject;
    coded.stripe_count = kRowData;
    coded.code_stripe_count = kRowCode;
    coded.required_code_stripe_writes = 1;
    coded.replication_factor = 1;
    coded.block_size = block_size;
    coded.object_size = kRowObject;
    layout.segments = {coded};
    services.metadata.SetStorageLayout(layout);
    const pbrpc::openResponse answer = services.metadata_client->Open(
        standin::MetadataService::kRootId, "coded-" + std::to_string(block_size),
        pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    PlainFile* plain = file.Open(services, answer);
    FileSegment* found = plain->GetAndFetchSegment(0, false, false, false).second;
    segment = dynamic_cast<CodedSegment*>(found->base_segment());
    if (segment == nullptr) return;
    row = segment->coding_row_manager()->GetOrCreateLockedCodingRow(
        0, false, false, AccessPattern::kSequential, std::nullopt,
        segment->lease_holder()->GetLockOwnerId());
    const int32_t block_rows = static_cast<int32_t>(kRowObject / block_size);
    std::string data(kRowObject, '\0');
    for (int32_t i = 0; i < kRowData; ++i) {
      for (int64_t b = 0; b < kRowObject; ++b) data[b] = static_cast<char>(b * 7 + i * 13 + b / 4093);
      row->GetCachedObject(i)->Write(0, kRowObject, data.data(), false);
      row->MarkBlockRowsWritten(i, 0, block_rows - 1);
    }
  }

  StandinFileServices& services;
  OpenedPlainFile file;
  CodedSegment* segment = nullptr;
  CodingRowHolder row;
};

WrittenRow& Row(int32_t block_size) {
  static WrittenRow* const big = new WrittenRow(64 * 1024);
  static WrittenRow* const small = new WrittenRow(4096);
  return block_size == 4096 ? *small : *big;
}

void BM_CodingRowEncode(benchmark::State& state) {
  WrittenRow& written = Row(static_cast<int32_t>(state.range(0)));
  if (!written.row) {
    state.SkipWithError("the file has no coded segment");
    return;
  }
  for (auto _ : state) written.row->Encode();
  state.SetBytesProcessed(state.iterations() * kRowData * kRowObject);
}

// The same k MiB as k contiguous blocks, coded by one call.
void BM_RawEncodeData(benchmark::State& state) {
  std::vector<std::string> blocks(kRowData + kRowCode, std::string(kRowObject, '\0'));
  for (int32_t i = 0; i < kRowData; ++i) {
    for (int64_t b = 0; b < kRowObject; ++b) blocks[i][b] = static_cast<char>(b * 7 + i * 13 + b / 4093);
  }
  std::vector<uint8_t> matrix((kRowData + kRowCode) * kRowData);
  std::vector<uint8_t> tables(kRowData * kRowCode * 32);
  gf_gen_cauchy1_matrix(matrix.data(), kRowData + kRowCode, kRowData);
  ec_init_tables(kRowData, kRowCode, matrix.data() + kRowData * kRowData, tables.data());
  uint8_t* data[kRowData];
  uint8_t* parity[kRowCode];
  for (int32_t i = 0; i < kRowData; ++i) data[i] = reinterpret_cast<uint8_t*>(blocks[i].data());
  for (int32_t p = 0; p < kRowCode; ++p) {
    parity[p] = reinterpret_cast<uint8_t*>(blocks[kRowData + p].data());
  }
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kRowObject), kRowData, kRowCode, tables.data(), data, parity);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRowData * kRowObject);
}

BENCHMARK(BM_CodingRowEncode)->ArgName("block")->Arg(64 * 1024)->Arg(4096)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEncodeData)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
