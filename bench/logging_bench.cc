// The logging path against spdlog's synchronous file logger, and the journal sink against a
// bare sd_journal_sendv loop.
//
// File path: full statements (KLOG_INFO: stream, prefix with date, thread id and version,
// deduplication, file sink) through the chain that Logging::Initialize builds, with the
// journal sink's send switched off (sd_journal_sendv is interposed below), beside spdlog's
// basic_file_sink_mt with a pattern that prints the same columns. 1 and 8 threads, each line
// different so that deduplication suppresses nothing.
//
// Journal: JournaldLogger::Log beside sd_journal_sendv of the same fields built once. Needs a
// running journald (scripts/start-journald.sh).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_util.h"
#include "base/version.h"
#include "util/journald_logger.h"
#include "util/logging.h"

namespace {

std::atomic<bool> g_journal_off{false};

using SendvFunction = int (*)(const struct iovec*, int);

SendvFunction RealSendv() {
  static const SendvFunction real = [] {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_GLOBAL);
    return library == nullptr
               ? nullptr
               : reinterpret_cast<SendvFunction>(dlsym(library, "sd_journal_sendv"));
  }();
  return real;
}

}  // namespace

// Takes the place of libsystemd's for the whole program, so the journal can be switched off
// for the file benchmarks; both journal benchmarks reach the real one through here.
extern "C" int sd_journal_sendv(const struct iovec* vectors, int count) {
  if (g_journal_off.load(std::memory_order_relaxed)) return 0;
  SendvFunction real = RealSendv();
  return real == nullptr ? -1 : real(vectors, count);
}

namespace kelvane {
namespace {

const std::string& Directory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/logging-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made == nullptr ? "/tmp" : made);
  }();
  return directory;
}

const std::string& OurPath() {
  static const std::string path = Directory() + "/kelvane.log";
  return path;
}

const std::string& SpdlogPath() {
  static const std::string path = Directory() + "/spdlog.log";
  return path;
}

void InitializeOurs() {
  static const bool initialized = [] {
    Logging::Get()->Initialize(false, OurPath(), "", "bench-uuid", "bench");
    atexit([] {
      unlink(OurPath().c_str());
      unlink(SpdlogPath().c_str());
      rmdir(Directory().c_str());
    });
    return true;
  }();
  (void)initialized;
}

std::shared_ptr<spdlog::logger> Spdlog() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(SpdlogPath(), true);
    auto made = std::make_shared<spdlog::logger>("bench", sink);
    made->set_pattern("[ %L | %m/%d %H:%M:%S.%e | %-5t | " + GetShortVersion() + " ] %v");
    made->set_level(spdlog::level::info);
    return made;
  }();
  return logger;
}

void BM_KelvaneFileLog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_journal_off.store(true);
    InitializeOurs();
    truncate(OurPath().c_str(), 0);
  }
  int64_t i = 0;
  for (auto _ : state) {
    KLOG_INFO << "benchmark message number " << i++ << " of thread " << state.thread_index();
  }
  if (state.thread_index() == 0) Logging::Get()->Flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFileLog(benchmark::State& state) {
  std::shared_ptr<spdlog::logger> logger = Spdlog();
  if (state.thread_index() == 0) truncate(SpdlogPath().c_str(), 0);
  int64_t i = 0;
  for (auto _ : state) {
    logger->info("benchmark message number {} of thread {}", i++, state.thread_index());
  }
  if (state.thread_index() == 0) logger->flush();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KelvaneFileLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogFileLog)->Threads(1)->Threads(8)->UseRealTime();

// What a statement at Info from this file sends.
constexpr const char* kMessage = "benchmark journal message";

void BM_JournaldLogger(benchmark::State& state) {
  g_journal_off.store(false);
  if (RealSendv() == nullptr) {
    state.SkipWithError("libsystemd not loadable");
    return;
  }
  JournaldLogger logger("bench", "bench-uuid", "");
  const std::string prefix = "[ I |  1/ 1 00:00:00.000 | 1     | 4.7 ] ";
  const std::string message = kMessage;
  const std::string no_json;
  for (auto _ : state) logger.Log(6, __FILE__, "", __LINE__, prefix, message, no_json);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSdJournalSendv(benchmark::State& state) {
  g_journal_off.store(false);
  if (RealSendv() == nullptr) {
    state.SkipWithError("libsystemd not loadable");
    return;
  }
  std::vector<std::string> fields = {
      JournaldLogger::CategoryField(__FILE__),
      std::string("MESSAGE=") + kMessage,
      "PRIORITY=6",
      "KELVANE_MOUNTPOINT=",
      "KELVANE_SERVICE_UUID=bench-uuid",
      "KELVANE_SERVICE_TYPE=bench",
      "SYSLOG_IDENTIFIER=kelvane-bench",
      "KELVANE_VERSION=" + GetVersion(),
      "KELVANE_SHORT_VERSION=" + GetShortVersion(),
      "SOFTWARE=kelvane",
      "TID=" + std::to_string(GetTid()),
  };
  std::vector<struct iovec> vectors;
  for (std::string& field : fields) vectors.push_back({field.data(), field.size()});
  for (auto _ : state) sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JournaldLogger);
BENCHMARK(BM_BareSdJournalSendv);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
