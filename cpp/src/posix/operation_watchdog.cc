#include "posix/operation_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/global_constant.h"
#include "base/process_util.h"
#include "base/string_util.h"
#include "base/time_units.h"
#include "metrics/striped_counter_array_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

GlobalConstant<int> kLongRunningOperationThresholdMs(
    "long-running-operation-threshold-ms", 60000,
    "Warn if filesystem operations take more than this threshold");
GlobalConstant<int> kHangingOperationThresholdS(
    "hanging-operation-threshold-s", 120,
    "Consider filesystem operations to hang if hanging for more than this threshold");

const std::array<const char*, kNumOperationKinds> kOperationNames = {
    "start", "stop", "statvfs", "getattr", "getxattr", "opendir", "readdir", "releasedir",
    "access", "create", "mkdir", "open", "truncate", "ftruncate", "write", "flush", "fsync",
    "fdatasync", "read", "unlink", "release", "readlink", "rmdir", "symlink", "rename", "link",
    "setxattr", "listxattr", "removexattr", "lock", "lookup", "setattr", "mknod", "catchup",
    "get_rebuild_state", "rebuild_object", "rebuild_stripes", "check_segment_consistency",
    "getacl", "setacl", "fallocate", "delete_file_data", "ioctl", "get_changed_objects",
    "get_object_size", "get_number_of_storage_files", "get_number_of_allocated_bytes",
    "convert_ec_encryption"};

namespace {

constexpr int64_t kHangCheckIntervalMs = 60000;
constexpr int kNonClientLongRunningThresholdMs = 0;
constexpr int kNonClientHangingThresholdS = 7200;

// Every adapter call raises both cells of its kind, from many threads at once (16 readers all
// count "read"): each thread updates its own stripe of a cell.
using OperationCounters = StripedCounterArrayMetric<kNumOperationKinds>;
using OperationGauges = StripedGaugeArrayMetric<kNumOperationKinds>;

struct WatchdogMetrics {
  CounterMetric slow_operations{"/client/filesystem_operations/slow_operations",
                                "Number of times a long running filesystem operation was detected"};
  GaugeMetric current_hanging_operations{
      "/client/filesystem_operations/current_hanging_operations",
      "Number of currently hanging filesystem operations"};
  LatencyHistogramMetric latency{"/client/filesystem_operations/latency",
                                 "Latency histogram of filesystem operations"};
};

// Never destroyed: operations of threads still running at exit keep counting.
WatchdogMetrics& GetWatchdogMetrics() {
  static WatchdogMetrics* const metrics = new WatchdogMetrics();
  return *metrics;
}

[[maybe_unused]] WatchdogMetrics& metrics_at_load = GetWatchdogMetrics();

// The two array metrics are shared by every watchdog of the process and appear with the first
// operation; their cells carry the names of the watchdog that made them.
OperationCounters& TotalMetric(const std::array<const char*, kNumOperationKinds>& names) {
  static OperationCounters* const metric = new OperationCounters(
      "/client/filesystem_operations/total", "Total number of filesystem operations", names);
  return *metric;
}

OperationGauges& InFlightMetric(const std::array<const char*, kNumOperationKinds>& names) {
  static OperationGauges* const metric =
      new OperationGauges("/client/filesystem_operations/in_flight",
                          "Current number of filesystem operations in flight", names);
  return *metric;
}

// Every thread's record. Never destroyed: threads drop their references at exit.
struct RecordList {
  Mutex mutex;
  std::vector<std::shared_ptr<WatchedOperation>> records;  // guarded by mutex
};

RecordList& Records() {
  static RecordList* const list = new RecordList();
  return *list;
}

// The calling thread's record, made and listed by its first operation.
WatchedOperation* ThreadRecord() {
  thread_local std::shared_ptr<WatchedOperation> record;
  if (record == nullptr) {
    record = std::make_shared<WatchedOperation>();
    RecordList& list = Records();
    MutexLock lock(&list.mutex);
    list.records.push_back(record);
  }
  return record.get();
}

int64_t NowMs() { return Clock::Get()->GetSteadyCoarseMillis(); }

}  // namespace

WatchedOperation::WatchedOperation() : thread_id_(static_cast<int>(syscall(SYS_gettid))) {}

void WatchedOperation::Start(OperationWatchdogInterface* watchdog, int kind, int64_t start_ms,
                             OperationContext* context) {
  MutexLock lock(&mutex_);
  if (operation_key_ != NO_OPERATION) {
    nested_.emplace_back(watchdog, kind);
    return;
  }
  watchdog_ = watchdog;
  operation_key_ = kind;
  start_time_ms_ = start_ms;
  context_ = context;
  hanging_ = false;
}

