// The operation watchdog of the POSIX adapters: every adapter operation is bracketed by
// `OperationWatchdog::StartOperation` and `WatchedOperation::Stop`. The watchdog counts
// operations per kind, keeps the number in flight per kind, records each latency, reports
// operations slower than "long-running-operation-threshold-ms", and from a timer reports
// operations running longer than "hanging-operation-threshold-s" with thread, process and
// user. Reports are warnings only; nothing is cancelled.
//
// Each adapter owns one `OperationWatchdog`; each thread has one `WatchedOperation` record,
// created by its first operation, held thread-locally and in one process-wide list. A
// watchdog's hang check visits the records busy with an operation of that watchdog, so a
// thread stays watched whichever adapter it used first; the check drops the records of
// threads that have ended. The check holds the record list's mutex; the fast path (Start and
// Stop on the calling thread's own record) takes no lock at all.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/operation_readings.h"
#include "time/clock.h"

namespace kelvane {

class OperationContext;
class RegisteredTimer;
template <typename T>
class GlobalConstant;

// "long-running-operation-threshold-ms" (60000) and "hanging-operation-threshold-s" (120),
// read by each watchdog once, when it is built.
extern GlobalConstant<int> kLongRunningOperationThresholdMs;
extern GlobalConstant<int> kHangingOperationThresholdS;

// The 48 operation kinds shared by both adapters; metrics and reports name them.
enum OperationKind : int {
  kOpStart = 0,
  kOpStop = 1,
  kOpStatvfs = 2,
  kOpGetattr = 3,
  kOpGetxattr = 4,
  kOpOpendir = 5,
  kOpReaddir = 6,
  kOpReleasedir = 7,
  kOpAccess = 8,
  kOpCreate = 9,
  kOpMkdir = 10,
  kOpOpen = 11,
  kOpTruncate = 12,
  kOpFtruncate = 13,
  kOpWrite = 14,
  kOpFlush = 15,
  kOpFsync = 16,
  kOpFdatasync = 17,
  kOpRead = 18,
  kOpUnlink = 19,
  kOpRelease = 20,
  kOpReadlink = 21,
  kOpRmdir = 22,
  kOpSymlink = 23,
  kOpRename = 24,
  kOpLink = 25,
  kOpSetxattr = 26,
  kOpListxattr = 27,
  kOpRemovexattr = 28,
  kOpLock = 29,
  kOpLookup = 30,
  kOpSetattr = 31,
  kOpMknod = 32,
  kOpCatchup = 33,
  kOpGetRebuildState = 34,
  kOpRebuildObject = 35,
  kOpRebuildStripes = 36,
  kOpCheckSegmentConsistency = 37,
  kOpGetacl = 38,
  kOpSetacl = 39,
  kOpFallocate = 40,
  kOpDeleteFileData = 41,
  kOpIoctl = 42,
  kOpGetChangedObjects = 43,
  kOpGetObjectSize = 44,
  kOpGetNumberOfStorageFiles = 45,
  kOpGetNumberOfAllocatedBytes = 46,
  kOpConvertEcEncryption = 47,
};
inline constexpr int kNumOperationKinds = 48;

// "start", "stop", "statvfs", ... "convert_ec_encryption", indexed by kind.
extern const std::array<const char*, kNumOperationKinds> kOperationNames;

class OperationWatchdogInterface {
 public:
  virtual ~OperationWatchdogInterface() = default;
  // Lowers the in-flight cell of `kind` by one.
  virtual void FinishOperation(int kind) = 0;
  // std::out_of_range for a kind outside 0..47.
  virtual const char* GetOperationName(int kind) = 0;
  virtual int GetLongRunningOperationThresholdMs() = 0;
  virtual int GetHangingOperationThresholdS() = 0;
};

// The record of the operation in progress on one thread. Idle (`operation_key_` -1) or busy;
// operations started while busy only nest (their kinds are remembered so that their Stop
// lowers the in-flight cell they raised); only the outer operation is timed and reported.
// Start and Stop belong to the record's thread and take no lock: Start publishes the outer
// operation's facts (watchdog, kind, start, the caller's pid and uid) under a sequence
// number, Stop publishes idle by the kind alone, and CheckForHanging, which may run on any thread, reads a consistent copy of them,
// never the thread's context itself. A cache line of its own: the records of busy threads
// must not share one.
class alignas(64) WatchedOperation {
 public:
  static constexpr int NO_OPERATION = -1;

  WatchedOperation();
  WatchedOperation(const WatchedOperation&) = delete;
  WatchedOperation& operator=(const WatchedOperation&) = delete;

  // Makes an idle record busy (true), else nests (false). The caller's pid and uid are taken
  // from `context` (may be null) now.
  bool Start(OperationWatchdogInterface* watchdog, int kind, int64_t start_ms,
             OperationContext* context);
  // No operation in progress; on the record's thread only.
  bool idle() const { return operation_key_.load(std::memory_order_relaxed) == NO_OPERATION; }
  // Ends the innermost operation (see the class comment), the outer one at `end_ns` when that
  // is a steady reading (> 0) the caller took at its end, else at a reading taken now. Stop on
  // an idle record is fatal: it is a bug of the adapter, never of its caller.
  void Stop(int64_t end_ns = 0);

  // Reports the operation when it is busy with an operation of `watchdog` for longer than
  // that watchdog's hanging threshold; marks it hanging (and counts it) the first time. A
  // record whose thread is between two operations right now is left for the next check.
  // Called by the hang check with the record list's mutex held.
  void CheckForHanging(OperationWatchdogInterface* watchdog);
  int thread_id() const { return thread_id_; }

