// The small-file work of a client run as the stand-ins counted it (createOrOpen, lookupEntry,
// update_file_size and getAttr on the metadata service, writes, reads and inconsistent reads on
// the storage devices, each with how often it came per file and the last file's requests of
// its kind, each storage request with the device it went to),
// and its replay through the generated clients: the "bare RPCs" a client's small-file run is
// compared with. Header-only; benchmarks only, one benchmark thread at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
#include "thread_cpu.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::bench {

// The storage procedures a replay sends; each file's calls of one of them go out together
// (a quorum read asks two replicas at once).
inline const std::set<uint32_t>& ReplayedStorageProcedures() {
  static const std::set<uint32_t> procedures = {standin::StorageCluster::kWriteProcId,
                                                standin::StorageCluster::kReadProcId,
                                                standin::StorageCluster::kInconsistentReadProcId};
  return procedures;
}

// What a client run sent per file, recorded for the bare replay.
struct SmallFileRecipe {
  pbrpc::CreateOrOpenRequest create;
  // Every lookup of the run, in arrival order: the names a replay looks up in turn. Not
  // empty when `lookups` is above 0 (both come from the metadata service's records).
  std::vector<pbrpc::LookupRequest> lookups_sent;
  pbrpc::UpdateFileSizeRequest update;
  pbrpc::GetAttrRequest getattr;
  int creates = 0;
  int lookups = 0;
  int updates = 0;
  int getattrs = 0;
  // By procedure, the last file's calls (as many as came per file, the last received): a
  // quorum read asks two replicas different things.
  std::map<uint32_t, std::vector<standin::StorageCluster::Request>> storage;
  // Per file, for the report.
  double metadata_calls = 0;
  double storage_calls = 0;
  // Per file, the calls of every procedure the replay does not send:
  // "metadata:<interface>.<procedure>" and "storage:<procedure>".
  std::map<std::string, double> other_calls;

  int storage_count(uint32_t proc_id) const {
    const auto calls = storage.find(proc_id);
    return calls == storage.end() ? 0 : static_cast<int>(calls->second.size());
  }
};

// The metadata service's calls of each procedure of its two interfaces.
inline std::map<std::pair<uint32_t, uint32_t>, size_t> MetadataCallsByProcedure(
    standin::MetadataService* metadata) {
  using standin::MetadataService;
  std::map<std::pair<uint32_t, uint32_t>, size_t> counts;
  for (uint32_t interface_id :
       {MetadataService::kInterfaceId, MetadataService::kHighLevelInterfaceId}) {
    for (uint32_t proc_id = 1; proc_id <= 40; ++proc_id) {
      const size_t calls = metadata->calls(proc_id, interface_id);
      if (calls > 0) counts[{interface_id, proc_id}] = calls;
    }
  }
  return counts;
}

// The metadata service's calls so far; the storage records start empty.
struct CallCounts {
  size_t total = 0;
  std::map<std::pair<uint32_t, uint32_t>, size_t> by_procedure;

  size_t calls(uint32_t interface_id, uint32_t proc_id) const {
    const auto found = by_procedure.find({interface_id, proc_id});
    return found == by_procedure.end() ? 0 : found->second;
  }
};

