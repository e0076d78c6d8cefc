// RPC between two processes over a real RDMA device (soft-RoCE's rxe0 in the guest of
// scripts/rdma-guest-test.sh, whose --bench mode runs this beside perftest on the same device)
// against the same RPC over TCP between the same processes, in one run. The program starts a
// copy of itself as the server ("serve": one stand-in storage device holding a 1 MiB object,
// listening on the given address, with the RDMA face of the buffer pool's device contexts and
// one completion loop) and calls it through one channel factory (one completion loop too), by an
// "rdma:" and by a "direct:" (TCP) target:
// - an empty call (getFileSize), one at a time: the round trip; over RDMA also with the
//   completion threads of both processes sleeping as soon as their queues are empty (setting
//   "rdma.completion_poll_micros" to 0 in both), the peer of the polling ones;
// - a 1 MiB read, one at a time: the throughput;
// - beside them, two threads of this process handing a turn back and forth through a condition
//   variable: what two wake-ups cost on this machine (under software emulation most of a call's
//   time), with no code of the library.
// Every row counts the guest's context switches per iteration and those of each thread of both
// processes, by thread name: which thread sleeps, yields or is preempted how often in a call.
//
//   rdma_guest_bench --address=IPV4 [benchmark options]
//   rdma_guest_bench serve IPV4        (the server: prints "port <n>", takes "set NAME VALUE"
//                                       lines on its input, ends at the end of it)
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"
#include "storage_transport_calls.h"

namespace kelvane::rdma_guest_bench {
namespace {

constexpr const char* kFile = bench::kTransportBenchFile;
constexpr int64_t kObjectSize = bench::kTransportBenchObjectSize;
constexpr int32_t kBlockSize = bench::kTransportBenchBlockSize;
constexpr int32_t kReadSize = bench::kTransportBenchReadSize;
using bench::Transport;

std::string server_address;  // "<ipv4>:<port>" of the server process
int server_input = -1;       // the write end of the server's input
pid_t server_pid = -1;
RpcChannelFactory* factory = nullptr;

std::string TargetOf(Transport transport) {
  return bench::TransportTarget(transport, server_address);
}

// The machine's context switches since boot ("ctxt" of /proc/stat); -1 when unreadable. In the
// otherwise idle guest their count per call says how many thread hand-offs a call takes.
int64_t ContextSwitches() {
  std::ifstream stat("/proc/stat");
  for (std::string word; stat >> word;) {
    if (word == "ctxt") {
      int64_t count = -1;
      stat >> count;
      return count;
    }
  }
  return -1;
}

// Voluntary (the thread slept) and involuntary (it was preempted or yielded) switches of
// every thread of both processes, summed by process and thread name ("client.<name>.sleep",
// "server.<name>.preempt"): which thread hands off how often in a call.
using ThreadSwitches = std::map<std::string, int64_t>;

void AddThreadSwitches(const std::string& side, pid_t pid, ThreadSwitches* switches) {
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream words(line);
      std::string key;
      int64_t count = 0;
      if (!(words >> key >> count)) continue;
      if (key == "voluntary_ctxt_switches:") (*switches)[side + "." + name + ".sleep"] += count;
      if (key == "nonvoluntary_ctxt_switches:") {
        (*switches)[side + "." + name + ".preempt"] += count;
      }
    }
  }
}

ThreadSwitches BothProcessesSwitches() {
  ThreadSwitches switches;
  AddThreadSwitches("client", getpid(), &switches);
  if (server_pid > 0) AddThreadSwitches("server", server_pid, &switches);
  return switches;
}

struct SwitchesBefore {
  int64_t machine = ContextSwitches();
  ThreadSwitches threads = BothProcessesSwitches();
};

void CountContextSwitches(benchmark::State& state, const SwitchesBefore& before) {
  const int64_t after = ContextSwitches();
  if (state.iterations() == 0) return;
  const auto iterations = static_cast<double>(state.iterations());
  if (before.machine >= 0 && after >= before.machine) {
    state.counters["context_switches_per_iteration"] =
        static_cast<double>(after - before.machine) / iterations;
  }
  for (const auto& [name, count] : BothProcessesSwitches()) {
    const auto found = before.threads.find(name);
    const int64_t delta = count - (found != before.threads.end() ? found->second : 0);
    if (delta > 0) state.counters["switches." + name] = static_cast<double>(delta) / iterations;
  }
}

