/*
 * Tracks the pieces of one prefetch from creation to their end. Constructing a Range handle
 * registers an entry in the operation, and the handle's id is the index of that entry; marking or
 * releasing changes the entry's state under the mutex. Each change also updates per-state counts
 * and publishes them as a few bits in an atomic word, so the AllSubOperations queries need no
 * lock. Handles refer to the operation weakly: once it is gone, releasing or failing a handle does
 * nothing.
 */
#include "cache/prefetch_operation.h"

#include <algorithm>
#include <utility>

#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

int64_t SteadyNow() { return Clock::Get()->SteadyNow(); }

// `value` rounded up to a multiple of `alignment` (> 0); negative values round towards zero,
// the counterpart of `value - value % alignment` used for the begin.
int64_t RoundUp(int64_t value, int64_t alignment) {
  // In C++ the remainder takes the sign of `value`: with alignment 4096, 5000 has remainder 904
  // and gives 8192, while -5000 has remainder -904 and gives -4096. An exact multiple is returned
  // unchanged.
  const int64_t remainder = value % alignment;
  return remainder > 0 ? value - remainder + alignment : value - remainder;
}

}  // namespace

const char* PrefetchOperation::StateName(int32_t state) {
  switch (state) {
    case kCreated:
      return "created";
    case kNoop:
      return "noop";
    case kQueued:
      return "queued";
    case kSent:
      return "sent";
    case kDone:
      return "done";
    case kFailed:
      return "failed";
    case kEvicted:
      return "evicted";
  }
  return "unknown";
}

// The times are raw steady-clock readings, so only the differences between them carry meaning. The
// entry's range is not printed.
std::string PrefetchOperation::SubOperation::ToString() const {
  return "PrefetchOperation::SubOperation{state=" + std::string(StateName(state)) +
         ", error=" + error + ", started=" + std::to_string(started) +
         ", sent=" + std::to_string(sent) + ", ended=" + std::to_string(ended) + "}";
}

// ---------------------------------------------------------------------------------------
// PrefetchOperation

PrefetchOperation::PrefetchOperation(const kelvane::Range& absolute_range)
    : absolute_range_(absolute_range) {
  operations_.reserve(10);
}

int32_t PrefetchOperation::AddSubOperation(const kelvane::Range& range) {
  SubOperation entry;
  entry.range = range;
  entry.started = SteadyNow();
  MutexLock lock(&mutex_);
  operations_.push_back(std::move(entry));
  // The state counted here must be the one a new SubOperation starts in, because SetStateLocked
  // later subtracts whatever state the entry carries.
  CountStateLocked(kCreated, 1);
  PublishSummaryLocked();
  // EntryLocked uses this id as an index into `operations_`, so the append and the increment have
  // to stay under the same lock.
  return issued_operations_++;
}

// Widens the range to the smallest one that covers both and never shrinks it. Joining begin 100,
// size 100 with begin 300, size 100 gives begin 100, size 300, including the gap between them.
void PrefetchOperation::MaybeUpdateAbsoluteRange(const kelvane::Range& range) {
  KCHECK(range.Begin() >= 0) << range;
  MutexLock lock(&mutex_);
  const int64_t begin = std::min(absolute_range_.Begin(), range.Begin());
  const int64_t end = std::max(absolute_range_.End(), range.End());
  absolute_range_ = kelvane::Range(begin, end - begin);
}

kelvane::Range PrefetchOperation::GetAbsoluteRange() const {
  MutexLock lock(&mutex_);
  return absolute_range_;
}

PrefetchOperation::Range PrefetchOperation::CreateRange() {
  // Throws std::bad_weak_ptr before anything is registered when no shared owner exists.
  std::weak_ptr<PrefetchOperation> self = shared_from_this();
  // Passed below as both absolute and relative range, which makes the new handle a one-to-one
  // image that AlignTo and CreateSubRange can map to file positions.
  const kelvane::Range absolute = GetAbsoluteRange();
  // The handle registers itself, which takes the mutex again.
  return Range(absolute, absolute, self);
}

