#include "posix/operation_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/operation_readings.h"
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
// operation; their cells carry the names of the watchdog that made them. Never destroyed.
struct OperationMetrics {
  explicit OperationMetrics(const std::array<const char*, kNumOperationKinds>& names)
      : total("/client/filesystem_operations/total", "Total number of filesystem operations",
              names),
        in_flight("/client/filesystem_operations/in_flight",
                  "Current number of filesystem operations in flight", names) {}
  OperationCounters total;
  OperationGauges in_flight;
};

// Made once, out of line, so that the operations' fast path keeps a small frame.
[[gnu::noinline]] OperationMetrics* MakeOperationMetrics(
    const std::array<const char*, kNumOperationKinds>& names) {
  return new OperationMetrics(names);
}

OperationMetrics& GetOperationMetrics(const std::array<const char*, kNumOperationKinds>& names) {
  static OperationMetrics* const metrics = MakeOperationMetrics(names);
  return *metrics;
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

// The calling thread's record; the reference that ends with the thread lives beside it.
constinit thread_local WatchedOperation* thread_record = nullptr;

// The thread's reference to its record; the list keeps the record until a check sees this
// one gone.
struct ThreadRecordOwner {
  std::shared_ptr<WatchedOperation> record;
  ~ThreadRecordOwner() { thread_record = nullptr; }
};

// Makes and lists the calling thread's record (its first operation).
[[gnu::noinline]] WatchedOperation* MakeThreadRecord() {
  thread_local ThreadRecordOwner owner;
  owner.record = std::make_shared<WatchedOperation>();
  RecordList& list = Records();
  {
    MutexLock lock(&list.mutex);
    list.records.push_back(owner.record);
  }
  thread_record = owner.record.get();
  return thread_record;
}

WatchedOperation* ThreadRecord() {
  WatchedOperation* const record = thread_record;
  return record != nullptr ? record : MakeThreadRecord();
}

int64_t NowMs() { return Clock::Get()->GetSteadyCoarseMillis(); }

}  // namespace

WatchedOperation::WatchedOperation() : thread_id_(static_cast<int>(syscall(SYS_gettid))) {}

