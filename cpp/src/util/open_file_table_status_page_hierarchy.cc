// The volume, user and process levels of the open-file table, the operations charged to them
// and the names of the processes, resolved in the background from /proc.
#include <algorithm>
#include <climits>
#include <utility>

#include "base/feature_flag.h"
#include "base/host_info.h"
#include "base/process_util.h"
#include "metrics/counter_metric.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_metrics.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {

namespace {

// Read from each process's environment in this order: the first id set, with its name,
// prefixes the process's name.
const std::vector<std::string>& OpenFileTableJobVariables() {
  static const std::vector<std::string>* const variables = new std::vector<std::string>{
      "SLURM_JOB_ID", "SLURM_JOB_NAME", "PBS_JOBID", "PBS_JOBNAME", "KELVANE_JOB_ID",
      "KELVANE_JOB_NAME"};
  return *variables;
}

// `name` with the prefix of the first job id set in `env` (six values, as the variables).
std::string OpenFileTableJobPrefixed(const std::vector<std::string>& env,
                                     const std::string& name) {
  static constexpr const char* kSchedulers[] = {"/slurm:", "/pbs:", "/kelvane:"};
  for (size_t i = 0; i < 3; ++i) {
    if (!env[2 * i].empty()) {
      return kSchedulers[i] + env[2 * i] + ":" + env[2 * i + 1] + "/" + name;
    }
  }
  return name;
}

// The chain a thread established last: operations of one caller come in runs, and a repeat
// then takes no lock of the table.
struct OpenFileTableRememberedChain {
  uint64_t table_id = 0;  // 0: none
  uint64_t epoch = 0;     // the table's hierarchy epoch before the chain was looked up
  std::string volume;
  int32_t uid = 0;
  std::string explicit_user;
  int32_t pid = 0;
  int64_t touched_ms = 0;  // when the pid was last made recent in the name cache
  // The process counter of the thread's last call; the chain above is only vouched for
  // while `table_id` is set.
  std::shared_ptr<HierarchicalCounter> process;
};

OpenFileTableRememberedChain& ThreadRememberedChain() {
  thread_local OpenFileTableRememberedChain chain;
  return chain;
}

}  // namespace

void OpenFileTableStatusPage::TouchProcessName(int32_t pid) {
  if (!process_names_.TouchOrInsert(pid, std::to_string(pid))) {
    // Inserted, and perhaps another pid evicted: remembered chains no longer vouch for theirs.
    hierarchy_epoch_.fetch_add(1, std::memory_order_release);
  }
}

std::shared_ptr<HierarchicalCounter> OpenFileTableStatusPage::EstablishHierarchy(
    OperationContext* ctx, const std::string& volume, int64_t now_ms) {
  return EstablishThreadHierarchy(ctx, volume, now_ms);
}

const std::shared_ptr<HierarchicalCounter>& OpenFileTableStatusPage::EstablishThreadHierarchy(
    OperationContext* ctx, const std::string& volume, int64_t now_ms) {
  KCHECK(ctx != nullptr) << "Expected OperationContext";
  const int32_t uid = ctx->GetUid();
  const std::string explicit_user = ctx->GetExplicitUsername();
  const int32_t pid = ctx->GetPidOrMax();
  // Read before the maps: a counter dropped after this read raises the epoch after it left
  // its map, so a chain remembered with this value is never used once one of its counters
  // is gone.
  const uint64_t epoch = hierarchy_epoch_.load(std::memory_order_acquire);
  OpenFileTableRememberedChain& remembered = ThreadRememberedChain();
  if (remembered.table_id == table_id_ && remembered.epoch == epoch && remembered.pid == pid &&
      remembered.uid == uid && remembered.volume == volume &&
      remembered.explicit_user == explicit_user) {
    // The maps and the name cache would answer as they did: every counter of the chain is
    // still listed, each the parent of the next, and the pid is still cached.
    if (remembered.touched_ms != now_ms) {
      remembered.touched_ms = now_ms;
      TouchProcessName(pid);
    }
    return remembered.process;
  }

  std::shared_ptr<HierarchicalCounter> volume_counter;
  volumes_.CreateAndOrUpdateWithShared(
      volume,
      [](std::shared_ptr<HierarchicalCounter>* entry, bool) {
        (*entry)->SetParentIfNoOpenFiles(nullptr);
      },
      &volume_counter, HierarchicalCounter::kVolume, volume, 0, nullptr, now_ms);

  const std::string user_name = !explicit_user.empty() ? explicit_user
                                : uid < 0              ? std::string("unknown")
                                                       : std::string();
  std::shared_ptr<HierarchicalCounter> user;
  users_.CreateAndOrUpdateWithShared(
      UserKey(volume, uid, explicit_user),
      [&volume_counter](std::shared_ptr<HierarchicalCounter>* entry, bool) {
        (*entry)->SetParentIfNoOpenFiles(volume_counter);
      },
      &user, HierarchicalCounter::kUser, user_name, uid, volume_counter, now_ms);

  const char* context_process_name = ctx->GetProcessName();
  const std::string process_name = context_process_name != nullptr ? context_process_name
                                   : pid < 0                       ? std::string("unknownX")
                                                                   : std::string();
  std::shared_ptr<HierarchicalCounter> process;
  processes_.CreateAndOrUpdateWithShared(
      ProcessKey(volume, uid, explicit_user, pid),
      [&user](std::shared_ptr<HierarchicalCounter>* entry, bool) {
        (*entry)->SetParentIfNoOpenFiles(user);
      },
      &process, HierarchicalCounter::kProcess, process_name, pid, user, now_ms);

  // After the last stripe lock: the cache's lock never nests with one.
  TouchProcessName(pid);
  // A node with open files keeps its old parent: such a chain is not vouched for, so that the
  // next call links it again.
  remembered.table_id = 0;
  if (process->GetParent() == user && user->GetParent() == volume_counter) {
    remembered.table_id = table_id_;
    remembered.epoch = epoch;
    remembered.volume = volume;
    remembered.uid = uid;
    remembered.explicit_user = explicit_user;
    remembered.pid = pid;
    remembered.touched_ms = now_ms;
  }
  remembered.process = std::move(process);
  return remembered.process;
}

