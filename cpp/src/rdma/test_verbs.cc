/*
 * Fakes the verbs library in memory: heap structs take the place of device objects, and an eventfd
 * that of the completion channel. The IbVerbs constructor fills the function table, while polling
 * and arming are reached through the context's ops. A completion goes from AddCompletionEvent into
 * the context's vector; if the queue is armed, the eventfd is written, DoGetCqEvent consumes that
 * event and DoPollCq copies the entries out. Queue pairs live in a process-wide map under the same
 * lock. Teardown has an order: acknowledge the events, destroy the queue, then its channel, then
 * close the context.
 */
#include "rdma/test_verbs.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/dynamic_library.h"
#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "rdma/verbs_context.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// One fake device context. Functions receive the base and reach the rest by downcast.
struct FakeContext : ibv_context {
  // Value-initialises the C base, so operations that CreateFakeContext does not set stay null.
  FakeContext() : ibv_context{} {}

  // The context owns these three and callers get raw pointers. Null means "none yet", which is how
  // the create functions enforce one of each.
  std::unique_ptr<ibv_comp_channel> completion_channel_;
  std::unique_ptr<ibv_cq> completion_queue_;
  std::unique_ptr<ibv_srq> shared_receive_queue_;
  // The fields below are guarded by the test lock.
  std::vector<ibv_wc> completions;    // every completion since the queue was created
  // Never exceeds completions.size(), since polled entries stay in the vector and only this index
  // moves.
  uint64_t poll_position = 0;         // first completion not yet polled
  int32_t notification_requests = 0;  // not yet consumed by an event
  // While true, no second write is made, so the eventfd counter is at most 1.
  bool event_pending = false;         // written to the eventfd and not yet taken
  int32_t num_events_got_ = 0;        // handed out minus acknowledged
};

struct FakeQueuePair {
  ibv_qp qp_{};
  ibv_qp_attr attr{};
  ibv_qp_init_attr init_attr{};
};

// Process-wide, never destroyed: completion threads may still use it at exit.
struct TestVerbsState {
  Mutex mutex;                                                                // the test lock
  // The unique_ptr keeps each ibv_qp at a fixed address when the map rehashes, as callers hold
  // pointers into the entries.
  std::unordered_map<uint32_t, std::unique_ptr<FakeQueuePair>> queue_pairs_;  // guarded by mutex
  uint32_t next_qp_num = 1;   // guarded by mutex; numbers are never reused
  // Wraps modulo 256; the sum itself means nothing.
  uint8_t touched_bytes = 0;  // guarded by mutex; registered memory is read into it
};

TestVerbsState& TestVerbsShared() {
  static TestVerbsState* const state = new TestVerbsState;
  return *state;
}

// Creates the state during static initialisation; the comma operator drops the reference and
// yields true.
[[maybe_unused]] const bool kTestVerbsStateAtLoad = (TestVerbsShared(), true);

// The cast is unchecked, so the context must come from CreateFakeContext; any other would be
// undefined behaviour.
FakeContext* ToFakeContext(ibv_context* context) { return static_cast<FakeContext*>(context); }

// Reads the region so that a registration of memory the caller does not own shows up at once
// under the sanitizers.
void TouchRegisteredRegion(const void* address, size_t length) {
  TestVerbsState& state = TestVerbsShared();
  MutexLock lock(&state.mutex);
  // Volatile keeps the compiler from dropping reads whose result nobody uses. A length of 0 reads
  // nothing.
  const auto* bytes = static_cast<const volatile uint8_t*>(address);
  for (size_t i = 0; i < length; ++i) state.touched_bytes += bytes[i];
}

// Declares `fake_context` in the caller's scope, so it cannot be wrapped in a block and fits once
// per scope. The last check rejects a queue that is not its context's current one.
#define KELVANE_CHECK_FAKE_QUEUE(cq)                      \
  KCHECK(cq != nullptr);                                  \
  KCHECK(cq->context != nullptr);                         \
  FakeContext* fake_context = ToFakeContext(cq->context); \
  KCHECK(cq == fake_context->completion_queue_.get())

