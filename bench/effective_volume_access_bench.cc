// Path resolution of a single-volume client whose root access is cached, on a started
// VolumeHandle over the stand-in services on loopback, with the metadata cache warm:
//  - CreateCachedPath: EffectiveVolumeAccessFactory::Create of a 5-component path;
//  - BareLookups: the five InodeOperations::Lookup calls that Create makes for it.
// The ratio of the two is the factory's own cost. Compare sides of one invocation only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inode_bench_support.h"
#include "options/options.h"
#include "standin/metadata_service.h"
#include "standin/resolver_service.h"
#include "standin_file_services.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_options.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "bench-user";
constexpr char kVolume[] = "bench-volume";
// kPath must spell these same names in this order: the stack builds its directories from the list,
// Create resolves the string, and BareLookups walks the list again. A name changed in one place
// alone makes the ids differ and the run fail.
const std::vector<std::string> kComponents = {"a", "b", "c", "d", "e"};
constexpr char kPath[] = "/a/b/c/d/e";

// A client whose only volume is the benchmark's started volume.
class OneVolumeClient : public ClientImplementation {
 public:
  OneVolumeClient(RpcChannelFactory* channel_factory, Options* options,
                  std::shared_ptr<InodeOperations> operations)
      : ClientImplementation(channel_factory, options, kServiceTypeClient, nullptr, nullptr),
        operations_(std::move(operations)) {}

  // Answers every volume name with the same operations, and reports through `opened` that this
  // call opened nothing. It writes `opened` unchecked, so callers must pass a valid pointer.
  std::shared_ptr<InodeOperations> GetInodeOperations(const std::string&, bool, bool, int64_t,
                                                      std::string*, bool* opened) override {
    *opened = false;
    return operations_;
  }

 private:
  const std::shared_ptr<InodeOperations> operations_;
};

// The services, the started volume, the client and the factory; kept until exit.
class Stack {
 public:
  // The order matters: the resolver entry and the options are in place before the volume starts,
  // the directories exist before a path is resolved, and the client takes its operations from the
  // started volume.
  Stack() {
    services_.resolver.SetTarget(
        std::string("volume:") + kVolume, resolver::RESOLVED,
        {standin::ResolverService::Endpoint("127.0.0.1", services_.metadata_server.port())});
    // One day is 86400 s, far longer than a run, so no periodic volume task is due between
    // iterations.
    kPeriodicVolumeTasksIntervalS.Set(24 * 3600);
    // With room for 10000 entries and an hour to live, the few entries of the path neither crowd
    // each other out nor expire during a normal run.
    options_.metadata_cache_size_ = 10000;
    options_.metadata_cache_ttl_s_ = 3600;
    volume_ =
        std::make_shared<VolumeHandle>(nullptr, "bench-client", services_.channel_factory.get(),
                                       kVolume, &options_, "registry-client:", "", nullptr);
    volume_->Start("bench");
    // Each directory is made inside the previous one: root holds a, a holds b, and so on to e,
    // whose id `parent` holds at the end.
    int64_t parent = standin::MetadataService::kRootId;
    for (const std::string& name : kComponents) {
      parent = services_.metadata.MakeDirectory(parent, name);
    }
    client_ = std::make_shared<OneVolumeClient>(services_.channel_factory.get(), &options_,
                                                volume_->GetInodeOperations());
    factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client_, /*multi_volume=*/false,
                                                              /*multi_tenant=*/false);
    ScopedExplicitNamesContext context(kUser);
    // The adapter resolves its root first, which caches the volume's root access.
    factory_->Create(std::string("/") + kVolume, false, false);
    // This first full resolution warms the metadata cache and records the id of e, against which
    // both benchmarks check their results.
    last_id_ = factory_->Create(kPath, false, false).file_or_directory_id;
  }

  // Tears down from the user to the used: the factory holds the client, and the client holds the
  // volume's operations. Afterwards factory() returns null, so no benchmark may run any more.
  void Stop() {
    factory_.reset();
    client_->Shutdown();
    volume_->Stop();
  }
  EffectiveVolumeAccessFactory* factory() { return factory_.get(); }
  InodeOperations* operations() { return volume_->GetInodeOperations().get(); }
  file_id_t last_id() const { return last_id_; }

 private:
  // Declared first so that they are built first: the volume and the client receive raw pointers to
  // the channel factory and to `options_`.
  StandinFileServices services_{"effective_volume_access_bench", 1};
  Options options_;
  std::shared_ptr<VolumeHandle> volume_;
  std::shared_ptr<OneVolumeClient> client_;
  std::unique_ptr<EffectiveVolumeAccessFactory> factory_;
  file_id_t last_id_{0};
};

// Lets main find the stack without building one. It stays null when no benchmark ran, for example
// when a filter matched none.
std::atomic<Stack*> made_stack{nullptr};

// The first benchmark to run pays for the setup, before its timed loop; later calls store the same
// pointer again.
Stack& GetStack() {
  static Stack* const stack = new Stack();
  made_stack.store(stack);
  return *stack;
}

void BM_CreateCachedPath(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  const std::string path = kPath;
  for (auto _ : state) {
    EffectiveVolumeAccess access = stack.factory()->Create(path, false, false);
    // Both benchmarks make this comparison inside the timed loop, so its small cost falls on each
    // side of the ratio.
    if (access.file_or_directory_id != stack.last_id()) {
      state.SkipWithError("the path resolved to another file");
      break;
    }
    benchmark::DoNotOptimize(access);
  }
}
BENCHMARK(BM_CreateCachedPath)->Name("CreateCachedPath/5");

void BM_BareLookups(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  InodeOperations* operations = stack.operations();
  for (auto _ : state) {
    // Every iteration starts again at the root, and each lookup's id becomes the parent of the
    // next, so the five calls depend on each other and run strictly in sequence.
    file_id_t parent(standin::MetadataService::kRootId);
    for (const std::string& name : kComponents) {
      LookupResult result = operations->Lookup(0, parent, name);
      parent = file_id_t(result.stat_entry->stat.file_id());
    }
    if (parent != stack.last_id()) {
      state.SkipWithError("the lookups reached another file");
      break;
    }
    benchmark::DoNotOptimize(parent);
  }
}
BENCHMARK(BM_BareLookups)->Name("BareLookups/5");

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leftover arguments end the program here, before any service has been started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  if (kelvane::bench::Stack* stack = kelvane::bench::made_stack.load()) stack->Stop();
  return 0;
}