void OpenFileTableStatusPage::RegisterOperation(const std::string& volume,
                                                HierarchicalCounter::Kind kind) {
  OperationContext* ctx = GetCurrentOperationContext();
  if (ctx == nullptr) return;
  KCHECK(kind == HierarchicalCounter::kDeletes || kind == HierarchicalCounter::kStats ||
         kind == HierarchicalCounter::kReaddirs)
      << "Operation kind " << kind << " is not charged by a wrapper";
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  EstablishThreadHierarchy(ctx, volume, now_ms)->CountAt(kind, now_ms);
}

void OpenFileTableStatusPage::RegisterDelete(const std::string& volume) {
  RegisterOperation(volume, HierarchicalCounter::kDeletes);
}

void OpenFileTableStatusPage::RegisterStat(const std::string& volume) {
  RegisterOperation(volume, HierarchicalCounter::kStats);
}

void OpenFileTableStatusPage::RegisterReaddir(const std::string& volume) {
  RegisterOperation(volume, HierarchicalCounter::kReaddirs);
}

void OpenFileTableStatusPage::ResolveProcessNames() {
  const std::vector<std::string>& variables = OpenFileTableJobVariables();
  // A copy: /proc is read without the cache's lock, so operations never wait for it.
  for (int32_t pid : process_names_.GetKeys()) {
    std::string name = pid > 0 ? GetProcessNameByPid(pid) : std::string();
    if (name.empty()) {
      process_names_.Erase(pid);
      hierarchy_epoch_.fetch_add(1, std::memory_order_release);
      continue;
    }
    if (name.find("updatedb") != std::string::npos) GetAccessByUpdatedbMetric().Increment();
    if (GetOftJobIdAggregationFlag().IsEnabled()) {
      const std::vector<std::string> env = ReadProcessEnvironment(variables, pid);
      if (env.size() == variables.size()) name = OpenFileTableJobPrefixed(env, name);
    }
    std::string previous;
    if (!process_names_.Update(pid, name, &previous)) {
      // Dropped meanwhile and inserted again: another pid may have been evicted.
      hierarchy_epoch_.fetch_add(1, std::memory_order_release);
    }
  }
}

std::string OpenFileTableStatusPage::LookupProcessName(const ProcessKey& key) {
  std::string name;
  process_names_.Lookup(std::get<3>(key), &name);
  return name;
}

std::optional<std::string> OpenFileTableStatusPage::CachedProcessName(int32_t pid) {
  const std::vector<int32_t> pids = process_names_.GetKeys();
  if (std::find(pids.begin(), pids.end(), pid) == pids.end()) return std::nullopt;
  std::string name;
  process_names_.Lookup(pid, &name);
  return name;
}

std::vector<int32_t> OpenFileTableStatusPage::CachedPids() { return process_names_.GetKeys(); }

}  // namespace kelvane