 private:
  // The outer operation as a check sees it.
  struct Published {
    OperationWatchdogInterface* watchdog = nullptr;
    int kind = NO_OPERATION;
    int64_t start_time_ms = 0;
    bool has_context = false;
    int32_t pid = 0;
    int32_t uid = 0;
    uint64_t sequence = 0;  // even; names this operation
  };

  // On the record's thread: rewrites the published facts under a new sequence number and
  // returns it.
  uint64_t Publish(const Published& facts);
  // The caller's facts of the last outer operation, on the record's thread (which alone
  // writes them).
  Published OwnFacts() const;
  // A consistent copy of the published facts; false while the thread rewrites them.
  bool ReadPublished(Published* facts) const;
  // " started by <command> (UID: <uid>) " or "" without a context.
  static std::string Describe(const Published& facts);

  const int thread_id_;
  // Odd while the record's thread rewrites the fields below it.
  std::atomic<uint64_t> sequence_{0};
  std::atomic<OperationWatchdogInterface*> watchdog_{nullptr};
  std::atomic<int> operation_key_{NO_OPERATION};
  std::atomic<int64_t> start_time_ms_{0};
  std::atomic<bool> has_context_{false};
  std::atomic<int32_t> context_pid_{0};
  std::atomic<int32_t> context_uid_{0};
  // Twice the sequence number of the busy outer operation, plus one once a check marked it
  // hanging; kIdleWord while idle. The check marks by compare-and-swap and Stop clears by
  // exchange, so an operation is counted hanging at most once and uncounted by its own Stop.
  static constexpr uint64_t kIdleWord = 0;
  std::atomic<uint64_t> hanging_word_{kIdleWord};
  // Watchdog and kind of each nested operation, innermost last; its size is the nesting
  // count. The record's thread only.
  std::vector<std::pair<OperationWatchdogInterface*, int>> nested_;
};

// Owned by an adapter (held by value). Construction schedules the hang check 60 s later on
// the default timer, which then runs every 60 s; destruction cancels it and waits for a
// check in progress. StartOperation, FinishOperation and the check are thread-safe; no
// operation of this watchdog may be in progress when it is destroyed.
template <size_t N>
class OperationWatchdog : public OperationWatchdogInterface {
 public:
  // `service_type` (registry enum): CLIENT, NFS_PROXY and S3_PROXY use the two settings;
  // every other type reports no slow operations and hangs only after 7200 s.
  explicit OperationWatchdog(int service_type);
  ~OperationWatchdog() override;
  OperationWatchdog(const OperationWatchdog&) = delete;
  OperationWatchdog& operator=(const OperationWatchdog&) = delete;

  // The calling thread's record, started for `kind`; the caller calls Stop exactly once
  // (`ScopedWatchedOperation` does). With `offer_start`, an outer operation takes its start
  // from the precise clock, offers that reading to the layers below
  // (threads/operation_readings.h) and clears the offered end. A nested operation withdraws
  // any offered start: the I/O below it is not the outer operation's.
  WatchedOperation* StartOperation(int kind, bool offer_start = false);

  void FinishOperation(int kind) override;
  const char* GetOperationName(int kind) override;
  int GetLongRunningOperationThresholdMs() override { return long_running_threshold_ms_; }
  int GetHangingOperationThresholdS() override { return hanging_threshold_s_; }
  // The timer callback: reports this watchdog's hanging operations, then re-arms the timer
  // for 60 s later. Public for tests.
  void CheckForHangingOperations();

 private:
  std::array<const char*, N> operation_names_;
  int long_running_threshold_ms_;
  int hanging_threshold_s_;
  std::shared_ptr<RegisteredTimer> hang_check_timer_;
};

extern template class OperationWatchdog<kNumOperationKinds>;
using AdapterWatchdog = OperationWatchdog<kNumOperationKinds>;

// Whether an operation's body goes straight to the file's I/O, so that the I/O may take the
// operation's start reading as its own (see threads/operation_readings.h).
enum class OfferStart : bool { kNo = false, kToIo = true };

// Starts a watched operation and stops it when the scope ends, by any way; an offered start
// reading is withdrawn then. When the I/O's timer took the offered start, returned, and no
// other timer ended after it, the operation ends at that timer's end reading (the I/O spans
// the body but for its checks), which saves a clock reading per call. Otherwise an operation
// that offered ends at a precise reading as well: its start came from the precise clock, which
// the coarse one trails by up to a tick.
class ScopedWatchedOperation {
 public:
  ScopedWatchedOperation(AdapterWatchdog* watchdog, int kind, OfferStart offer = OfferStart::kNo)
      : operation_(watchdog->StartOperation(kind, offer == OfferStart::kToIo)),
        offered_(offer == OfferStart::kToIo) {}
  ~ScopedWatchedOperation() {
    if (!offered_) {
      operation_->Stop();
      return;
    }
    const int64_t offered_end_ns = operation_readings.offered_end_ns;
    const int64_t end_ns = offered_end_ns != 0 && offered_end_ns == operation_readings.latest_end_ns
                               ? offered_end_ns
                               : Clock::Get()->SteadyNow();
    operation_readings.offered_start_ns = 0;
    operation_readings.offered_end_ns = 0;
    operation_->Stop(end_ns);
  }
  ScopedWatchedOperation(const ScopedWatchedOperation&) = delete;
  ScopedWatchedOperation& operator=(const ScopedWatchedOperation&) = delete;

 private:
  WatchedOperation* const operation_;
  const bool offered_;
};

}  // namespace kelvane
