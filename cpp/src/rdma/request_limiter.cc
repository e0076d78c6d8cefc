/*
 * Keeps a fixed set of receive slots cycling between the device and the completion threads.
 * PostReceive gives a slot a fresh buffer and posts it; once that receive completes,
 * ConsumeReceivedBuffer posts the slot again or sets its pending bit, depending on state_.
 * Completions and queued posts read state_ under the shared lock, while blocking, unblocking and
 * shutdown change it under the exclusive one, so no slot gets lost in a transition.
 * AdmissionKeyRequestLimiters turns its block count into the state of its limiters, including
 * those created later.
 */
#include "rdma/request_limiter.h"

#include <cerrno>
#include <functional>
#include <utility>

#include "base/string_util.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/ib_verbs.h"
#include "rdma/message_format.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace kelvane::rdma {

GlobalConstant<unsigned int>& RdmaMaxReceiveVerbsPerTarget() {
  static auto* constant = new GlobalConstant<unsigned int>(
      "rdma.max_receive_verbs_per_target", 128,
      "Maximum number of receive verbs posted per RPC target / SRQ");
  return *constant;
}

namespace {
[[maybe_unused]] GlobalConstant<unsigned int>& request_limiter_slots_option =
    RdmaMaxReceiveVerbsPerTarget();
}  // namespace

int32_t ReceiveSlotsPerTarget() {
  // The range is tested on the unsigned value, before the cast, so a huge setting cannot become a
  // negative count: 0 gives 1, and 70000 gives 65536.
  const unsigned int value = RdmaMaxReceiveVerbsPerTarget().Get();
  if (value >= 1 && value <= static_cast<unsigned int>(kMaxReceiveSlotsPerTarget)) {
    return static_cast<int32_t>(value);
  }
  const int32_t clamped = value < 1 ? 1 : kMaxReceiveSlotsPerTarget;
  KLOG_WARNING << "rdma.max_receive_verbs_per_target is " << value << ", outside 1 to "
               << kMaxReceiveSlotsPerTarget << "; using " << clamped;
  return clamped;
}

ThreadPoolExecutor& GetBackgroundPostReceiveExecutor() {
  // Limiters of servers that live to the end may still queue posts at exit.
  static ThreadPoolExecutor* const executor = new ThreadPoolExecutor("background_post_receive", 1);
  return *executor;
}

std::string AdmissionKey::ToString() const {
  return "AdmissionKey(target=" + target + ", priority=" + std::to_string(priority) +
         ", is_fifo=" + (is_fifo ? "true" : "false") + ")";
}

size_t AdmissionKeyHash::operator()(const AdmissionKey& key) const {
  return std::hash<std::string>()(key.target) ^ static_cast<size_t>(key.priority) ^
         static_cast<size_t>(key.is_fifo ? 1 : 0);
}

RequestLimiter::RequestLimiter(ibv_pd* protection_domain, int32_t num_slots, AdmissionKey key,
                               VerbsContextId context_id, bool blocked)
    : num_slots_(num_slots),
      key_(std::move(key)),
      context_id_(context_id),
      receive_buffers_(static_cast<size_t>(num_slots)),
      pending_slots_(new std::atomic<uint64_t>[(static_cast<size_t>(num_slots) + 63) / 64]),
      state_(blocked ? State::BLOCKED : State::OPEN) {
  KCHECK(num_slots_ >= 1);
  // Rounds up to whole 64-bit words: 64 slots take 1 word, 65 take 2.
  const size_t words = (static_cast<size_t>(num_slots_) + 63) / 64;
  for (size_t i = 0; i < words; ++i) pending_slots_[i].store(0);
  if (blocked) {
    // A limiter born blocked marks every slot as if it had been consumed, so the first Unblock
    // posts the whole set.
    for (int32_t slot = 0; slot < num_slots_; ++slot) MarkPending(slot);
  }
  ibv_srq_init_attr attributes{};
  attributes.srq_context = nullptr;
  attributes.attr.max_wr = static_cast<uint32_t>(num_slots_);
  attributes.attr.max_sge = 1;
  attributes.attr.srq_limit = 0;
  srq_ = IbVerbs::Get()->ibv_create_srq(protection_domain, &attributes);
  KCHECK(srq_ != nullptr) << ErrnoToString(errno);
  if (!blocked) {
    PostReceive(0);
    for (int32_t slot = 1; slot < num_slots_; ++slot) AsyncPostReceive(slot);
  }
}