// Also true for an operation without entries, and entries released before they were queued no
// longer count as created.
bool PrefetchOperation::AllSubOperationsIssued() const {
  return (summary_.load(std::memory_order_acquire) & kAnyCreated) == 0;
}

bool PrefetchOperation::AllSubOperationsFinished() const {
  return (summary_.load(std::memory_order_acquire) & (kAnyCreated | kAnyInFlight)) == 0;
}

// Evicted and no-op entries do not stand in the way of success. A failed one does, even after its
// handle is released, since ReleaseSubOperation leaves that state alone.
bool PrefetchOperation::AllSubOperationsSucceeded() const {
  return (summary_.load(std::memory_order_acquire) & (kAnyCreated | kAnyInFlight | kAnyFailed)) ==
         0;
}

int64_t PrefetchOperation::GetAverageLatency() const {
  MutexLock lock(&mutex_);
  int64_t sum = 0;
  int64_t count = 0;
  for (const SubOperation& entry : operations_) {
    if (entry.state != kDone && entry.state != kEvicted) continue;
    // A prefetch released while its read was in flight was sent but never ended: it has no
    // latency (counting it would add minus its send time).
    if (entry.ended < entry.sent) continue;
    sum += entry.ended - entry.sent;
    // Entries with equal times add nothing to the sum and are not counted either: latencies of 10,
    // 0 and 20 average to 15, not 10. With nothing counted the divisor becomes 1 and the result is
    // 0.
    if (entry.ended != entry.sent) ++count;
  }
  return sum / std::max<int64_t>(count, 1);
}

// Returns null for a negative id, which marks a handle that stands for no entry; an id past the
// end fails the check. The pointer is good only while the mutex is held, since AddSubOperation may
// reallocate the vector.
PrefetchOperation::SubOperation* PrefetchOperation::EntryLocked(int32_t id) {
  if (id < 0) return nullptr;
  KCHECK(static_cast<size_t>(id) < operations_.size())
      << "sub-operation " << id << " of " << operations_.size();
  return &operations_[static_cast<size_t>(id)];
}

void PrefetchOperation::CountStateLocked(int32_t state, int32_t delta) {
  switch (state) {
    case kCreated:
      created_count_ += delta;
      break;
    // Queued and sent share one count, so going from one to the other leaves the summary as it
    // was. No-op, done and evicted entries are in no count.
    case kQueued:
    case kSent:
      in_flight_count_ += delta;
      break;
    case kFailed:
      failed_count_ += delta;
      break;
    default:
      break;
  }
}

void PrefetchOperation::PublishSummaryLocked() {
  const uint32_t summary = (created_count_ > 0 ? kAnyCreated : 0) |
                           (in_flight_count_ > 0 ? kAnyInFlight : 0) |
                           (failed_count_ > 0 ? kAnyFailed : 0);
  // Release pairs with the acquire loads in the AllSubOperations queries: a thread that sees the
  // new bits also sees what was written before them.
  summary_.store(summary, std::memory_order_release);
}

void PrefetchOperation::SetStateLocked(SubOperation& entry, int32_t state) {
  // For a single entry going from created to queued, a summary published after this first step
  // alone would be 0, and AllSubOperationsSucceeded would report success before anything was read.
  CountStateLocked(entry.state, -1);
  entry.state = state;
  CountStateLocked(state, 1);
  // Once, after both counts moved: a reader never sees a state between the two.
  PublishSummaryLocked();
}

// Ends an entry according to how far it got: one never queued becomes a no-op, one queued, sent or
// done becomes evicted. Other states stay, so a second release of the same id changes nothing.
void PrefetchOperation::ReleaseSubOperation(int32_t id) {
  MutexLock lock(&mutex_);
  SubOperation* entry = EntryLocked(id);
  if (entry == nullptr) return;
  switch (entry->state) {
    case kCreated:
      SetStateLocked(*entry, kNoop);
      break;
    case kQueued:
    case kSent:
    case kDone:
      SetStateLocked(*entry, kEvicted);
      break;
    default:
      break;
  }
}

