// The open-file table's renderings over 10,000 open files: the JSON view "/oft/json" against
// building the same objects with nlohmann-json from plain structs and dumping them in a plain
// loop (no maps, no locks), and the HTML page "/oft" with its four level tables, whose body is
// built whole under the table's analysis mutex: its time is the time an analysis run waits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/operation_context.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"

namespace kelvane::bench::open_file_table_page_bench {

// Sets the size of both data sets and the item count per iteration, so the reported item rates are
// files per second and can be compared across the three benchmarks.
constexpr int kFiles = 10000;

// Answers every identity question with a constant, so the table's users differ only in the numbers
// passed to Update, while the user name is "bench" for all of them.
class PageBenchContext : public OperationContext {
 public:
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache*) override { return nullptr; }
  std::string GetUsername(CredentialsCache*) override { return "bench"; }
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  OperationContext* Clone() override { return new PageBenchContext(*this); }
};

// The fields one file object of the view is made of.
struct PlainFile {
  std::string file_id;
  std::string path;
  std::string name;
  std::string mode;
  int64_t rate_bytes = 0;
  int64_t rate_operations = 0;
  int64_t total_bytes = 0;
  int64_t total_operations = 0;
  int64_t in_flight = 0;
  int64_t max_in_flight = 0;
  bool direct = false;
  // Runs parallel to horizons: the JSON loop walks this vector's size and indexes horizons with
  // it, so horizons needs at least as many entries.
  std::vector<int32_t> patterns;
  std::vector<int32_t> horizons;
};

std::string BenchFileId(int i) { return "bench-volume:" + std::to_string(i + 1); }
// Ends in a slash because the name is appended directly: file 250 becomes
// "/data/run50/part-250.parquet".
std::string BenchPath(int i) { return "/data/run" + std::to_string(i % 100) + "/"; }
std::string BenchName(int i) { return "part-" + std::to_string(i) + ".parquet"; }

// A table of kFiles open files of 4 users, 40 processes and 100 directories.
OpenFileTableStatusPage* BenchTable() {
  // Built once, on the first call, and shared by the JSON and HTML benchmarks. Both fetch it
  // before their timed loops, so the 10,000 registrations are not measured.
  static OpenFileTableStatusPage* const table = [] {
    auto* t = new OpenFileTableStatusPage();
    // Keeps a reference to each record after the loop ends; none of them is closed here.
    static std::vector<std::shared_ptr<OpenFileInfo>> records;
    pbrpc::FileLayout layout;
    layout.add_segment()->add_stripe()->add_device_id(3);
    PageBenchContext context;
    for (int i = 0; i < kFiles; ++i) {
      // As 4 divides 40, each process number belongs to one user: file 57 gets user 1001 and
      // process 5017, and file 97 gets the same pair.
      context.Update(1000 + i % 4, 100, 5000 + i % 40, "bench", 022);
      SetCurrentOperationContext(&context);
      auto record =
          t->RegisterOpenFile(BenchFileId(i), 0, BenchPath(i) + BenchName(i), false, {"registry"});
      // The context is current for the registration alone; the calls on the record below run
      // without it.
      ClearCurrentOperationContext();
      record->SetOpenState(0, pbrpc::FileAccessCapability::READ_WRITE, layout, "", 0);
      // Even-numbered files get the flag, so half of them list it. PlainFiles sets direct by the
      // same test.
      record->SetIoPolicy(pbrpc::IoPolicy(), i % 2 == 0 ? pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT : 0);
      record->SetAccessPattern(0, 3, 8);
      // One finished operation of 4096 bytes leaves a total of 1 operation, a peak of 1 and none
      // in flight. PlainFiles repeats these numbers by hand, so a change here must be made there
      // too.
      record->StartOperation(4096);
      record->FinishOperation();
      records.push_back(std::move(record));
    }
    return t;
  }();
  return table;
}

const std::vector<PlainFile>& PlainFiles() {
  static const std::vector<PlainFile> files = [] {
    std::vector<PlainFile> plain(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      PlainFile& f = plain[static_cast<size_t>(i)];
      f.file_id = BenchFileId(i);
      f.path = BenchPath(i);
      f.name = BenchName(i);
      f.mode = "R/W";
      f.total_bytes = 4096;
      f.total_operations = 1;
      f.max_in_flight = 1;
      f.direct = i % 2 == 0;
      // Matches the 3 and 8 given to SetAccessPattern in BenchTable. The rates and in_flight keep
      // their zero defaults.
      f.patterns = {3};
      f.horizons = {8};
    }
    return plain;
  }();
  return files;
}

void BM_OftJsonView(benchmark::State& state) {
  OpenFileTableStatusPage* table = BenchTable();
  size_t size = 0;
  for (auto _ : state) {
    std::string view = table->GenerateJson("/json");
    benchmark::DoNotOptimize(view.data());
    size = view.size();
  }
  // The size of the last rendering, reported by both JSON benchmarks so that their times can be
  // judged against the amount of text produced.
  state.counters["bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_OftJsonView)->Unit(benchmark::kMillisecond);

void BM_NlohmannPlainLoop(benchmark::State& state) {
  const std::vector<PlainFile>& files = PlainFiles();
  size_t size = 0;
  for (auto _ : state) {
    // The outer object is written by hand, so only one file's JSON tree exists at a time.
    std::string view = "{\"files\": [";
    bool first = true;
    for (const PlainFile& f : files) {
      nlohmann::json file;
      file["file_id"] = f.file_id;
      file["path"] = f.path;
      file["name"] = f.name;
      file["access"]["mode"] = f.mode;
      file["locks"] = nlohmann::json::array();
      // A reference into file, last used before the next key is added to it.
      nlohmann::json& statistics = file["statistics"];
      statistics["rate"]["bytes"] = f.rate_bytes;
      statistics["rate"]["operations"] = f.rate_operations;
      statistics["total"]["bytes"] = f.total_bytes;
      statistics["total"]["operations"] = f.total_operations;
      statistics["in_flight"]["operations"] = f.in_flight;
      statistics["in_flight"]["max_operations"] = f.max_in_flight;
      nlohmann::json flags = nlohmann::json::array();
      if (f.direct) flags.push_back("O_DIRECT");
      file["effective_io_flags"] = std::move(flags);
      for (size_t i = 0; i < f.patterns.size(); ++i) {
        // The first push_back turns the null value into an array. The two inner pairs each start
        // with a string, so the library reads them as one object with two keys; without patterns
        // the key is never created.
        file["access"]["pattern"].push_back(
            {{"pattern", "sequential"}, {"prefetch_horizon_objects", f.horizons[i]}});
      }
      if (!first) view += ",";
      first = false;
      // The replace handler substitutes invalid UTF-8 where the default would throw.
      view += file.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    view += "]}";
    benchmark::DoNotOptimize(view.data());
    size = view.size();
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_NlohmannPlainLoop)->Unit(benchmark::kMillisecond);

void BM_OftHtmlPage(benchmark::State& state) {
  OpenFileTableStatusPage* table = BenchTable();
  // Installed, so that the four level tables are rendered too; no timer is started twice.
  table->Start();
  for (auto _ : state) {
    std::string page = table->GenerateStatusPage("");
    benchmark::DoNotOptimize(page.data());
  }
  // The framework may call this function several times to settle the iteration count, always on
  // the same static table, so each call undoes its own Start. Both stay outside the timed loop.
  table->Stop();
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_OftHtmlPage)->Unit(benchmark::kMillisecond);

}  // namespace kelvane::bench::open_file_table_page_bench

BENCHMARK_MAIN();