RequestLimiter::~RequestLimiter() {
  {
    // The exclusive lock is released before the wait below, because queued posts need the shared
    // lock to see SHUTDOWN and finish. The queue is destroyed only when none of them is left.
    WriterLock lock(&mutex_);
    KCHECK(state_ != State::SHUTDOWN);
    state_ = State::SHUTDOWN;
  }
  queued_posts_.WaitForNoReferences();
  KCHECK(IbVerbs::Get()->ibv_destroy_srq(srq_) == 0) << ErrnoToString(errno);
}

void RequestLimiter::PostReceive(int32_t slot) {
  // Counted before the post, because the receive may complete and ConsumeReceivedBuffer may
  // subtract it before this method returns.
  posted_receives_.fetch_add(1);
  BufferView buffer = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge element{};
  element.addr = reinterpret_cast<uint64_t>(buffer.data());
  element.length = static_cast<uint32_t>(buffer.size());
  element.lkey = RegisteredBufferAllocator::GetLocalKey(buffer, context_id_);
  // The entry's address travels as the work-request id and comes back to ConsumeReceivedBuffer, so
  // receive_buffers_ must never be resized. The view is stored before the post, since a completion
  // may look into the slot at once.
  BufferView* entry = &receive_buffers_[static_cast<size_t>(slot)];
  ibv_recv_wr work_request{};
  work_request.wr_id = WorkRequestId::ForServerReceive(entry).value();
  work_request.next = nullptr;
  work_request.sg_list = &element;
  work_request.num_sge = 1;
  *entry = std::move(buffer);
  ibv_recv_wr* bad_work_request = nullptr;
  const int error = ibv_post_srq_recv(srq_, &work_request, &bad_work_request);
  KCHECK(error == 0) << "Could not post SRQ receive " << ErrnoToString(error);
}

void RequestLimiter::AsyncPostReceive(int32_t slot) {
  queued_posts_.Increase();
  GetBackgroundPostReceiveExecutor().Add("AsyncPostReceive",
                                         [this, slot] { DoAsyncPostReceive(slot); });
}

// The state is read when the task runs, not when it was queued, so a slot whose key was blocked in
// between becomes pending again. The lock is released before the count drops, as the mutex dies
// with the object.
void RequestLimiter::DoAsyncPostReceive(int32_t slot) {
  {
    ReaderLock lock(&mutex_);
    if (state_ == State::OPEN) {
      PostReceive(slot);
    } else if (state_ == State::BLOCKED) {
      MarkPending(slot);
    }
    // SHUTDOWN: the queue is about to go; post nothing into it.
  }
  // The last touch of this object: the destructor may run as soon as the count is 0.
  queued_posts_.Decrease();
}

int32_t RequestLimiter::GetBufferViewSlotId(const BufferView* buffer_view) const {
  KCHECK(buffer_view >= receive_buffers_.data());
  KCHECK(buffer_view < receive_buffers_.data() + receive_buffers_.size());
  return static_cast<int32_t>(buffer_view - receive_buffers_.data());
}

// Slot 70 is bit 6 of word 1. The OR is atomic because several completion threads may mark slots
// of one word while sharing the lock.
void RequestLimiter::MarkPending(int32_t slot) {
  pending_slots_[static_cast<size_t>(slot) / 64].fetch_or(uint64_t{1} << (slot % 64));
}

