// `PrefetchOperation`: one prefetch decision over a file range, and its handles
// (`PrefetchOperation::Range`) that the file, segment and stripe layers split until each
// covers one object. Every handle owns one entry of the operation's bookkeeping (a
// `SubOperation` with a state and time stamps), so that the access-pattern detectors can see
// whether their prefetches were issued, finished, failed or thrown away unused.
//
// Ownership: an operation is always held by shared pointers (the detector, the file layer);
// handles refer to it weakly and never keep it alive. A handle whose operation is gone is
// expired and marks nothing.
//
// Threads: every operation of PrefetchOperation takes its mutex, except the three state
// queries (AllSubOperations*), which read a summary of the entries' states that every change
// publishes under the mutex: a stream asks them of each operation in flight at every read. A
// handle is a value used by one thread at a time, and reaches its operation only through a
// successful lock of its weak reference. The operation's mutex is a leaf: nothing else is
// taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/range.h"
#include "threads/mutex.h"

namespace kelvane {

class PrefetchOperation : public std::enable_shared_from_this<PrefetchOperation> {
 public:
  enum State : int32_t {
    kCreated = 0,  // registered, not yet handed to a cache
    kNoop = 1,     // its handle was released before it was queued
    kQueued = 2,   // in a stripe's prefetch queue
    kSent = 3,     // the object read has started
    kDone = 4,     // the object is in the cache
    kFailed = 5,   // the attempt failed; `error` says why
    kEvicted = 6,  // released after it was queued (or its prefetched object left the cache)
  };
  // "created", "noop", ... ; "unknown" for any other value.
  static const char* StateName(int32_t state);

  struct SubOperation {
    Range range;  // the absolute range of its handle
    int32_t state = kCreated;
    std::string error;
    int64_t started = 0;  // steady ns; 0 until that step happens
    int64_t sent = 0;
    int64_t ended = 0;
    // "PrefetchOperation::SubOperation{state=..., error=..., started=n, sent=n, ended=n}"
    std::string ToString() const;
  };

  // A handle: one object's (or stripe's, segment's) share of the operation. Copying copies
  // the weak reference; destroying or releasing any copy applies the release transition to
  // its sub-operation. A moved-from handle is a default handle (it releases nothing).
  class Range {
   public:
    // id -1, empty ranges, no operation.
    Range() = default;
    // Registers a new sub-operation for `absolute` when the operation is alive.
    Range(const kelvane::Range& absolute, const kelvane::Range& relative,
          const std::weak_ptr<PrefetchOperation>& operation);
    ~Range();
    Range(const Range& other);
    Range& operator=(const Range& other);
    Range(Range&& other) noexcept;
    Range& operator=(Range&& other) noexcept;

    bool IsValid() const { return id_ >= 0; }
    // No operation, or it no longer exists.
    bool IsExpired() const;
    int32_t id() const { return id_; }
    const kelvane::Range& GetAbsoluteRange() const { return absolute_; }
    const kelvane::Range& GetRelativeRange() const { return relative_; }
    std::shared_ptr<PrefetchOperation> operation() const { return operation_.lock(); }

    // Widens both ranges to multiples of `alignment` in relative coordinates (by the same
    // amounts at both ends) and grows the operation's absolute range to cover the new
    // absolute range. False when the relative and absolute sizes differ (the handle is
    // already a share).
    bool AlignTo(int64_t alignment);
    // A new handle on the same operation for `sub` (relative coordinates of the new handle);
    // `position` is where that range lies inside this handle (default: `sub` itself).
    // Errors: "sub_range is bigger than sub_range_in_this_range",
    // "sub_range is bigger than the absolute range".
    std::expected<Range, std::string> CreateSubRange(
        const kelvane::Range& sub, std::optional<kelvane::Range> position = std::nullopt) const;
    // The sub-operation becomes failed with `message` (no-op for an expired handle).
    void MarkFailed(const std::string& message) const;
    // Applies the release transition now and turns this into a default handle.
    void Release();

    // "PrefetchRange{id=<id>, absolute=<range>, relative=<range>}"
    std::string ToString() const;

   private:
    // The release transition on this handle's sub-operation, if its operation is alive.
    void ApplyRelease();

    int32_t id_ = -1;
    kelvane::Range absolute_;
    kelvane::Range relative_;
    std::weak_ptr<PrefetchOperation> operation_;
  };

  explicit PrefetchOperation(const kelvane::Range& absolute_range);
  PrefetchOperation(const PrefetchOperation&) = delete;
  PrefetchOperation& operator=(const PrefetchOperation&) = delete;

  // Appends {range, created, "", started = now, 0, 0}; returns its id.
  int32_t AddSubOperation(const kelvane::Range& range);
  // Asserts range.Begin() >= 0; the absolute range grows to cover `range`.
  void MaybeUpdateAbsoluteRange(const kelvane::Range& range);
  kelvane::Range GetAbsoluteRange() const;
  // The root handle over the absolute range; throws std::bad_weak_ptr when the operation is
  // not held by a shared pointer.
  Range CreateRange();
  bool AllSubOperationsIssued() const;     // none created
  bool AllSubOperationsFinished() const;   // all noop, done, failed or evicted
  bool AllSubOperationsSucceeded() const;  // all noop, done or evicted
  // Sum of (ended - sent) over done and evicted entries, divided by the number of those
  // whose ended differs from sent (at least 1).
  int64_t GetAverageLatency() const;
  // The release transition on entry `id` (created -> noop; queued, sent, done -> evicted);
  // nothing for a negative id.
  void ReleaseSubOperation(int32_t id);
  // Sets the state (and for sent, done and failed the time stamp and error) of entry `id`,
  // whatever its current state.
  void MarkQueued(int32_t id);
  void MarkSent(int32_t id);
  void MarkDone(int32_t id);
  void MarkFailed(int32_t id, const std::string& error);
  // A copy of the entries, for the detectors and tests.
  std::vector<SubOperation> GetSubOperations() const;

  std::string ToString() const;

 private:
  // Bits of `summary_`: some entry is created; queued or sent; failed.
  static constexpr uint32_t kAnyCreated = 1;
  static constexpr uint32_t kAnyInFlight = 2;
  static constexpr uint32_t kAnyFailed = 4;

  // Entry `id`, null for a negative id; an id never registered is fatal. Expects mutex_.
  SubOperation* EntryLocked(int32_t id);
  // Moves `entry` to `state`, keeping the counts and the summary. Expects mutex_.
  void SetStateLocked(SubOperation& entry, int32_t state);
  // Adds `delta` to the count of the summary group of `state` (none for noop, done, evicted).
  void CountStateLocked(int32_t state, int32_t delta);
  // Stores the summary of the three counts. Expects mutex_.
  void PublishSummaryLocked();

  mutable Mutex mutex_;
  int32_t issued_operations_ = 0;  // guarded by mutex_
  int32_t created_count_ = 0;      // guarded by mutex_
  int32_t in_flight_count_ = 0;    // guarded by mutex_
  int32_t failed_count_ = 0;       // guarded by mutex_
  // The three counts as bits, stored (release) under mutex_ after each change and read
  // (acquire) without it: one load tells a consistent state of all entries.
  std::atomic<uint32_t> summary_{0};
  std::vector<SubOperation> operations_;  // guarded by mutex_; never shrinks
  kelvane::Range absolute_range_;         // guarded by mutex_; only grows
};

std::ostream& operator<<(std::ostream& out, const PrefetchOperation& operation);
std::ostream& operator<<(std::ostream& out, const PrefetchOperation::Range& range);

}  // namespace kelvane
