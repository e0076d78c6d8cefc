// `HierarchicalCounter`: one node of the open-file table's usage tree (volume, user, process,
// directory, open file). It counts seven kinds of operation lock-free, keeps samples and rates
// for the periodic analysis and owns its parent, so a node keeps its ancestors alive. Nodes are
// held through shared pointers by the table's maps, their children and the file layer.
// Counting, the open-file counts and the parent are thread-safe; the sample, propagation, rate,
// busy, visit and name members are written only by the analysis, which holds the table's
// analysis mutex (and, except for the name, the node's stripe lock, shared), and read by
// renderings under the analysis mutex. The last access only moves forward.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "threads/mutex.h"

namespace kelvane {

// Cache-line aligned: an analysis run reads the first line of every node and the rest only of
// nodes that changed.
class alignas(64) HierarchicalCounter {
 public:
  enum Type : int32_t { kVolume = 0, kUser = 1, kProcess = 2, kDirectory = 3, kFile = 4 };
  // Operation kinds, the index of every seven-element array.
  enum Kind : int32_t {
    kIoOperations = 0,
    kIoBytes = 1,
    kOpens = 2,
    kCreates = 3,
    kDeletes = 4,
    kStats = 5,
    kReaddirs = 6,
  };
  static constexpr int kKinds = 7;
  // A rate above the kind's threshold (per second) makes a node busy.
  static constexpr std::array<int64_t, kKinds> kBusyThresholds = {10, 1048576, 10, 10,
                                                                  10, 10,      10};
  // Nodes younger than this (ms) are within their grace period.
  static constexpr int64_t kGracePeriodMs = 30999;

  HierarchicalCounter(Type type, std::string name, int32_t id,
                      std::shared_ptr<HierarchicalCounter> parent, int64_t now_ms);
  virtual ~HierarchicalCounter();
  HierarchicalCounter(const HierarchicalCounter&) = delete;
  HierarchicalCounter& operator=(const HierarchicalCounter&) = delete;

  // The IO path: a read or write of `length` bytes begins. Counts it, stamps the last access
  // and raises in-flight and its maximum. Lock-free, allocation-free.
  void StartOperation(int64_t length);
  // The same stamped at `now_ms`, a reading the caller took before the call. A count stamped
  // earlier than it happened may be missed by an analysis visit running meanwhile, so the
  // caller ends the operation with FinishOperation(ms) at a reading taken after this call.
  void StartOperation(int64_t length, int64_t now_ms);
  // The operation begun by StartOperation ended (also when it failed).
  void FinishOperation() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  // The same, stamping the last access at `now_ms` first.
  void FinishOperation(int64_t now_ms) {
    StampAccess(now_ms);
    FinishOperation();
  }
  void CountOpen() { CountOne(kOpens); }
  void CountCreate() { CountOne(kCreates); }
  void CountDelete() { CountOne(kDeletes); }
  void CountStat() { CountOne(kStats); }
  void CountReaddir() { CountOne(kReaddirs); }
  // Counts one operation of `kind` at `now_ms`, for callers that have read the clock.
  void CountAt(Kind kind, int64_t now_ms);

  int64_t GetCount(Kind kind) const { return counters_[kind].load(std::memory_order_relaxed); }
  int64_t GetLastAccessMs() const { return last_access_ms_.load(std::memory_order_relaxed); }
  int32_t GetInFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  int32_t GetMaxInFlight() const { return max_in_flight_.load(std::memory_order_relaxed); }
  bool HadIo() const { return GetCount(kIoOperations) > 0; }

