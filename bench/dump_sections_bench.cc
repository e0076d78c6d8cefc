// The text block appended after a dump of a client with 10,000 open files, against rendering
// the block's pages through StatusServer::HandleRequest in the same run: the block should cost
// little beyond the pages themselves (its identity line and the writing thread's stack).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/scoped_global_buffer_pool.h"
#include "util/break_pad.h"
#include "util/global_constant_status_page.h"
#include "util/jemalloc_status_page.h"
#include "util/minidump_writer.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"
#include "util/status_server.h"
#include "volume/client_implementation.h"

namespace kelvane::bench::dump_sections_bench {

constexpr int kOpenFiles = 10000;

// The pages a client's status server holds, with its open files; built once, never destroyed.
class BenchClient {
 public:
  static BenchClient& Get() {
    static BenchClient* const client = new BenchClient();
    return *client;
  }

  StatusServer* server() { return &server_; }
  BreakPad* crash_handler() { return crash_handler_.get(); }

 private:
  BenchClient() {
    // The RPC page needs the process's buffer pool, as in a running client.
    static ScopedGlobalBufferPool* const pool = new ScopedGlobalBufferPool();
    (void)pool;
    // No dump directory is made: only the block is measured.
    setenv("KELVANE_DISABLE_BREAKPAD", "", 1);
    crash_handler_ = std::make_unique<BreakPad>("", false, false, nullptr);
    RegisterProcessStatusPages(&server_);
    server_.Register(&constants_page_);
    server_.Register(&jemalloc_page_);
    for (int i = 0; i < kOpenFiles; ++i) {
      files_.push_back(OpenFileTableStatusPage::GetInstance()->RegisterOpenFile(
          "bench-volume:" + std::to_string(i + 1), 1, "/bench/dir/file-" + std::to_string(i),
          false, {}));
    }
    crash_handler_->SetStatusServer(&server_);
    crash_handler_->SetClientUuid("bench-client");
  }

  StatusServer server_;
  GlobalConstantStatusPage constants_page_;
  JemallocStatusPage jemalloc_page_;
  std::unique_ptr<BreakPad> crash_handler_;
  std::vector<std::shared_ptr<OpenFileInfo>> files_;
};

// The pages of the block, in its order.
constexpr const char* kDumpedPages[] = {
    "/log/json/10000/raw", "/metrics", "/prometheus", "/constants", "/pools", "/rpc", "/oft",
    "/resolver", "/timer", "/connections", "/jemalloc", "/nfs"};

void BM_RenderPages(benchmark::State& state) {
  BenchClient& client = BenchClient::Get();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const char* uri : kDumpedPages) {
      std::string content_type;
      const std::string body = client.server()->HandleRequest(uri, &content_type);
      benchmark::DoNotOptimize(body.data());
      bytes += static_cast<int64_t>(body.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RenderPages)->Unit(benchmark::kMillisecond);

void BM_AppendBlock(benchmark::State& state) {
  BenchClient& client = BenchClient::Get();
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        client.crash_handler()->OnMinidumpWritten(MinidumpDescriptor(fd), true));
  }
  close(fd);
}
BENCHMARK(BM_AppendBlock)->Unit(benchmark::kMillisecond);

}  // namespace kelvane::bench::dump_sections_bench
BENCHMARK_MAIN();