inline CallCounts StartCounting(standin::MetadataService* metadata,
                                standin::StorageCluster& storage) {
  storage.ClearRequests();
  return CallCounts{metadata->total_calls(), MetadataCallsByProcedure(metadata)};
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
  const CallCounts after{metadata->total_calls(), MetadataCallsByProcedure(metadata)};
  const auto since = [&](uint32_t interface_id, uint32_t proc_id) {
    return after.calls(interface_id, proc_id) - before.calls(interface_id, proc_id);
  };
  constexpr uint32_t kLow = MetadataService::kInterfaceId;
  constexpr uint32_t kHigh = MetadataService::kHighLevelInterfaceId;
  SmallFileRecipe made;
  made.creates = PerItem(since(kLow, MetadataService::kCreateOrOpenProcId), items);
  made.lookups = PerItem(since(kLow, MetadataService::kLookupEntryProcId), items);
  made.getattrs = PerItem(since(kLow, MetadataService::kGetAttrProcId), items);
  made.updates = PerItem(since(kHigh, MetadataService::kUpdateFileSizeProcId), items);
  if (made.creates > 0) {
    made.create = metadata->last_request<pbrpc::CreateOrOpenRequest>(
        MetadataService::kCreateOrOpenProcId);
  }
  if (made.lookups > 0) {
    const std::vector<standin::ReceivedRequest> received =
        metadata->requests(MetadataService::kLookupEntryProcId);
    const size_t sent = since(kLow, MetadataService::kLookupEntryProcId);
    for (size_t i = received.size() - std::min(sent, received.size()); i < received.size(); ++i) {
      made.lookups_sent.emplace_back().ParsePartialFromString(received[i].message);
    }
  }
  if (made.getattrs > 0) {
    made.getattr = metadata->last_request<pbrpc::GetAttrRequest>(MetadataService::kGetAttrProcId);
  }
  if (made.updates > 0) {
    made.update = metadata->last_request<pbrpc::UpdateFileSizeRequest>(
        MetadataService::kUpdateFileSizeProcId, kHigh);
  }
  made.metadata_calls =
      static_cast<double>(after.total - before.total) / static_cast<double>(items);
  made.storage_calls =
      static_cast<double>(storage_requests.size()) / static_cast<double>(items);

  const std::set<std::pair<uint32_t, uint32_t>> replayed = {
      {kLow, MetadataService::kCreateOrOpenProcId},
      {kLow, MetadataService::kLookupEntryProcId},
      {kLow, MetadataService::kGetAttrProcId},
      {kHigh, MetadataService::kUpdateFileSizeProcId}};
  for (const auto& [key, calls] : after.by_procedure) {
    const size_t earlier = before.calls(key.first, key.second);
    if (replayed.contains(key) || calls == earlier) continue;
    made.other_calls["metadata:" + std::to_string(key.first) + "." + std::to_string(key.second)] =
        static_cast<double>(calls - earlier) / static_cast<double>(items);
  }
  std::map<uint32_t, size_t> storage_by_procedure;
  for (const auto& request : storage_requests) ++storage_by_procedure[request.proc_id];
  for (const auto& [proc_id, calls] : storage_by_procedure) {
    if (ReplayedStorageProcedures().contains(proc_id)) {
      std::vector<StorageCluster::Request>& of_last_file = made.storage[proc_id];
      const size_t per_file = static_cast<size_t>(PerItem(calls, items));
      for (auto request = storage_requests.rbegin();
           request != storage_requests.rend() && of_last_file.size() < per_file; ++request) {
        if (request->proc_id == proc_id) of_last_file.push_back(*request);
      }
      std::reverse(of_last_file.begin(), of_last_file.end());
    } else {
      made.other_calls["storage:" + std::to_string(proc_id)] =
          static_cast<double>(calls) / static_cast<double>(items);
    }
  }
  return made;
}

// The recipe's per-file counts as the run's counters.
inline void ReportRecipe(benchmark::State& state, const SmallFileRecipe& recipe) {
  using standin::StorageCluster;
  state.counters["metadata_calls"] = recipe.metadata_calls;
  state.counters["create_or_open"] = recipe.creates;
  state.counters["lookup"] = recipe.lookups;
  state.counters["get_attr"] = recipe.getattrs;
  state.counters["update_file_size"] = recipe.updates;
  state.counters["storage_calls"] = recipe.storage_calls;
  state.counters["storage_writes"] = recipe.storage_count(StorageCluster::kWriteProcId);
  state.counters["storage_reads"] = recipe.storage_count(StorageCluster::kReadProcId);
  state.counters["storage_quorum_reads"] =
      recipe.storage_count(StorageCluster::kInconsistentReadProcId);
  for (const auto& [name, calls] : recipe.other_calls) state.counters[name] = calls;
}

// The calling thread's CPU time and context switches while counting (from construction, less
// the spans between Pause and Resume) up to Report, which
// sets them per iteration as "caller_cpu_us" (of it "caller_sys_us" in the kernel),
// "caller_waits" (voluntary switches: the thread slept), "caller_preemptions" and
// "caller_faults" (minor page faults): what a file costs the
// thread that waits for it. Beside them "lib_switches" and "standin_switches": the context
// switches of the client library's threads (named "K-...") and of the stand-in's, the
// hand-offs a file costs besides the caller's own (threads that ended are not counted).
// A pause reads every thread's counters: for spans of many files, not around each.
class CallerUsage {
 public:
  CallerUsage() { Resume(); }
  void Pause() {
    const Snapshot now = Take(/*caller_first=*/true);
    for (size_t i = 0; i < kFields; ++i) counted_[i] += now.values[i] - start_.values[i];
    counting_ = false;
  }
  void Resume() {
    start_ = Take(/*caller_first=*/false);
    counting_ = true;
  }
  void Report(benchmark::State& state) const {
    std::array<double, kFields> total = counted_;
    if (counting_) {
      const Snapshot now = Take(/*caller_first=*/true);
      for (size_t i = 0; i < kFields; ++i) total[i] += now.values[i] - start_.values[i];
    }
    const auto per_file = [](double value) {
      return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
    };
    state.counters["caller_cpu_us"] = per_file(total[kCpuUs]);
    state.counters["caller_sys_us"] = per_file(total[kSysUs]);
    state.counters["caller_waits"] = per_file(total[kWaits]);
    state.counters["caller_preemptions"] = per_file(total[kPreemptions]);
    state.counters["caller_faults"] = per_file(total[kFaults]);
    state.counters["lib_switches"] = per_file(total[kLibrarySwitches]);
    state.counters["standin_switches"] = per_file(total[kStandinSwitches]);
  }