bool RequestLimiter::ConsumeReceivedBuffer(BufferView* buffer_view) {
  posted_receives_.fetch_sub(1);
  // Held over both the test and the action, which keeps Unblock out: a slot is either marked
  // before Unblock scans the bits, or finds the state OPEN and is posted here.
  ReaderLock lock(&mutex_);
  const int32_t slot = GetBufferViewSlotId(buffer_view);
  KCHECK(state_ == State::OPEN || state_ == State::BLOCKED);
  if (state_ == State::OPEN) {
    PostReceive(slot);
  } else {
    MarkPending(slot);
  }
  return true;
}

void RequestLimiter::Block() {
  WriterLock lock(&mutex_);
  KCHECK(state_ == State::OPEN);
  state_ = State::BLOCKED;
}

void RequestLimiter::Unblock() {
  WriterLock lock(&mutex_);
  KCHECK(state_ == State::BLOCKED);
  ++unblock_events_;
  state_ = State::OPEN;
  bool first = true;
  // With slots 3, 5 and 70 pending, 3 is posted here and 5 and 70 are queued; the queued posts
  // wait until this exclusive lock is released.
  for (int32_t slot = 0; slot < num_slots_; ++slot) {
    const uint64_t bit = uint64_t{1} << (slot % 64);
    std::atomic<uint64_t>& word = pending_slots_[static_cast<size_t>(slot) / 64];
    if ((word.load() & bit) == 0) continue;
    word.fetch_and(~bit);
    if (first) {
      PostReceive(slot);
      first = false;
    } else {
      AsyncPostReceive(slot);
    }
  }
}

std::string RequestLimiter::ToString() const {
  ReaderLock lock(&mutex_);
  return key_.ToString() + " receive verbs posted: " + std::to_string(posted_receives_.load()) +
         ", currently blocked: " + (state_ == State::BLOCKED ? "yes" : "no") +
         ", unblock events: " + std::to_string(unblock_events_);
}

AdmissionKeyRequestLimiters::AdmissionKeyRequestLimiters(VerbsContexts* contexts)
    : contexts_(contexts), limiters_(static_cast<size_t>(contexts->count())) {}

AdmissionKeyRequestLimiters::~AdmissionKeyRequestLimiters() = default;

RequestLimiter* AdmissionKeyRequestLimiters::GetOrCreateRequestLimiter(const AdmissionKey& key,
                                                                       VerbsContextId context_id) {
  const size_t index = static_cast<size_t>(context_id.Get());
  {
    ReaderLock lock(&mutex_);
    RequestLimiter* limiter = limiters_.at(index).get();
    if (limiter != nullptr) return limiter;
  }
  WriterLock lock(&mutex_);
  // Looked up again because another thread may have created the limiter between the two locks.
  // block_count_ is read under the same lock, so a concurrent SetTargetBlocked either reaches the
  // new limiter or already shows in its initial state.
  std::unique_ptr<RequestLimiter>& slot = limiters_.at(index);
  if (slot == nullptr) {
    slot = std::make_unique<RequestLimiter>(contexts_->GetContext(context_id)->pd(),
                                            ReceiveSlotsPerTarget(), key, context_id,
                                            block_count_ > 0);
  }
  return slot.get();
}

// Limiters are touched only on the steps from 0 to 1 and from 1 to 0, as Block and Unblock are
// fatal in the wrong state. An unblock at 0 leaves -1, and the next block then only returns the
// count to 0.
void AdmissionKeyRequestLimiters::SetTargetBlocked(bool blocked) {
  WriterLock lock(&mutex_);
  if (blocked) {
    if (block_count_++ == 0) {
      for (const auto& limiter : limiters_) {
        if (limiter != nullptr) limiter->Block();
      }
    }
  } else {
    if (block_count_-- == 1) {
      for (const auto& limiter : limiters_) {
        if (limiter != nullptr) limiter->Unblock();
      }
    }
  }
}

int32_t AdmissionKeyRequestLimiters::block_count() const {
  ReaderLock lock(&mutex_);
  return block_count_;
}

}  // namespace kelvane::rdma