void PrefetchOperation::MarkQueued(int32_t id) {
  MutexLock lock(&mutex_);
  if (SubOperation* entry = EntryLocked(id)) SetStateLocked(*entry, kQueued);
}

void PrefetchOperation::MarkSent(int32_t id) {
  // Read before locking, so that time spent waiting for the mutex does not shift the recorded
  // moment; MarkDone and MarkFailed do the same for the end time.
  const int64_t now = SteadyNow();
  MutexLock lock(&mutex_);
  if (SubOperation* entry = EntryLocked(id)) {
    SetStateLocked(*entry, kSent);
    entry->sent = now;
  }
}

void PrefetchOperation::MarkDone(int32_t id) {
  const int64_t now = SteadyNow();
  MutexLock lock(&mutex_);
  if (SubOperation* entry = EntryLocked(id)) {
    SetStateLocked(*entry, kDone);
    entry->ended = now;
  }
}

// Stores an end time as well, but GetAverageLatency skips failed entries.
void PrefetchOperation::MarkFailed(int32_t id, const std::string& error) {
  const int64_t now = SteadyNow();
  MutexLock lock(&mutex_);
  if (SubOperation* entry = EntryLocked(id)) {
    SetStateLocked(*entry, kFailed);
    entry->ended = now;
    entry->error = error;
  }
}

std::vector<PrefetchOperation::SubOperation> PrefetchOperation::GetSubOperations() const {
  MutexLock lock(&mutex_);
  return operations_;
}

std::string PrefetchOperation::ToString() const {
  MutexLock lock(&mutex_);
  // Reads the field directly, since GetAbsoluteRange would take the mutex already held here.
  std::string text = "PrefetchOperation{absolute_range=" + absolute_range_.ToString() +
                     ", issued_operations=" + std::to_string(issued_operations_) +
                     ", operations=[\n";
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (i > 0) text += ",\n";
    text += '\t';
    text += operations_[i].ToString();
  }
  text += "]}";
  return text;
}

std::ostream& operator<<(std::ostream& out, const PrefetchOperation& operation) {
  return out << operation.ToString();
}

// ---------------------------------------------------------------------------------------
// PrefetchOperation::Range

PrefetchOperation::Range::Range(const kelvane::Range& absolute, const kelvane::Range& relative,
                                const std::weak_ptr<PrefetchOperation>& operation)
    : absolute_(absolute), relative_(relative), operation_(operation) {
  // Takes the operation's mutex through AddSubOperation, so a handle must not be constructed while
  // that mutex is held. If the operation is already gone, no entry is made.
  if (std::shared_ptr<PrefetchOperation> alive = operation_.lock()) {
    id_ = alive->AddSubOperation(absolute_);
  }
}

PrefetchOperation::Range::~Range() { ApplyRelease(); }

// Registers nothing: the copy shares the id, and a release through either handle acts on the same
// entry.
PrefetchOperation::Range::Range(const Range& other)
    : id_(other.id_),
      absolute_(other.absolute_),
      relative_(other.relative_),
      operation_(other.operation_) {}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(const Range& other) {
  if (this == &other) return *this;
  // The handle this one stood for is given up.
  ApplyRelease();
  id_ = other.id_;
  absolute_ = other.absolute_;
  relative_ = other.relative_;
  operation_ = other.operation_;
  return *this;
}