// Never blocks. With 5 completions, a position of 3 and num_entries of 16, it copies 2, moves the
// position to 5 and returns 2; the next call returns 0. A negative num_entries counts as 0.
int DoPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  MutexLock lock(&TestVerbsShared().mutex);
  KELVANE_CHECK_FAKE_QUEUE(cq);
  const uint64_t available = fake_context->completions.size() - fake_context->poll_position;
  const uint64_t taken =
      std::min<uint64_t>(static_cast<uint64_t>(std::max(num_entries, 0)), available);
  std::copy_n(
      fake_context->completions.begin() + static_cast<std::ptrdiff_t>(fake_context->poll_position),
      taken, wc);
  fake_context->poll_position += taken;
  return static_cast<int>(taken);
}

// Only arms: completions already in the queue raise no event, so a caller must poll once more
// after arming or it may sleep on work that is already there.
int DoReqNotifyCq(ibv_cq* cq, int solicited_only) {
  MutexLock lock(&TestVerbsShared().mutex);
  KELVANE_CHECK_FAKE_QUEUE(cq);
  KCHECK(solicited_only == 0) << "solicited_only is not implemented";
  // Arming an armed queue arms it once, as on a device: one event at most follows.
  fake_context->notification_requests = 1;
  return 0;
}

// Returns -1 instead of blocking unless there is an unpolled completion, a request and a written
// event. If the completions were polled first, the event stays pending and can be taken once
// another completion is added.
int DoGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  MutexLock lock(&TestVerbsShared().mutex);
  KCHECK(channel != nullptr);
  KCHECK(channel->context != nullptr);
  FakeContext* fake_context = ToFakeContext(channel->context);
  KCHECK(channel == fake_context->completion_channel_.get());
  KCHECK(fake_context->completion_queue_ != nullptr);
  if (fake_context->poll_position >= fake_context->completions.size() ||
      fake_context->notification_requests < 1 || !fake_context->event_pending) {
    return -1;
  }
  *cq = fake_context->completion_queue_.get();
  *cq_context = fake_context->completion_queue_->cq_context;
  ++fake_context->num_events_got_;
  --fake_context->notification_requests;
  fake_context->event_pending = false;
  int64_t num_events = 0;
  // Reading resets the eventfd counter to 0, so the channel stops being readable. The value must
  // be 1, because event_pending held back further writes.
  const ssize_t read_result = read(channel->fd, &num_events, sizeof(num_events));
  KCHECK(read_result == sizeof(int64_t)) << read_result << ": " << ErrnoToString(errno);
  KCHECK(num_events == 1) << num_events;
  return 0;
}

void DoAckCqEvents(ibv_cq* cq, unsigned int nevents) {
  MutexLock lock(&TestVerbsShared().mutex);
  KELVANE_CHECK_FAKE_QUEUE(cq);
  // Several events may be acknowledged at once. With 2 handed out, acknowledging 3 gives -1 and is
  // fatal.
  fake_context->num_events_got_ -= static_cast<int32_t>(nevents);
  KCHECK(fake_context->num_events_got_ >= 0)
      << "More events acknowledged that the user got: " << fake_context->num_events_got_;
}

// Keeps the state alone and checks no transition, so any state may follow any other; the remaining
// attributes are ignored.
int DoModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) {
  if ((attr_mask & IBV_QP_STATE) != 0) qp->state = attr->qp_state;
  return 0;
}

int DoQueryGid(ibv_context* /*context*/, uint8_t port_num, int index, ibv_gid* gid) {
  KCHECK(port_num == VerbsContext::TEST_PORT);
  KCHECK(index == VerbsContext::TEST_GID_INDEX);
  static constexpr char kFakeGid[] = "ABCDEFGHIJLMNOPQ";
  // The array includes the terminating NUL, so 17 - 1 matches the 16 raw bytes of a GID.
  static_assert(sizeof(kFakeGid) - 1 == sizeof(gid->raw));
  std::memcpy(gid->raw, kFakeGid, sizeof(gid->raw));
  return 0;
}

ibv_comp_channel* DoCreateCompChannel(ibv_context* context) {
  KCHECK(context != nullptr);
  FakeContext* fake_context = ToFakeContext(context);
  KCHECK(fake_context->completion_channel_ == nullptr)
      << "More than one fake completion channel per context is not implemented";
  fake_context->completion_channel_ = std::make_unique<ibv_comp_channel>();
  fake_context->completion_channel_->context = context;
  // Starts at 0, hence unreadable until a completion is signalled. Non-blocking matters because
  // DoGetCqEvent reads it while holding the test lock.
  fake_context->completion_channel_->fd = eventfd(0, EFD_NONBLOCK);
  fake_context->completion_channel_->refcnt = 0;
  KCHECK(fake_context->completion_channel_->fd >= 0);
  return fake_context->completion_channel_.get();
}