  // Analysis only (see the class comment).
  // Whether the counts, the last access or the sample may have changed since the last
  // MarkVisited: when not, UpdateRates and PropagateToParents would change nothing. Every
  // count stamps the last access at or after the time of a visit that missed it.
  bool ChangedSinceVisit() const {
    return visited_ms_ < 0 || GetLastAccessMs() >= visited_ms_ || sample_time_ms_ >= visited_ms_;
  }
  void MarkVisited(int64_t now_ms) { visited_ms_ = now_ms; }
  void UpdateRates();
  int64_t GetRate(Kind kind) const { return rates_[kind]; }
  // The rate of `kind` now: 0 when the last access precedes the sample, -1 when the window is
  // shorter than 100 ms.
  int64_t ComputeRate(Kind kind) const;
  // Whether a rate of the last UpdateRates exceeds its kind's threshold.
  bool IsBusy() const { return busy_; }
  void TakeSample(int64_t now_ms);
  // Adds the counts of the kinds from `first` on not yet propagated to every ancestor,
  // stamping their last access.
  void PropagateToParents(int64_t now_ms, Kind first = kIoOperations);
  // Adds `values` to this node and every ancestor, stamping their last access; all 0: nothing.
  void AddAndPropagate(const std::array<int64_t, kKinds>& values, int64_t now_ms);
  void AddAndPropagateOne(int64_t value, int64_t now_ms, Kind kind);
  bool IsPastGracePeriod(int64_t now_ms) const { return now_ms - created_ms_ > kGracePeriodMs; }
  int64_t GetAgeMs(int64_t now_ms) const { return now_ms - created_ms_; }
  bool IsExpired(int64_t now_ms) const {
    return IsPastGracePeriod(now_ms) && busy_children_ == 0;
  }
  int32_t GetBusyChildren() const { return busy_children_; }
  void AddBusyChild() { ++busy_children_; }
  void ResetBusyChildren() { busy_children_ = 0; }
  const std::string& GetName() const { return name_; }
  bool IsNameSet() const { return name_set_; }
  // Fills the name once (a resolver's answer, possibly empty).
  void SetName(std::string name);

  // Open-file counts: +1 / -1 on this node and every ancestor.
  void IncrementOpenFiles();
  void DecrementOpenFiles();
  int64_t GetOpenFiles() const { return open_files_.load(std::memory_order_acquire); }
  // Callers hold the stripe lock of the map that holds this node.
  void SetParent(std::shared_ptr<HierarchicalCounter> parent);
  // Replaces the parent only while no open file is counted below this node, so a node with
  // open files keeps the chain they are counted along. Caller holds the node's stripe lock.
  void SetParentIfNoOpenFiles(const std::shared_ptr<HierarchicalCounter>& parent);
  std::shared_ptr<HierarchicalCounter> GetParent() const;

  Type GetType() const { return type_; }
  int32_t GetId() const { return id_; }
  int64_t GetCreatedMs() const { return created_ms_; }
  int64_t GetSampleTimeMs() const { return sample_time_ms_; }
  int64_t GetSampledCount(Kind kind) const { return sampled_counters_[kind]; }

 private:
  void CountOne(Kind kind);
  // StartOperation's counts; the new in-flight number.
  int32_t CountOperation(int64_t length);
  void RaiseMaxInFlight(int32_t in_flight);
  // Raises the last access to `now_ms` (never lowers it); most calls only read.
  void StampAccess(int64_t now_ms);

  // The first cache line, with the vtable pointer: what every run reads of every node. The
  // IO path only reads it, but for the stamp of a new millisecond.
  std::atomic<int64_t> last_access_ms_;
  std::atomic<int64_t> open_files_{0};
  const int64_t created_ms_;
  int64_t sample_time_ms_;   // analysis only, see the class comment
  int64_t visited_ms_ = -1;  // analysis only; -1: never
  int32_t busy_children_ = 0;  // analysis only
  bool busy_ = false;          // analysis only
  bool name_set_ = false;      // analysis only
  // The line the IO path writes: threads reading one file at once pass it between them once
  // at the start and once at the end of each operation. Read by a run only when the node
  // changed since its last visit.
  alignas(64) std::array<std::atomic<int64_t>, kKinds> counters_{};
  std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> max_in_flight_{0};
  std::array<int64_t, kKinds> sampled_counters_{};     // analysis only
  std::array<int64_t, kKinds> propagated_counters_{};  // analysis only
  std::array<int64_t, kKinds> rates_{};                // analysis only
  const Type type_;
  const int32_t id_;
  std::string name_;  // analysis only, see the class comment
  // Replaced under the node's stripe lock while open_files_ is 0; walks copy it, and the
  // copy keeps the node they reach alive while they use it. A leaf lock held only for the
  // copy or the swap (the standard library's atomic shared pointer is invisible to
  // ThreadSanitizer's happens-before).
  mutable Mutex parent_mutex_;
  std::shared_ptr<HierarchicalCounter> parent_;  // guarded by parent_mutex_
};

}  // namespace kelvane
