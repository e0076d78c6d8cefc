// The open-file table's costs on the paths of file-system operations: a stat charged to the
// caller's process (1 and 16 threads on one volume) against an uncontended mutex lock/unlock
// pair; a record's count of one IO operation from 1 and 8 threads. (The record's cost on the IO path is measured over real cached reads through a file
// handle, in plain_file_read_bench.) The periodic analysis: one run over 10,000 and 100,000
// open records (with their directories, processes, users and volumes) against one empty walk
// of the same records map, and a registration with and without a run in progress.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "threads/operation_context.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"

namespace kelvane::bench::open_file_table_bench {

class BenchContext : public OperationContext {
 public:
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache*) override { return nullptr; }
  std::string GetUsername(CredentialsCache*) override { return "bench"; }
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  OperationContext* Clone() override { return new BenchContext(*this); }
};

OpenFileTableStatusPage* BenchTable() {
  static OpenFileTableStatusPage* const table = new OpenFileTableStatusPage();
  return table;
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);
// Fixed lengths for instruction counts under callgrind, here and below: the difference of the
// two forms' counts over the difference of their iterations is the cost of one.
BENCHMARK(BM_MutexLockUnlock)->Iterations(100000);
BENCHMARK(BM_MutexLockUnlock)->Iterations(1100000);

void BM_RegisterStat(benchmark::State& state) {
  BenchContext context;
  context.Update(1000, 100, 5000 + static_cast<int32_t>(state.thread_index()), "bench", 022);
  SetCurrentOperationContext(&context);
  for (auto _ : state) BenchTable()->RegisterStat("bench-volume");
  ClearCurrentOperationContext();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterStat)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RegisterStat)->Iterations(100000);
BENCHMARK(BM_RegisterStat)->Iterations(1100000);

// The record's part of an IO operation, as a file handle counts a read: StartOperation and
// FinishOperation on one record, from 1 and 8 threads (8 readers of one file).
void BM_RecordOperation(benchmark::State& state) {
  static OpenFileInfo* const record = new OpenFileInfo();
  for (auto _ : state) {
    record->StartOperation(4096);
    record->FinishOperation();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOperation)->Threads(1)->Threads(8)->UseRealTime();

// A table of its own holding `n` open records: ten per directory, below 100 processes of 10
// users on two volumes. Built once per size and kept: records stay open, so nothing expires.
OpenFileTableStatusPage* PopulatedTable(int64_t n) {
  static std::map<int64_t, OpenFileTableStatusPage*>* const tables =
      new std::map<int64_t, OpenFileTableStatusPage*>();
  static std::vector<std::shared_ptr<OpenFileInfo>>* const records =
      new std::vector<std::shared_ptr<OpenFileInfo>>();
  OpenFileTableStatusPage*& table = (*tables)[n];
  if (table != nullptr) return table;
  table = new OpenFileTableStatusPage();
  BenchContext context;
  SetCurrentOperationContext(&context);
  for (int64_t i = 0; i < n; ++i) {
    context.Update(1000 + static_cast<int32_t>(i % 10), 100, 2000 + static_cast<int32_t>(i % 100),
                   "bench", 022);
    records->push_back(table->RegisterOpenFile(
        "vol" + std::to_string(i % 2) + ":" + std::to_string(i), 0,
        "/d" + std::to_string(i / 10) + "/f" + std::to_string(i), false, {}));
    records->back()->StartOperation(4096);
    records->back()->FinishOperation();
  }
  ClearCurrentOperationContext();
  table->Analyze();  // names and the first sample
  return table;
}

void BM_IterateRecordsDoingNothing(benchmark::State& state) {
  OpenFileTableStatusPage* table = PopulatedTable(state.range(0));
  for (auto _ : state) {
    table->files().Iterate([](const std::shared_ptr<OpenFileInfo>* value, const std::string&) {
      benchmark::DoNotOptimize(value);
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IterateRecordsDoingNothing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IterateRecordsDoingNothing)->Arg(10000)->Arg(100000)->Iterations(10);
BENCHMARK(BM_IterateRecordsDoingNothing)->Arg(10000)->Arg(100000)->Iterations(60);

void BM_AnalysisRun(benchmark::State& state) {
  OpenFileTableStatusPage* table = PopulatedTable(state.range(0));
  for (auto _ : state) table->Analyze();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnalysisRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalysisRun)->Arg(10000)->Arg(100000)->Iterations(10);
BENCHMARK(BM_AnalysisRun)->Arg(10000)->Arg(100000)->Iterations(60);

// Open and close of one of 1,000 files of the 100,000-record table; with argument 1 while
// another thread runs analyses back to back.
void BM_RegisterOpenFile(benchmark::State& state) {
  OpenFileTableStatusPage* table = PopulatedTable(100000);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("vol0:" + std::to_string(1000000 + i));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> runs{0};
  std::thread analysis;
  if (state.range(0) != 0) {
    analysis = std::thread([table, &stop, &runs] {
      while (!stop.load()) {
        table->Analyze();
        runs.fetch_add(1);
      }
    });
  }
  BenchContext context;
  context.Update(1500, 100, 7000, "bench", 022);
  SetCurrentOperationContext(&context);
  const std::optional<std::string> path = std::string("/registering/f");
  size_t i = 0;
  for (auto _ : state) {
    table->RegisterOpenFile(ids[i++ % ids.size()], 0, path, false, {})->OnClose();
  }
  ClearCurrentOperationContext();
  stop.store(true);
  if (analysis.joinable()) analysis.join();
  state.counters["analysis_runs"] = static_cast<double>(runs.load());
}
BENCHMARK(BM_RegisterOpenFile)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace kelvane::bench::open_file_table_bench
BENCHMARK_MAIN();