int DoDestroyCompChannel(ibv_comp_channel* channel) {
  KCHECK(channel != nullptr);
  KCHECK(channel->context != nullptr);
  FakeContext* fake_context = ToFakeContext(channel->context);
  KCHECK(channel == fake_context->completion_channel_.get());
  // DoCreateCq raises this count and DoDestroyCq lowers it, so the queue has to go before its
  // channel.
  KCHECK(channel->refcnt == 0) << "Fake completion channel destroyed while reference count is "
                                  "non-zero";
  // The descriptor is stored in the struct that the reset frees, so it is closed first.
  close(channel->fd);
  fake_context->completion_channel_.reset();
  return 0;
}

// Deletes through the derived type, as ibv_context has no virtual destructor and the members would
// otherwise not be destroyed.
int DoCloseDevice(ibv_context* context) {
  KCHECK(context != nullptr);
  // The members go with the context; a channel still open keeps its descriptor.
  delete ToFakeContext(context);
  return 0;
}

ibv_pd* DoAllocPd(ibv_context* context) {
  auto* pd = new ibv_pd{};
  pd->context = context;
  pd->handle = 0;
  return pd;
}

int DoDeallocPd(ibv_pd* pd) {
  KCHECK(pd->context != nullptr);
  delete pd;
  return 0;
}

ibv_cq* DoCreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                   int /*comp_vector*/) {
  MutexLock lock(&TestVerbsShared().mutex);
  KCHECK(context != nullptr);
  FakeContext* fake_context = ToFakeContext(context);
  KCHECK(fake_context->completion_queue_ == nullptr)
      << "More than one fake completion queue is not implemented";
  // A null channel passes only when the context has none; once a channel exists, the queue must be
  // created with it.
  KCHECK(channel == fake_context->completion_channel_.get());
  fake_context->completion_queue_ = std::make_unique<ibv_cq>();
  ibv_cq* cq = fake_context->completion_queue_.get();
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cq_context;
  cq->cqe = cqe;
  if (channel != nullptr) ++channel->refcnt;
  // Completions belong to the context and outlast a destroyed queue, so a new queue must not start
  // with its predecessor's entries.
  fake_context->completions.clear();
  fake_context->poll_position = 0;
  fake_context->notification_requests = 0;
  fake_context->num_events_got_ = 0;
  return cq;
}

int DoDestroyCq(ibv_cq* cq) {
  KCHECK(cq != nullptr);
  KCHECK(cq->context != nullptr);
  FakeContext* fake_context = ToFakeContext(cq->context);
  {
    MutexLock lock(&TestVerbsShared().mutex);
    KCHECK(fake_context->num_events_got_ == 0)
        << "Not all events were acknowledged at ibv_destroy_cq. Real ibverbs "
        << "may hang in this case";
  }
  KCHECK(cq == fake_context->completion_queue_.get());
  if (cq->channel != nullptr) --cq->channel->refcnt;
  fake_context->completion_queue_.reset();
  return 0;
}

// The raw pointer is taken before the unique_ptr moves into the map and stays valid until
// DoDestroyQp, since only ownership moves.
ibv_qp* DoCreateQp(ibv_pd* pd, ibv_qp_init_attr* qp_init_attr) {
  TestVerbsState& state = TestVerbsShared();
  MutexLock lock(&state.mutex);
  const uint32_t number = state.next_qp_num++;
  auto queue_pair = std::make_unique<FakeQueuePair>();
  queue_pair->qp_.context = pd->context;
  queue_pair->qp_.pd = pd;
  queue_pair->qp_.qp_num = number;
  queue_pair->qp_.state = IBV_QPS_UNKNOWN;
  if (qp_init_attr != nullptr) queue_pair->init_attr = *qp_init_attr;
  ibv_qp* qp = &queue_pair->qp_;
  state.queue_pairs_[number] = std::move(queue_pair);
  return qp;
}

// Both outputs must be non-null and are cleared first. Only the state is reported, and only when
// the mask asks for it; init_attr comes back zeroed, not as given at creation.
int DoQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr) {
  *attr = ibv_qp_attr{};
  *init_attr = ibv_qp_init_attr{};
  if ((attr_mask & IBV_QP_STATE) != 0) attr->qp_state = qp->state;
  return 0;
}

