// The preparation of a storage request by its stripe file (device, capability, replica set,
// format, file id, the creation gate) against the least it has to do: copy the capability
// and the replica set under a reader lock nobody writes. Both run from 1 to 8 threads on one
// shared stripe file and lock, and the run ends with the ratio of the two per thread count.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_configuration.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"

namespace kelvane {
namespace {

constexpr int32_t kStripeNo = 1;
const char* const kTarget = "storage_device:12";

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(4096);
  format.set_object_size_bytes(128 * 1024);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// What an open brings for a file of two segments of three stripes on three devices each.
pbrpc::openResponse OpenAnswer() {
  pbrpc::openResponse answer;
  pbrpc::FileStorageDescriptor* descriptor = answer.mutable_file_storage_descriptor();
  pbrpc::FileAccessCapability* capability = descriptor->mutable_access_capability();
  capability->set_global_file_id("7c1d6f0e-2b7a-4d55-9f3e-0a8b4c2d1e6f:1048576");
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
  capability->set_global_expiration_timestamp_ms(4102444800000);
  capability->set_signature(std::string(32, 's'));
  capability->set_file_layout_version(3);
  pbrpc::FileLayout* layout = descriptor->mutable_file_layout();
  layout->set_version(3);
  for (int64_t segment_no = 0; segment_no < 2; ++segment_no) {
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(segment_no << 30);
    segment->set_length(int64_t{1} << 30);
    for (int64_t stripe = 0; stripe < 3; ++stripe) {
      pbrpc::ReplicaSet* replicas = segment->add_stripe();
      replicas->set_version(7);
      for (int64_t replica = 0; replica < 3; ++replica) {
        const int64_t device = 10 + segment_no * 9 + stripe * 3 + replica;
        replicas->add_device_id(device);
        capability->add_allowed_device_id(device);
      }
    }
  }
  return answer;
}

// One stripe file, its holder and the baseline's lock, shared by all threads; never
// destroyed (benchmark threads may outlive a scope).
struct Shared {
  Shared() {
    RPCOptions options;
    channel_factory.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{5, 600}, options, std::make_shared<rpc::SSLOptions>()));
    client_factory = std::make_unique<OsdClientFactory>(channel_factory.get());
    holder = std::make_unique<CredentialsHolder>(CredentialsHolder::TriggerRenewalCallback());
    const pbrpc::openResponse answer = OpenAnswer();
    holder->UpdateFromOpenResponse(answer);
    config = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config->ApplyOnDiskFormat(Format());
    BaseFileFactory factory(client_factory.get(), holder.get(), Format(), config.get(), nullptr);
    file = factory.Create(answer.file_storage_descriptor().access_capability().global_file_id() +
                              "#0,1",
                          0, kStripeNo, false, StorageRequestCallback());
    capability = answer.file_storage_descriptor().access_capability();
    replica_set = answer.file_storage_descriptor().file_layout().segment(0).stripe(kStripeNo);
    pthread_rwlock_init(&rwlock, nullptr);
  }

  std::unique_ptr<RpcChannelFactory> channel_factory;
  std::unique_ptr<OsdClientFactory> client_factory;
  std::unique_ptr<CredentialsHolder> holder;
  std::unique_ptr<CacheConfiguration> config;
  std::unique_ptr<BaseFile> file;
  pbrpc::FileAccessCapability capability;
  pbrpc::ReplicaSet replica_set;
  pthread_rwlock_t rwlock;
};

Shared& GetShared() {
  static Shared* shared = new Shared();
  return *shared;
}

osd::StorageServiceRequest ReadRequest() {
  osd::StorageServiceRequest request;
  request.mutable_read_request()->set_object_number(17);
  request.mutable_read_request()->set_offset_in_object(0);
  request.mutable_read_request()->set_bytes_to_read(4096);
  return request;
}

void BM_PrepareRequest(benchmark::State& state) {
  BaseFile* file = GetShared().file.get();
  const std::string target = kTarget;
  osd::StorageServiceRequest request = ReadRequest();
  pbrpc::RPCHeader::ErrorResponse error;
  for (auto _ : state) {
    file->PrepareRequest(&request, target, &error);
    benchmark::DoNotOptimize(request);
  }
  if (error.has_error_type() || request.device_id() != 12) state.SkipWithError("not prepared");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareRequest)->ThreadRange(1, 8)->UseRealTime();

void BM_CopyUnderReadLock(benchmark::State& state) {
  Shared& shared = GetShared();
  osd::StorageServiceRequest request = ReadRequest();
  for (auto _ : state) {
    pthread_rwlock_rdlock(&shared.rwlock);
    request.mutable_access_capability()->CopyFrom(shared.capability);
    request.mutable_replica_set()->CopyFrom(shared.replica_set);
    pthread_rwlock_unlock(&shared.rwlock);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyUnderReadLock)->ThreadRange(1, 8)->UseRealTime();

// Prints the runs as usual, then the time of a preparation over the baseline's (real time,
// and CPU time, which a loaded machine disturbs less).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.run_name.function_name][run.threads] = {run.GetAdjustedRealTime(),
                                                          run.GetAdjustedCPUTime()};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& prepare = times_["BM_PrepareRequest"];
    const auto& baseline = times_["BM_CopyUnderReadLock"];
    for (const auto& [threads, time] : prepare) {
      const auto base = baseline.find(threads);
      if (base == baseline.end() || base->second.real <= 0 || base->second.cpu <= 0) continue;
      std::printf("PrepareRequest / copy under read lock, %lld threads: %.2fx real, %.2fx cpu\n",
                  static_cast<long long>(threads), time.real / base->second.real,
                  time.cpu / base->second.cpu);
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  std::map<std::string, std::map<int64_t, Times>> times_;
};

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
