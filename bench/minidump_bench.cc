// A minidump of this process against a core file of the same process by gcore (gdb), the
// process holding 64 parked threads and 1 GiB of touched heap. Both sides report the file's
// size as "bytes"; the minidump runs on the abort path, so its absolute time matters too.
// Needs gdb's gcore on the PATH and leave to trace this process (as root, or Yama scope <= 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/minidump_writer.h"

namespace kelvane::minidump_bench {

constexpr int kThreads = 64;
constexpr size_t kHeapBytes = size_t{1} << 30;

// The process state both sides dump: built once, kept until the program ends.
class DumpedProcess {
 public:
  static DumpedProcess& Get() {
    static DumpedProcess* process = new DumpedProcess();
    return *process;
  }

 private:
  DumpedProcess() : heap_(new char[kHeapBytes]) {
    for (size_t i = 0; i < kHeapBytes; i += 4096) heap_[i] = static_cast<char>(i);
    for (int i = 0; i < kThreads; ++i) {
      std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        ++parked_;
        changed_.notify_all();
        changed_.wait(lock, [] { return false; });
      }).detach();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return parked_ == kThreads; });
  }

  std::unique_ptr<char[]> heap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;  // guarded by mutex_
};

std::string ScratchPath(const char* name) {
  const char* base = getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvane-bench-" +
         std::to_string(getpid()) + "-" + name;
}

int64_t SizeOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_size;
}

void BM_Minidump(benchmark::State& state) {
  DumpedProcess::Get();
  const std::string path = ScratchPath("bench.dmp");
  int64_t bytes = 0;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    MinidumpDescriptor descriptor(fd);
    if (!WriteMinidump(descriptor, nullptr)) state.SkipWithError("the dump failed");
    close(fd);
    bytes = SizeOf(path);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  unlink(path.c_str());
}
BENCHMARK(BM_Minidump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Gcore(benchmark::State& state) {
  DumpedProcess::Get();
  // gdb is our child: Yama's restricted mode must let it trace us.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string prefix = ScratchPath("bench.core");
  const std::string path = prefix + "." + std::to_string(getpid());
  const std::string command =
      "gcore -o '" + prefix + "' " + std::to_string(getpid()) + " > /dev/null 2>&1";
  int64_t bytes = 0;
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("gcore failed");
    bytes = SizeOf(path);
    unlink(path.c_str());
  }
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Gcore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace kelvane::minidump_bench

BENCHMARK_MAIN();