int DoDestroyQp(ibv_qp* qp) {
  TestVerbsState& state = TestVerbsShared();
  MutexLock lock(&state.mutex);
  const auto iterator = state.queue_pairs_.find(qp->qp_num);
  KCHECK_AS(iterator != state.queue_pairs_.end(), "iterator != queue_pairs_.end()");
  // Frees the ibv_qp too, so `qp` dangles afterwards. A later AddCompletionEvent for this number
  // throws, unless it skips the check.
  state.queue_pairs_.erase(iterator);
  return 0;
}

int DoQueryPort(ibv_context* /*context*/, uint8_t /*port_num*/, ibv_port_attr* port_attr) {
  *port_attr = ibv_port_attr{};
  port_attr->state = IBV_PORT_ACTIVE;
  port_attr->gid_tbl_len = 3;
  port_attr->lid = 1234;
  port_attr->link_layer = IBV_LINK_LAYER_INFINIBAND;
  return 0;
}

// Reads the whole region, so all `length` bytes must be readable. The two keys differ, so a mix-up
// of local and remote shows, but every region gets the same pair: a key does not identify a
// region.
ibv_mr* DoRegMr(ibv_pd* pd, void* addr, size_t length, int /*access*/) {
  KCHECK(pd->context != nullptr);
  auto* mr = new ibv_mr{};
  mr->context = pd->context;
  mr->addr = addr;
  mr->length = length;
  mr->handle = 123;
  mr->lkey = 789;
  mr->rkey = 456;
  TouchRegisteredRegion(addr, length);
  return mr;
}

int DoDeregMr(ibv_mr* mr) {
  KCHECK(mr != nullptr);
  KCHECK(mr->context != nullptr);
  // Reads the region again, so memory must be deregistered before it is freed.
  TouchRegisteredRegion(mr->addr, mr->length);
  delete mr;
  return 0;
}

ibv_srq* DoCreateSrq(ibv_pd* pd, ibv_srq_init_attr* srq_init_attr) {
  KCHECK(pd != nullptr);
  KCHECK(pd->context != nullptr);
  FakeContext* fake_context = ToFakeContext(pd->context);
  KCHECK(fake_context->shared_receive_queue_ == nullptr)
      << "More than one fake shared receive queue per context is not "
      << "implemented";
  fake_context->shared_receive_queue_ = std::make_unique<ibv_srq>();
  ibv_srq* srq = fake_context->shared_receive_queue_.get();
  srq->context = pd->context;
  // Without init attributes the queue is still created, with a null srq_context.
  srq->srq_context = srq_init_attr != nullptr ? srq_init_attr->srq_context : nullptr;
  srq->pd = pd;
  return srq;
}

int DoDestroySrq(ibv_srq* srq) {
  KCHECK(srq != nullptr);
  KCHECK(srq->context != nullptr);
  FakeContext* fake_context = ToFakeContext(srq->context);
  KCHECK(srq == fake_context->shared_receive_queue_.get());
  fake_context->shared_receive_queue_.reset();
  return 0;
}

const char* DoWcStatusStr(ibv_wc_status status) {
  static constexpr const char* kNames[] = {"IBV_WC_SUCCESS",           "IBV_WC_LOC_LEN_ERR",
                                           "IBV_WC_LOC_QP_OP_ERR",     "IBV_WC_LOC_EEC_OP_ERR",
                                           "IBV_WC_LOC_PROT_ERR",      "IBV_WC_WR_FLUSH_ERR",
                                           "IBV_WC_MW_BIND_ERR",       "IBV_WC_BAD_RESP_ERR",
                                           "IBV_WC_LOC_ACCESS_ERR",    "IBV_WC_REM_INV_REQ_ERR",
                                           "IBV_WC_REM_ACCESS_ERR",    "IBV_WC_REM_OP_ERR",
                                           "IBV_WC_RETRY_EXC_ERR",     "IBV_WC_RNR_RETRY_EXC_ERR",
                                           "IBV_WC_LOC_RDD_VIOL_ERR",  "IBV_WC_REM_INV_RD_REQ_ERR",
                                           "IBV_WC_REM_ABORT_ERR",     "IBV_WC_INV_EECN_ERR",
                                           "IBV_WC_INV_EEC_STATE_ERR", "IBV_WC_FATAL_ERR",
                                           "IBV_WC_RESP_TIMEOUT_ERR",  "IBV_WC_GENERAL_ERR"};
  // Ties the number of names to the enum, not their order: the status is the index, so 5 gives
  // "IBV_WC_WR_FLUSH_ERR".
  static_assert(std::size(kNames) == IBV_WC_GENERAL_ERR + 1);
  const int index = static_cast<int>(status);
  // AddCompletionEvent casts any int to a status, so values outside 0 to 21 can arrive here.
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) {
    return "<unknown ibv_wc_status value>";
  }
  return kNames[index];
}