PrefetchOperation::Range::Range(Range&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      absolute_(std::exchange(other.absolute_, kelvane::Range())),
      relative_(std::exchange(other.relative_, kelvane::Range())),
      operation_(std::move(other.operation_)) {
  other.operation_.reset();
}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(Range&& other) noexcept {
  if (this == &other) return *this;
  // Has to run before the fields are overwritten, because it finds the old entry through the
  // current id and operation.
  ApplyRelease();
  id_ = std::exchange(other.id_, -1);
  absolute_ = std::exchange(other.absolute_, kelvane::Range());
  relative_ = std::exchange(other.relative_, kelvane::Range());
  operation_ = std::move(other.operation_);
  other.operation_.reset();
  return *this;
}

// Leaves the fields as they are; callers that go on using the handle must overwrite them. Locking
// the weak pointer keeps the operation alive during the call.
void PrefetchOperation::Range::ApplyRelease() {
  if (id_ < 0) return;
  if (std::shared_ptr<PrefetchOperation> alive = operation_.lock()) {
    alive->ReleaseSubOperation(id_);
  }
}

void PrefetchOperation::Range::Release() {
  ApplyRelease();
  id_ = -1;
  absolute_ = kelvane::Range();
  relative_ = kelvane::Range();
  operation_.reset();
}

bool PrefetchOperation::Range::IsExpired() const { return operation_.expired(); }

// Widens both ranges so that the relative one starts and ends on multiples of `alignment`. Returns
// false and changes nothing when the sizes differ, as the two then do not map one to one.
bool PrefetchOperation::Range::AlignTo(int64_t alignment) {
  KCHECK(alignment > 0) << alignment;
  if (relative_.size() != absolute_.size()) return false;
  const int64_t begin = relative_.Begin();
  const int64_t head = begin % alignment;
  const int64_t aligned_begin = begin - head;
  const int64_t aligned_end = RoundUp(relative_.End(), alignment);
  // Moves by the same head as the relative range and need not be aligned itself. With alignment
  // 4096, relative begin 5000, size 3000 and absolute begin 105000, the head is 904: relative
  // becomes begin 4096, size 4096, and absolute begins at 104096.
  absolute_ = kelvane::Range(absolute_.Begin() - head, aligned_end - aligned_begin);
  relative_ = kelvane::Range(aligned_begin, aligned_end - aligned_begin);
  if (std::shared_ptr<PrefetchOperation> alive = operation_.lock()) {
    alive->MaybeUpdateAbsoluteRange(absolute_);
  }
  return true;
}

// Makes a handle with an entry of its own for a piece of this one, whose own entry stays as it is.
// `position` says where the piece lies in this handle's relative range when `sub` uses other
// coordinates. The size checks come first, so an error registers nothing.
std::expected<PrefetchOperation::Range, std::string> PrefetchOperation::Range::CreateSubRange(
    const kelvane::Range& sub, std::optional<kelvane::Range> position) const {
  if (position.has_value() && position->size() < sub.size()) {
    return std::unexpected("sub_range is bigger than sub_range_in_this_range");
  }
  if (absolute_.size() < sub.size()) {
    return std::unexpected("sub_range is bigger than the absolute range");
  }
  kelvane::Range absolute = absolute_;
  // Only a one-to-one image can tell where the piece lies in file coordinates; a share
  // (stripe, object) passes its whole file range down.
  if (relative_.size() == absolute_.size()) {
    const kelvane::Range where = position.value_or(sub);
    // For absolute begin 1000 and relative begin 0, a `sub` of begin 100, size 50 maps to absolute
    // begin 1100, size 50. If `position` is given, both begin and size come from it, so the
    // absolute range may be larger than `sub`.
    absolute = kelvane::Range(absolute_.Begin() + where.Begin() - relative_.Begin(), where.size());
  }
  return Range(absolute, sub, operation_);
}

// Does nothing on a released or moved-from handle, whose id is -1.
void PrefetchOperation::Range::MarkFailed(const std::string& message) const {
  if (id_ < 0) return;
  if (std::shared_ptr<PrefetchOperation> alive = operation_.lock()) {
    alive->MarkFailed(id_, message);
  }
}

std::string PrefetchOperation::Range::ToString() const {
  return "PrefetchRange{id=" + std::to_string(id_) + ", absolute=" + absolute_.ToString() +
         ", relative=" + relative_.ToString() + "}";
}

std::ostream& operator<<(std::ostream& out, const PrefetchOperation::Range& range) {
  return out << range.ToString();
}

}  // namespace kelvane