void BM_EmptyCall(benchmark::State& state, Transport transport) {
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
  const osd::StorageServiceRequest request = bench::TransportBenchEnvelope();
  const SwitchesBefore switches;
  for (auto _ : state) {
    if (!bench::EmptyStorageCall(&storage, request)) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  CountContextSwitches(state, switches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EmptyCall, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyCall, rdma, Transport::kRdma)->UseRealTime();

// Sets `name` to `value` here and in the server process (which answers "set" when done); false
// when either refuses.
bool SetInBothProcesses(const std::string& name, const std::string& value) {
  const std::string line = "set " + name + " " + value + "\n";
  if (!SetGlobalConstantValue(name, value) ||
      write(server_input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  return true;
}

// The empty call over RDMA with completion threads on both sides that sleep as soon as their
// queues are empty, so that every completion wakes one: the peer of the polling loops.
void BM_EmptyCallSleepingLoops(benchmark::State& state) {
  const std::string saved = std::to_string(rdma::RdmaCompletionPollMicros().Get());
  if (!SetInBothProcesses("rdma.completion_poll_micros", "0")) {
    state.SkipWithError("could not set rdma.completion_poll_micros");
    return;
  }
  // Each side's loops read the setting when their cycle begins: one call lets them.
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(Transport::kRdma)}));
  bench::EmptyStorageCall(&storage, bench::TransportBenchEnvelope());
  BM_EmptyCall(state, Transport::kRdma);
  SetInBothProcesses("rdma.completion_poll_micros", saved);
}
BENCHMARK(BM_EmptyCallSleepingLoops)->UseRealTime();

void BM_Read1MiB(benchmark::State& state, Transport transport) {
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
  const osd::StorageServiceRequest request = bench::TransportBenchRead();
  const SwitchesBefore switches;
  for (auto _ : state) {
    const std::string error = bench::StorageReadCall(&storage, request);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  CountContextSwitches(state, switches);
  state.SetBytesProcessed(state.iterations() * kReadSize);
}
BENCHMARK_CAPTURE(BM_Read1MiB, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_Read1MiB, rdma, Transport::kRdma)->UseRealTime();

// One iteration: this thread wakes the other and sleeps until the other wakes it back.
void BM_ThreadWakeUpRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t turn = 0;  // odd: the other thread's turn; guarded by mutex
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return done || turn % 2 == 1; });
      if (done) return;
      ++turn;
      changed.notify_all();
    }
  });
  const SwitchesBefore switches;
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++turn;
    changed.notify_all();
    changed.wait(lock, [&] { return turn % 2 == 0; });
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  other.join();
  CountContextSwitches(state, switches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadWakeUpRoundTrip)->UseRealTime();

// The process's buffer pool from the RDMA options as a service starts it.
std::unique_ptr<ScopedGlobalBufferPool> StartPool() {
  if (!SetGlobalConstantValue("rdma.enabled", "true")) return nullptr;
  auto pool = std::make_unique<ScopedGlobalBufferPool>(rdma::RdmaConfig::FromGlobalConstants());
  if (rdma::VerbsContexts::Get() == nullptr) {
    std::fprintf(stderr, "rdma_guest_bench: RDMA did not start (see the log)\n");
    return nullptr;
  }
  return pool;
}

int Serve(const std::string& address) {
  std::unique_ptr<ScopedGlobalBufferPool> pool = StartPool();
  if (pool == nullptr) return 1;
  // One completion loop: its handlers are quick, and a second loop would only be woken by the
  // queues that the first arms before each handler, on a guest of two CPUs.
  standin::StorageCluster devices(1, nullptr, /*record=*/false, address,
                                  /*rdma_completion_threads=*/1);
  devices.Store({1}, kFile, kObjectSize, kBlockSize, pbrpc::OnDiskFormat::CRC_32C, 0,
                std::string(kReadSize, 'b'));
  std::cout << "port " << devices.port(1) << std::endl;
  // "set NAME VALUE" lines change a setting of this process.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string verb, name, value;
    if (words >> verb >> name >> value && verb == "set" && !SetGlobalConstantValue(name, value)) {
      std::fprintf(stderr, "rdma_guest_bench serve: cannot set %s to %s\n", name.c_str(),
                   value.c_str());
    }
  }
  return 0;
}

// The server process: its pid, the write end of its input and its port; pid -1 on failure.
struct Server {
  pid_t pid = -1;
  int input = -1;
  int port = 0;
};

Server StartServer(const std::string& address) {
  Server server;
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return server;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    close(to_child[1]);
    close(from_child[0]);
    execl("/proc/self/exe", "rdma_guest_bench", "serve", address.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  if (pid < 0) return server;
  server.pid = pid;
  server.input = to_child[1];
  std::string line;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  if (line.rfind("port ", 0) == 0) server.port = std::atoi(line.c_str() + 5);
  return server;
}

}  // namespace
}  // namespace kelvane::rdma_guest_bench

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::rdma_guest_bench;
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  std::string address;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--address=", 10) == 0) {
      address = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, "usage: rdma_guest_bench --address=IPV4 [benchmark options]\n");
    return 2;
  }
  int status = 1;
  {
    std::unique_ptr<ScopedGlobalBufferPool> pool = StartPool();
    if (pool == nullptr) return 1;
    Server server = StartServer(address);
    if (server.pid < 0 || server.port == 0) {
      std::fprintf(stderr, "rdma_guest_bench: the server process did not start\n");
    } else {
      server_address = address + ":" + std::to_string(server.port);
      server_input = server.input;
      server_pid = server.pid;
      // One completion loop here too: the calls are made one at a time, and on a guest of two
      // CPUs every further loop is one more thread to wake and to schedule.
      if (!SetGlobalConstantValue("rdma.client_handler_threads", "1")) {
        std::fprintf(stderr, "rdma_guest_bench: cannot set rdma.client_handler_threads\n");
      }
      std::unique_ptr<RpcChannelFactory> channels(
          CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts{5, 600}, {}, nullptr));
      channels->Start();
      factory = channels.get();
      bool reached = true;
      for (Transport transport : {Transport::kTcp, Transport::kRdma}) {
        osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
        if (!bench::EmptyStorageCall(&storage, bench::TransportBenchEnvelope())) {
          std::fprintf(stderr, "the first call over %s failed\n", TargetOf(transport).c_str());
          reached = false;
        }
      }
      if (reached) {
        int count = static_cast<int>(rest.size());
        benchmark::Initialize(&count, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
      }
      channels->Stop();
      factory = nullptr;
    }
    if (server.input >= 0) close(server.input);
    if (server.pid > 0) {
      int wait_status = 0;
      waitpid(server.pid, &wait_status, 0);
    }
  }
  return status;
}