#undef KELVANE_CHECK_FAKE_QUEUE

}  // namespace

// Polling and arming have no entry here: ibv_poll_cq and ibv_req_notify_cq are inline functions
// that call through the context's ops, which CreateFakeContext sets.
IbVerbs::IbVerbs() {
  ibv_get_cq_event = &DoGetCqEvent;
  ibv_ack_cq_events = &DoAckCqEvents;
  ibv_modify_qp = &DoModifyQp;
  ibv_query_gid = &DoQueryGid;
  ibv_create_comp_channel = &DoCreateCompChannel;
  ibv_destroy_comp_channel = &DoDestroyCompChannel;
  ibv_close_device = &DoCloseDevice;
  ibv_alloc_pd = &DoAllocPd;
  ibv_dealloc_pd = &DoDeallocPd;
  ibv_create_cq = &DoCreateCq;
  ibv_destroy_cq = &DoDestroyCq;
  ibv_create_qp = &DoCreateQp;
  ibv_query_qp = &DoQueryQp;
  ibv_destroy_qp = &DoDestroyQp;
  ibv_query_port = &DoQueryPort;
  ibv_reg_mr = &DoRegMr;
  ibv_dereg_mr = &DoDeregMr;
  ibv_create_srq = &DoCreateSrq;
  ibv_destroy_srq = &DoDestroySrq;
  ibv_wc_status_str = &DoWcStatusStr;
}

ibv_context* CreateFakeContext() {
  auto* fake_context = new FakeContext;
  fake_context->ops.poll_cq = &DoPollCq;
  fake_context->ops.req_notify_cq = &DoReqNotifyCq;
  return fake_context;
}

// For an armed queue, adding A writes the eventfd and adding B does not; one DoGetCqEvent then
// takes the event, and a poll with enough room returns both. The queue must be armed again before
// another event is raised.
void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check, uint64_t wr_id,
                        int status, int opcode, uint32_t byte_len, bool with_imm,
                        uint32_t imm_data) {
  TestVerbsState& state = TestVerbsShared();
  MutexLock lock(&state.mutex);
  KCHECK(context != nullptr);
  if (!skip_qp_check) {
    // at() throws for a number never created; the lock is released on the way out.
    KCHECK_AS(state.queue_pairs_.at(qp_num)->qp_.context == context,
              "queue_pairs_.at(qp_num)->qp_.context == context");
  }
  FakeContext* fake_context = ToFakeContext(context);
  ibv_wc wc{};
  wc.wr_id = wr_id;
  wc.status = static_cast<ibv_wc_status>(status);
  wc.opcode = static_cast<ibv_wc_opcode>(opcode);
  wc.byte_len = byte_len;
  // Stored as given, without a byte-order change, and even when with_imm is false; the flag tells
  // readers whether it counts.
  wc.imm_data = imm_data;
  wc.qp_num = qp_num;
  wc.wc_flags = with_imm ? IBV_WC_WITH_IMM : 0;
  fake_context->completions.push_back(wc);
  ibv_comp_channel* channel = fake_context->completion_channel_.get();
  if (fake_context->notification_requests > 0 && !fake_context->event_pending &&
      channel != nullptr) {
    // An eventfd takes 8-byte writes and adds the value to its counter.
    const int64_t one = 1;
    const ssize_t write_result = write(channel->fd, &one, sizeof(one));
    KCHECK(write_result == sizeof(int64_t));
    fake_context->event_pending = true;
  }
}

bool FakeQueuePairBelongsTo(ibv_context* context, uint32_t qp_num) {
  TestVerbsState& state = TestVerbsShared();
  MutexLock lock(&state.mutex);
  // Uses find, so an unknown number gives false instead of an exception. The answer holds only
  // until another thread destroys the queue pair.
  auto found = state.queue_pairs_.find(qp_num);
  return context != nullptr && found != state.queue_pairs_.end() &&
         found->second->qp_.context == context;
}

}  // namespace kelvane::rdma