 private:
  enum Field : size_t {
    kCpuUs,
    kSysUs,
    kWaits,
    kPreemptions,
    kFaults,
    kLibrarySwitches,
    kStandinSwitches,
    kFields
  };
  struct Snapshot {
    std::array<double, kFields> values{};
  };

  // The caller's own usage is read on the counted side of the reading of every thread's
  // (`caller_first` at the end of a counted span), which then counts for nothing.
  static Snapshot Take(bool caller_first) {
    Snapshot snapshot;
    const auto take_caller = [&snapshot] {
      const ThreadUsage usage = ThreadUsage::Now();
      snapshot.values[kCpuUs] = usage.cpu_us;
      snapshot.values[kSysUs] = usage.sys_us;
      snapshot.values[kWaits] = usage.waits;
      snapshot.values[kPreemptions] = usage.preemptions;
      snapshot.values[kFaults] = usage.faults;
    };
    if (caller_first) take_caller();
    snapshot.values[kLibrarySwitches] =
        static_cast<double>(ThreadEventsOf("K-", true).switches);
    snapshot.values[kStandinSwitches] =
        static_cast<double>(ThreadEventsOf("standin-", true).switches);
    if (!caller_first) take_caller();
    return snapshot;
  }

  std::array<double, kFields> counted_{};
  Snapshot start_;
  bool counting_ = false;
};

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

// Waits for a call; false when it failed.
inline bool Succeeded(RpcControl* control) {
  try {
    control->Wait();
  } catch (const KelvaneException&) {
    return false;
  }
  return true;
}

// One call, waited for; false when it failed.
template <typename Service, typename Request, typename Response>
bool CallOnce(Service* service, void (Service::*method)(RpcControl*, const Request*, Response*),
              const Request& request) {
  Response response;
  RpcControl control;
  (service->*method)(&control, &request, &response);
  return Succeeded(&control);
}

// Replays `recipe` file by file against the volume `volume_uuid`, as the client sent it: each
// create (a createOrOpen with O_CREAT) under a new name; the lookups of the recorded run in
// turn, a recorded open by id then opening the file the lookup found. The storage calls and
// the size update go to the file the create or open answered for, with the capability its
// answer carries. The storage calls of one procedure are the recorded last file's, each to
// the device it went to; they go out together and are then waited for. The recorded writes'
// data is sent from where it lies, unchanged; `recipe` must outlive the replay.
class SmallFileReplay {
 public:
  SmallFileReplay(SmallFileRecipe& recipe, RpcChannelFactory* channels,
                  const std::string& volume_uuid)
      : recipe_(recipe),
        metadata_(channels->CreateRpcChannel({"volume:" + volume_uuid})),
        high_level_(channels->CreateRpcChannel({"volume:" + volume_uuid})),
        creates_files_((recipe.create.flags() & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) != 0),
        opens_found_file_(!creates_files_ && recipe.create.has_open_file_id() &&
                          recipe.lookups == 1),
        create_(recipe.create),
        update_(recipe.update) {
    for (auto& [proc_id, of_last_file] : recipe.storage) {
      std::vector<Call>& calls = calls_[proc_id];
      for (standin::StorageCluster::Request& recorded : of_last_file) {
        Call& call = calls.emplace_back();
        call.request = recorded.request;
        call.client = std::make_unique<osd::StorageService>(channels->CreateRpcChannel(
            {"storage_device:" + std::to_string(recorded.device_id)}));
        if (!recorded.data.empty()) {
          call.data.push_back(BufferView::ForceWrap(recorded.data.data(),
                                                    static_cast<int64_t>(recorded.data.size())));
        }
      }
    }
  }

