// Admission limiting of the queue-pair server. All server queue pairs of one admission key
// (target, priority, FIFO) on one device context share one shared receive queue, owned with a
// fixed number of 10 KiB receive slots by a `RequestLimiter`. While the key is open every
// consumed slot is posted again at once; while it is blocked consumed slots stay empty, so the
// clients' sends wait on the wire (receiver not ready) until the key opens again.
// `AdmissionKeyRequestLimiters` holds the limiters of one key, one per context, and the key's
// block count; the server's admission map owns one per key.
//
// Thread safety: completion threads consume slots in parallel, the one "background_post_receive"
// thread re-posts queued slots, and the service's thread blocks and unblocks; all methods are
// thread-safe. Lock order: the AdmissionKeyRequestLimiters lock, then a RequestLimiter's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#include "base/global_constant.h"
#include "net/buffer_view.h"
#include "rdma/verbs_context.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {
class ThreadPoolExecutor;
}  // namespace kelvane

namespace kelvane::rdma {

class VerbsContexts;

// "rdma.max_receive_verbs_per_target" (128): receive slots per key and context.
GlobalConstant<unsigned int>& RdmaMaxReceiveVerbsPerTarget();

// The largest slot count a limiter takes.
constexpr int32_t kMaxReceiveSlotsPerTarget = 65536;

// The option's current value, held to 1 ... kMaxReceiveSlotsPerTarget with a Warning naming
// the option when it lies outside.
int32_t ReceiveSlotsPerTarget();

// The process-wide pool of one thread on which queued receive posts run; created and started
// on first use, never destroyed.
ThreadPoolExecutor& GetBackgroundPostReceiveExecutor();

struct AdmissionKey {
  std::string target;
  int32_t priority = 0;
  bool is_fifo = false;

  bool operator==(const AdmissionKey&) const = default;
  // "AdmissionKey(target=t, priority=3, is_fifo=true)".
  std::string ToString() const;
};

struct AdmissionKeyHash {
  size_t operator()(const AdmissionKey& key) const;
};

class RequestLimiter {
 public:
  enum class State : int { OPEN = 0, BLOCKED = 1, SHUTDOWN = 2 };

  // Creates the shared receive queue on `protection_domain` with `num_slots` (at least 1)
  // receives. Open: slot 0 is posted at once, the others on the background thread. Blocked:
  // nothing is posted until Unblock. A failed creation or post stops the process.
  RequestLimiter(ibv_pd* protection_domain, int32_t num_slots, AdmissionKey key,
                 VerbsContextId context_id, bool blocked);
  // Stops re-posting, waits for queued posts to finish and destroys the queue (fatal when
  // the device refuses).
  ~RequestLimiter();
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // The queue server queue pairs of this key and context are created with.
  ibv_srq* srq() const { return srq_; }

  // A receive of the slot `buffer_view` (its work-request id) completed, successfully or not;
  // the caller has taken the data and emptied the slot. Open: posted again at once on this
  // thread; blocked: kept for Unblock. Fatal for a pointer that is no slot. Always true.
  bool ConsumeReceivedBuffer(BufferView* buffer_view);

  // Only through AdmissionKeyRequestLimiters::SetTargetBlocked; fatal in the wrong state.
  void Block();
  // Posts every slot consumed while blocked: the first on this thread, the rest queued.
  void Unblock();

  // "<key> receive verbs posted: 128, currently blocked: no, unblock events: 0".
  std::string ToString() const;

  int32_t num_slots() const { return num_slots_; }
  int32_t posted_receives() const { return posted_receives_.load(); }

 private:
  void PostReceive(int32_t slot);
  void AsyncPostReceive(int32_t slot);
  void DoAsyncPostReceive(int32_t slot);
  int32_t GetBufferViewSlotId(const BufferView* buffer_view) const;
  void MarkPending(int32_t slot);

  ibv_srq* srq_ = nullptr;
  const int32_t num_slots_;
  const AdmissionKey key_;
  const VerbsContextId context_id_;
  // Slot i holds the buffer of the receive posted for it; each slot is touched by one thread
  // at a time (the device owns it while posted).
  std::vector<BufferView> receive_buffers_;
  // One bit per slot consumed while blocked; set with atomic or under the shared lock.
  std::unique_ptr<std::atomic<uint64_t>[]> pending_slots_;
  std::atomic<int32_t> posted_receives_{0};
  mutable ReaderWriterMutex mutex_;
  int32_t unblock_events_ = 0;  // guarded by mutex_
  State state_;                 // guarded by mutex_
  ReferenceCount queued_posts_;
};

class AdmissionKeyRequestLimiters {
 public:
  // `contexts` must outlive this object; one slot per context it has now.
  explicit AdmissionKeyRequestLimiters(VerbsContexts* contexts);
  ~AdmissionKeyRequestLimiters();
  AdmissionKeyRequestLimiters(const AdmissionKeyRequestLimiters&) = delete;
  AdmissionKeyRequestLimiters& operator=(const AdmissionKeyRequestLimiters&) = delete;

  // The limiter of `key` on context `context_id`, created on first use (blocked while the
  // key is). Throws std::out_of_range for a context without a slot. The pointer is valid for
  // this object's life.
  RequestLimiter* GetOrCreateRequestLimiter(const AdmissionKey& key, VerbsContextId context_id);

  // Counts a block (true) or unblock (false); the limiters block when the count leaves 0 and
  // open when it returns there from 1. The count may go below 0.
  void SetTargetBlocked(bool blocked);

  int32_t block_count() const;

 private:
  VerbsContexts* const contexts_;
  mutable ReaderWriterMutex mutex_;
  std::vector<std::unique_ptr<RequestLimiter>> limiters_;  // guarded by mutex_
  int32_t block_count_ = 0;                                // guarded by mutex_
};

}  // namespace kelvane::rdma