void WatchedOperation::Stop() {
  OperationWatchdogInterface* watchdog;
  int kind;
  int64_t elapsed_ms;
  bool was_hanging;
  int threshold_ms = 0;
  std::string description;
  {
    MutexLock lock(&mutex_);
    if (!nested_.empty()) {
      std::tie(watchdog, kind) = nested_.back();
      nested_.pop_back();
      lock.unlock();
      // A nested operation raised the in-flight cell of its own kind; nothing else of it is
      // tracked.
      watchdog->FinishOperation(kind);
      return;
    }
    KCHECK(operation_key_ != NO_OPERATION);
    watchdog = watchdog_;
    kind = operation_key_;
    elapsed_ms = NowMs() - start_time_ms_;
    was_hanging = hanging_;
    if (!was_hanging) threshold_ms = watchdog->GetLongRunningOperationThresholdMs();
    // The context belongs to the operation's thread: describe it before the record lets go.
    if (was_hanging || (threshold_ms > 0 && threshold_ms < elapsed_ms)) {
      description = GetDescription();
    }
    Reset();
  }
  WatchdogMetrics& metrics = GetWatchdogMetrics();
  metrics.latency.Add(elapsed_ms * kNanosPerMilli, 1);
  if (was_hanging) {
    KLOG_WARNING << "Previously hanging filesystem operation " << watchdog->GetOperationName(kind)
                 << description << "finished after " << FormatDurationMillis(elapsed_ms);
    metrics.current_hanging_operations.DecrementBy(1);
  } else if (threshold_ms > 0 && threshold_ms < elapsed_ms) {
    metrics.slow_operations.Increment();
    KLOG_WARNING << "Slow filesystem operation detected running for more than "
                 << threshold_ms / 1000 << "s! Operation " << watchdog->GetOperationName(kind)
                 << description << " took " << FormatDurationMillis(elapsed_ms);
  }
  watchdog->FinishOperation(kind);
}

void WatchedOperation::CheckForHanging(OperationWatchdogInterface* watchdog) {
  MutexLock lock(&mutex_);
  // A record busy with another adapter's operation is that adapter's check's business.
  if (operation_key_ == NO_OPERATION || watchdog_ != watchdog) return;
  const int threshold_s = watchdog_->GetHangingOperationThresholdS();
  const int64_t elapsed_ms = NowMs() - start_time_ms_;
  if (static_cast<int64_t>(threshold_s) * 1000 >= elapsed_ms) return;
  if (!hanging_) {
    hanging_ = true;
    GetWatchdogMetrics().current_hanging_operations.IncrementBy(1);
  }
  KLOG_WARNING << "Hanging filesystem operation detected running for more than " << threshold_s
               << "s! Operation " << watchdog_->GetOperationName(operation_key_) << " of thread "
               << thread_id_ << GetDescription() << " runs for " << FormatDurationMillis(elapsed_ms)
               << " now";
}

std::string WatchedOperation::GetDescription() {
  if (context_ == nullptr) return "";
  std::string text;
  if (context_->GetPid() > 0) text = " started by " + GetProcessCommand(context_->GetPid());
  if (!text.empty()) text += ' ';
  text += "(UID: " + std::to_string(static_cast<uint32_t>(context_->GetUid())) + ") ";
  return text;
}

void WatchedOperation::Reset() {
  watchdog_ = nullptr;
  operation_key_ = NO_OPERATION;
  start_time_ms_ = 0;
  context_ = nullptr;
  hanging_ = false;
  nested_.clear();
}

template <size_t N>
OperationWatchdog<N>::OperationWatchdog(int service_type) {
  static_assert(N == kNumOperationKinds, "the metrics have one cell per operation kind");
  for (size_t i = 0; i < N; ++i) operation_names_[i] = kOperationNames[i];
  if (service_type == dir::CLIENT || service_type == dir::NFS_PROXY ||
      service_type == dir::S3_PROXY) {
    long_running_threshold_ms_ = kLongRunningOperationThresholdMs.Get();
    hanging_threshold_s_ = kHangingOperationThresholdS.Get();
  } else {
    long_running_threshold_ms_ = kNonClientLongRunningThresholdMs;
    hanging_threshold_s_ = kNonClientHangingThresholdS;
  }
  hang_check_timer_ = std::make_shared<RegisteredTimer>(
      "OperationWatchdog::CheckForHangingOperations", [this] { CheckForHangingOperations(); });
  GetDefaultTimer()->Schedule(hang_check_timer_, kHangCheckIntervalMs);
}

template <size_t N>
OperationWatchdog<N>::~OperationWatchdog() {
  // Waits for a check in progress; later firings of the wheel's entries are void.
  hang_check_timer_->Cancel();
}

template <size_t N>
WatchedOperation* OperationWatchdog<N>::StartOperation(int kind) {
  WatchedOperation* record = ThreadRecord();
  record->Start(this, kind, NowMs(), GetCurrentOperationContext());
  TotalMetric(operation_names_).Increment(kind);
  InFlightMetric(operation_names_).Increment(kind);
  return record;
}

template <size_t N>
void OperationWatchdog<N>::FinishOperation(int kind) {
  InFlightMetric(operation_names_).IncrementBy(kind, -1);
}

template <size_t N>
const char* OperationWatchdog<N>::GetOperationName(int kind) {
  return operation_names_.at(static_cast<size_t>(kind));
}

template <size_t N>
void OperationWatchdog<N>::CheckForHangingOperations() {
  {
    RecordList& list = Records();
    MutexLock lock(&list.mutex);
    for (const std::shared_ptr<WatchedOperation>& record : list.records) {
      record->CheckForHanging(this);
    }
    // Only the list still holds the record of a thread that has ended.
    std::erase_if(list.records, [](const std::shared_ptr<WatchedOperation>& record) {
      return record.use_count() == 1;
    });
  }
  hang_check_timer_->Reschedule(kHangCheckIntervalMs);
}

template class OperationWatchdog<kNumOperationKinds>;

}  // namespace kelvane
