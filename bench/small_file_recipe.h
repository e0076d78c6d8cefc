// The small-file work of a client run as the stand-ins counted it (createOrOpen, the storage
// write, update_file_size and getAttr, each with how often it came per file and the last
// request of its kind), and its replay through the generated clients: the "bare RPCs" a
// client's small-file run is compared with. Header-only; benchmarks only, one benchmark
// thread at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "net/buffer_view.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::bench {

// What a client run sent per file, recorded for the bare replay.
struct SmallFileRecipe {
  pbrpc::CreateOrOpenRequest create;
  std::optional<standin::StorageCluster::Request> write;
  pbrpc::UpdateFileSizeRequest update;
  pbrpc::GetAttrRequest getattr;
  int creates = 0;
  int writes = 0;
  int updates = 0;
  int getattrs = 0;
  // Per file, for the report.
  double metadata_calls = 0;
  double storage_calls = 0;
};

// The metadata service's calls so far; the storage records start empty.
struct CallCounts {
  size_t creates = 0;
  size_t getattrs = 0;
  size_t updates = 0;
  size_t total = 0;
};

inline CallCounts StartCounting(standin::MetadataService* metadata,
                                standin::StorageCluster& storage) {
  using standin::MetadataService;
  storage.ClearRequests();
  return CallCounts{metadata->calls(MetadataService::kCreateOrOpenProcId),
                    metadata->calls(MetadataService::kGetAttrProcId),
                    metadata->calls(MetadataService::kUpdateFileSizeProcId,
                                    MetadataService::kHighLevelInterfaceId),
                    metadata->total_calls()};
}

inline int PerItem(size_t calls, int64_t items) {
  return static_cast<int>(std::lround(static_cast<double>(calls) / static_cast<double>(items)));
}

// The calls since `before` over `items` files, with the last request of each kind; clears the
// storage records.
inline SmallFileRecipe TakeRecipe(standin::MetadataService* metadata,
                                  standin::StorageCluster& storage, const CallCounts& before,
                                  int64_t items) {
  using standin::MetadataService;
  using standin::StorageCluster;
  const std::vector<StorageCluster::Request> storage_requests = storage.requests();
  storage.ClearRequests();
  SmallFileRecipe made;
  made.creates = PerItem(metadata->calls(MetadataService::kCreateOrOpenProcId) - before.creates,
                         items);
  made.getattrs = PerItem(metadata->calls(MetadataService::kGetAttrProcId) - before.getattrs,
                          items);
  made.updates = PerItem(metadata->calls(MetadataService::kUpdateFileSizeProcId,
                                         MetadataService::kHighLevelInterfaceId) -
                             before.updates,
                         items);
  size_t storage_writes = 0;
  for (const auto& request : storage_requests) {
    if (request.proc_id != StorageCluster::kWriteProcId) continue;
    ++storage_writes;
    made.write = request;
  }
  made.writes = PerItem(storage_writes, items);
  made.create = metadata->last_request<pbrpc::CreateOrOpenRequest>(
      MetadataService::kCreateOrOpenProcId);
  made.getattr = metadata->last_request<pbrpc::GetAttrRequest>(MetadataService::kGetAttrProcId);
  made.update = metadata->last_request<pbrpc::UpdateFileSizeRequest>(
      MetadataService::kUpdateFileSizeProcId, MetadataService::kHighLevelInterfaceId);
  made.metadata_calls = static_cast<double>(metadata->total_calls() - before.total) /
                        static_cast<double>(items);
  made.storage_calls =
      static_cast<double>(storage_requests.size()) / static_cast<double>(items);
  return made;
}

// The recipe's per-file counts as the run's counters.
inline void ReportRecipe(benchmark::State& state, const SmallFileRecipe& recipe) {
  state.counters["metadata_calls"] = recipe.metadata_calls;
  state.counters["create_or_open"] = recipe.creates;
  state.counters["get_attr"] = recipe.getattrs;
  state.counters["update_file_size"] = recipe.updates;
  state.counters["storage_calls"] = recipe.storage_calls;
  state.counters["storage_writes"] = recipe.writes;
}

// A started registry-resolving channel factory for the bare calls, which are never retried.
inline std::unique_ptr<RpcChannelFactory> MakeBareChannels(const std::string& registry_address) {
  RPCOptions rpc_options;
  rpc_options.retry_mode = kRetryNever;
  rpc_options.request_timeout_s = 60;
  std::unique_ptr<RpcChannelFactory> channels(CreateRpcChannelFactory(
      "bench_bare", {registry_address},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, rpc_options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channels->Start();
  return channels;
}

// One call, waited for; false when it failed.
template <typename Service, typename Request, typename Response>
bool CallOnce(Service* service, void (Service::*method)(RpcControl*, const Request*, Response*),
              const Request& request) {
  Response response;
  RpcControl control;
  (service->*method)(&control, &request, &response);
  try {
    control.Wait();
  } catch (const KelvaneException&) {
    return false;
  }
  return true;
}

// Replays `recipe` once per iteration against the volume `volume_uuid`, each create under a
// new name; an item is a file. Skips the run with an error when a call failed or the recipe
// counts writes but holds none. The recorded write's data is sent from where it lies, unchanged.
inline void ReplaySmallFiles(benchmark::State& state, SmallFileRecipe& recipe,
                             RpcChannelFactory* channels, const std::string& volume_uuid) {
  if (recipe.writes > 0 && !recipe.write.has_value()) {
    state.SkipWithError("no storage write was recorded");
    return;
  }
  pbrpc::PosixFileService metadata(channels->CreateRpcChannel({"volume:" + volume_uuid}));
  pbrpc::MRCService high_level(channels->CreateRpcChannel({"volume:" + volume_uuid}));
  std::unique_ptr<osd::StorageService> storage;
  std::vector<BufferView> data;
  if (recipe.write.has_value()) {
    storage = std::make_unique<osd::StorageService>(channels->CreateRpcChannel(
        {"storage_device:" + std::to_string(recipe.write->device_id)}));
    data.push_back(BufferView::ForceWrap(recipe.write->data.data(),
                                         static_cast<int64_t>(recipe.write->data.size())));
  }
  // Names stay new across the runs of one process.
  static int64_t next_file = 0;
  pbrpc::CreateOrOpenRequest create = recipe.create;
  int64_t failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < recipe.creates; ++i) {
      create.set_file_name("bare-" + std::to_string(next_file++));
      if (!CallOnce(&metadata, &pbrpc::PosixFileService::createOrOpen, create)) ++failures;
    }
    for (int i = 0; i < recipe.writes; ++i) {
      osd::StorageServiceResponse response;
      RpcControl control;
      storage->write(&control, &recipe.write->request, &response, data);
      try {
        control.Wait();
      } catch (const KelvaneException&) {
        ++failures;
      }
    }
    for (int i = 0; i < recipe.updates; ++i) {
      if (!CallOnce(&high_level, &pbrpc::MRCService::update_file_size, recipe.update)) {
        ++failures;
      }
    }
    for (int i = 0; i < recipe.getattrs; ++i) {
      if (!CallOnce(&metadata, &pbrpc::PosixFileService::getAttr, recipe.getattr)) ++failures;
    }
  }
  if (failures != 0) state.SkipWithError("a bare call failed");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace kelvane::bench