  // One file's calls; the number of calls that failed.
  int64_t ReplayFile() {
    using standin::StorageCluster;
    int64_t failures = 0;
    for (int i = 0; i < recipe_.lookups; ++i) {
      const pbrpc::LookupRequest& lookup =
          recipe_.lookups_sent[next_lookup_++ % recipe_.lookups_sent.size()];
      pbrpc::LookupResponse found;
      RpcControl control;
      metadata_.lookupEntry(&control, &lookup, &found);
      if (!Succeeded(&control) || !found.stat().has_file_id()) {
        ++failures;
      } else if (opens_found_file_) {
        create_.set_open_file_id(found.stat().file_id());
      }
    }
    for (int i = 0; i < recipe_.creates; ++i) {
      if (creates_files_) create_.set_file_name("bare-" + std::to_string(next_file_++));
      pbrpc::openResponse opened;
      RpcControl control;
      metadata_.createOrOpen(&control, &create_, &opened);
      if (!Succeeded(&control) || !AddressFile(opened)) ++failures;
    }
    for (auto& [proc_id, calls] : calls_) {
      std::vector<osd::StorageServiceResponse> responses(calls.size());
      std::vector<RpcControl> controls(calls.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        Call& call = calls[i];
        const osd::StorageServiceRequest* request = &call.request;
        switch (proc_id) {
          case StorageCluster::kWriteProcId:
            call.client->write(&controls[i], request, &responses[i], call.data);
            break;
          case StorageCluster::kReadProcId:
            call.client->read(&controls[i], request, &responses[i],
                              request->read_request().bytes_to_read());
            break;
          default:
            call.client->inconsistentRead(&controls[i], request, &responses[i],
                                          request->inconsistent_read_request().bytes_to_read());
            break;
        }
      }
      for (RpcControl& control : controls) {
        if (!Succeeded(&control)) ++failures;
      }
    }
    for (int i = 0; i < recipe_.updates; ++i) {
      if (!CallOnce(&high_level_, &pbrpc::MRCService::update_file_size, update_)) {
        ++failures;
      }
    }
    for (int i = 0; i < recipe_.getattrs; ++i) {
      if (!CallOnce(&metadata_, &pbrpc::PosixFileService::getAttr, recipe_.getattr)) ++failures;
    }
    return failures;
  }

 private:
  // A recorded storage call and the device it goes to.
  struct Call {
    std::unique_ptr<osd::StorageService> client;
    osd::StorageServiceRequest request;  // the recorded one, readdressed to each file replayed
    std::vector<BufferView> data;
  };

  // Points the storage calls and the size update of the recorded file at the file `opened`
  // answers for, as the client sends them: a new file's data goes into new objects, not over
  // the recorded file's, and each file read is read from its own objects. False when the
  // answer carries no capability or a recorded call names another file.
  bool AddressFile(const pbrpc::openResponse& opened) {
    if (!opened.file_storage_descriptor().has_access_capability()) return false;
    const pbrpc::FileAccessCapability& capability =
        opened.file_storage_descriptor().access_capability();
    for (auto& [proc_id, calls] : calls_) {
      for (Call& call : calls) {
        osd::StorageServiceRequest& request = call.request;
        // The stripe's name is the file's global id and a suffix naming the stripe.
        const std::string& old_id = request.access_capability().global_file_id();
        if (old_id.empty() || !request.storage_file_id().starts_with(old_id)) return false;
        request.set_storage_file_id(capability.global_file_id() +
                                    request.storage_file_id().substr(old_id.size()));
        *request.mutable_access_capability() = capability;
      }
    }
    if (recipe_.updates > 0) *update_.mutable_access_capability() = capability;
    return true;
  }

  SmallFileRecipe& recipe_;
  pbrpc::PosixFileService metadata_;
  pbrpc::MRCService high_level_;
  std::map<uint32_t, std::vector<Call>> calls_;  // by procedure
  const bool creates_files_;
  // Each open by id opens what the lookup before it found.
  const bool opens_found_file_;
  pbrpc::CreateOrOpenRequest create_;
  pbrpc::UpdateFileSizeRequest update_;
  size_t next_lookup_ = 0;
  // Names stay new across the replays of one process.
  static inline int64_t next_file_ = 0;
};

// Replays `recipe` once per iteration (see SmallFileReplay); an item is a file. Skips the run
// with an error when a call failed.
inline void ReplaySmallFiles(benchmark::State& state, SmallFileRecipe& recipe,
                             RpcChannelFactory* channels, const std::string& volume_uuid) {
  SmallFileReplay replay(recipe, channels, volume_uuid);
  int64_t failures = 0;
  const CallerUsage caller;
  for (auto _ : state) failures += replay.ReplayFile();
  caller.Report(state);
  if (failures != 0) state.SkipWithError("a bare call failed");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace kelvane::bench