uint64_t WatchedOperation::Publish(const Published& facts) {
  // A sequence lock with one writer, this thread: odd while the fields change.
  const uint64_t before = sequence_.load(std::memory_order_relaxed);
  sequence_.store(before + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  watchdog_.store(facts.watchdog, std::memory_order_relaxed);
  operation_key_.store(facts.kind, std::memory_order_relaxed);
  start_time_ms_.store(facts.start_time_ms, std::memory_order_relaxed);
  has_context_.store(facts.has_context, std::memory_order_relaxed);
  context_pid_.store(facts.pid, std::memory_order_relaxed);
  context_uid_.store(facts.uid, std::memory_order_relaxed);
  sequence_.store(before + 2, std::memory_order_release);
  return before + 2;
}

bool WatchedOperation::ReadPublished(Published* facts) const {
  const uint64_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  facts->watchdog = watchdog_.load(std::memory_order_relaxed);
  facts->kind = operation_key_.load(std::memory_order_relaxed);
  facts->start_time_ms = start_time_ms_.load(std::memory_order_relaxed);
  facts->has_context = has_context_.load(std::memory_order_relaxed);
  facts->pid = context_pid_.load(std::memory_order_relaxed);
  facts->uid = context_uid_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  facts->sequence = before;
  return sequence_.load(std::memory_order_relaxed) == before;
}

WatchedOperation::Published WatchedOperation::OwnFacts() const {
  Published facts;
  facts.has_context = has_context_.load(std::memory_order_relaxed);
  facts.pid = context_pid_.load(std::memory_order_relaxed);
  facts.uid = context_uid_.load(std::memory_order_relaxed);
  return facts;
}

bool WatchedOperation::Start(OperationWatchdogInterface* watchdog, int kind, int64_t start_ms,
                             OperationContext* context) {
  if (operation_key_.load(std::memory_order_relaxed) != NO_OPERATION) {
    nested_.emplace_back(watchdog, kind);
    return false;
  }
  Published facts;
  facts.watchdog = watchdog;
  facts.kind = kind;
  facts.start_time_ms = start_ms;
  if (context != nullptr) {
    // Copied, so that a check on another thread never touches the context, which ends with
    // the operation.
    facts.has_context = true;
    facts.pid = context->GetPid();
    facts.uid = context->GetUid();
  }
  const uint64_t sequence = Publish(facts);
  hanging_word_.store(sequence << 1, std::memory_order_release);
  return true;
}

void WatchedOperation::Stop(int64_t end_ns) {
  if (!nested_.empty()) {
    const auto [watchdog, kind] = nested_.back();
    nested_.pop_back();
    // A nested operation raised the in-flight cell of its own kind; nothing else of it is
    // tracked.
    watchdog->FinishOperation(kind);
    return;
  }
  KCHECK(operation_key_ != NO_OPERATION);
  const int kind = operation_key_.load(std::memory_order_relaxed);
  OperationWatchdogInterface* const watchdog = watchdog_.load(std::memory_order_relaxed);
  const int64_t start_time_ms = start_time_ms_.load(std::memory_order_relaxed);
  // From here on no check can mark the operation; one that did is seen now.
  const bool was_hanging =
      (hanging_word_.exchange(kIdleWord, std::memory_order_acq_rel) & 1) != 0;
  // Idle needs only the kind: a check that reads it stops there, and one that still reads the
  // busy facts finds the hanging word cleared and marks nothing. The other fields stay as the
  // reports below read them; the next Start rewrites them all under a new sequence number.
  operation_key_.store(NO_OPERATION, std::memory_order_release);
  const int64_t end_ms = end_ns > 0 ? end_ns / kNanosPerMilli : NowMs();
  const int64_t elapsed_ms = end_ms - start_time_ms;
  const int threshold_ms = was_hanging ? 0 : watchdog->GetLongRunningOperationThresholdMs();
  WatchdogMetrics& metrics = GetWatchdogMetrics();
  metrics.latency.Add(elapsed_ms * kNanosPerMilli, 1);
  if (was_hanging) {
    KLOG_WARNING << "Previously hanging filesystem operation " << watchdog->GetOperationName(kind)
                 << Describe(OwnFacts()) << "finished after " << FormatDurationMillis(elapsed_ms);
    metrics.current_hanging_operations.DecrementBy(1);
  } else if (threshold_ms > 0 && threshold_ms < elapsed_ms) {
    metrics.slow_operations.Increment();
    KLOG_WARNING << "Slow filesystem operation detected running for more than "
                 << threshold_ms / 1000 << "s! Operation " << watchdog->GetOperationName(kind)
                 << Describe(OwnFacts()) << " took " << FormatDurationMillis(elapsed_ms);
  }
  watchdog->FinishOperation(kind);
}

void WatchedOperation::CheckForHanging(OperationWatchdogInterface* watchdog) {
  Published facts;
  // A record busy with another adapter's operation is that adapter's check's business.
  if (!ReadPublished(&facts) || facts.kind == NO_OPERATION || facts.watchdog != watchdog) return;
  const int threshold_s = watchdog->GetHangingOperationThresholdS();
  const int64_t elapsed_ms = NowMs() - facts.start_time_ms;
  if (static_cast<int64_t>(threshold_s) * 1000 >= elapsed_ms) return;
  const uint64_t unmarked = facts.sequence << 1;
  uint64_t word = hanging_word_.load(std::memory_order_acquire);
  if (word == unmarked) {
    // Counted before it is marked: a Stop that clears the mark lowers the count again.
    GetWatchdogMetrics().current_hanging_operations.IncrementBy(1);
    if (!hanging_word_.compare_exchange_strong(word, unmarked | 1, std::memory_order_acq_rel)) {
      // Ended, or marked by another check, meanwhile.
      GetWatchdogMetrics().current_hanging_operations.DecrementBy(1);
    }
  }
  if (word != unmarked && word != (unmarked | 1)) return;
  KLOG_WARNING << "Hanging filesystem operation detected running for more than " << threshold_s
               << "s! Operation " << watchdog->GetOperationName(facts.kind) << " of thread "
               << thread_id_ << Describe(facts) << " runs for "
               << FormatDurationMillis(elapsed_ms) << " now";
}

std::string WatchedOperation::Describe(const Published& facts) {
  if (!facts.has_context) return "";
  std::string text;
  if (facts.pid > 0) text = " started by " + GetProcessCommand(facts.pid);
  if (!text.empty()) text += ' ';
  text += "(UID: " + std::to_string(static_cast<uint32_t>(facts.uid)) + ") ";
  return text;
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
WatchedOperation* OperationWatchdog<N>::StartOperation(int kind, bool offer_start) {
  WatchedOperation* record = ThreadRecord();
  const Clock* const clock = Clock::Get();
  // An outer operation that offers its start takes it from the precise clock: the I/O's
  // latency timer takes that reading and the operation ends at the timer's end, so a read
  // reads the clock twice in all, not a coarse and a precise reading at either end.
  const bool offers = offer_start && record->idle();
  const int64_t now_ns = offers ? clock->SteadyNow() : clock->SteadyCoarseNow();
  if (record->Start(this, kind, now_ns / kNanosPerMilli, GetCurrentOperationContext())) {
    if (offers) {
      operation_readings.offered_end_ns = 0;
      operation_readings.offered_start_ns = now_ns;
    }
  } else {
    operation_readings.offered_start_ns = 0;
  }
  OperationMetrics& metrics = GetOperationMetrics(operation_names_);
  metrics.total.Increment(kind);
  metrics.in_flight.Increment(kind);
  return record;
}

template <size_t N>
void OperationWatchdog<N>::FinishOperation(int kind) {
  GetOperationMetrics(operation_names_).in_flight.IncrementBy(kind, -1);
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
