/*
 * Swaps wrappers into the process-wide verbs table so tests can count, inspect and refuse
 * queue-pair calls. Queue-pair wrappers record or refuse a call and otherwise forward it to the
 * saved function, while shared receive queues and the device query are answered here without
 * reaching the saved table. All wrappers are plain functions, so they share one global state under
 * a mutex, and the QueuePairTestDevice methods read or set that same state. The constructor saves
 * and patches the table and the destructor puts it back, so the object must outlive the calls it
 * is meant to observe.
 */
#include "queue_pair_test_device.h"

#include <cerrno>
#include <unordered_map>

#include "rdma/ib_verbs.h"
#include "rdma/verbs_contexts.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

struct DeviceState {
  Mutex mutex;
  // The wrapped functions of the installed table; guarded by mutex.
  struct {
    decltype(IbVerbs::ibv_create_qp) ibv_create_qp = nullptr;
    decltype(IbVerbs::ibv_destroy_qp) ibv_destroy_qp = nullptr;
    decltype(IbVerbs::ibv_modify_qp) ibv_modify_qp = nullptr;
    decltype(IbVerbs::ibv_query_qp) ibv_query_qp = nullptr;
    decltype(IbVerbs::ibv_create_srq) ibv_create_srq = nullptr;
    decltype(IbVerbs::ibv_destroy_srq) ibv_destroy_srq = nullptr;
    decltype(IbVerbs::ibv_query_device) ibv_query_device = nullptr;
  } saved;
  int srqs_created = 0;
  int srqs_live = 0;
  int qps_created = 0;
  int qps_destroyed = 0;
  int receives_posted = 0;
  bool refuse_qps = false;
  // Compared with the requested qp_state; -1 equals no ibv_qp_state value, so nothing is refused.
  int refused_state = -1;
  uint32_t refused_query = 0;
  // Entries stay after a queue pair is destroyed, so lookups still work then; a reused number
  // overwrites its entry.
  std::unordered_map<uint32_t, ibv_qp_init_attr> created;  // by queue-pair number
};

// Never destroyed: the patched table may be used until it is replaced.
DeviceState& State() {
  static auto* state = new DeviceState;
  return *state;
}

// Allows one instance at a time: a second would save the wrappers as the originals, and each
// forwarding wrapper would then call itself.
bool installed = false;

ibv_srq* CreateSrq(ibv_pd* pd, ibv_srq_init_attr* init) {
  auto* srq = new ibv_srq{};
  // ibv_post_srq_recv dispatches through srq->context->ops, so this pointer is what leads posts to
  // PostSrqReceive.
  srq->context = pd->context;
  srq->pd = pd;
  srq->srq_context = init != nullptr ? init->srq_context : nullptr;
  MutexLock lock(&State().mutex);
  ++State().srqs_created;
  ++State().srqs_live;
  return srq;
}

// Frees with delete, so it accepts only queues that came from CreateSrq.
int DestroySrq(ibv_srq* srq) {
  delete srq;
  MutexLock lock(&State().mutex);
  --State().srqs_live;
  return 0;
}

int PostSrqReceive(ibv_srq* /*srq*/, ibv_recv_wr* work_request, ibv_recv_wr** /*bad*/) {
  MutexLock lock(&State().mutex);
  // Counts requests, not calls: one post with a chain of three adds 3.
  for (; work_request != nullptr; work_request = work_request->next) ++State().receives_posted;
  return 0;
}

ibv_qp* CreateQp(ibv_pd* pd, ibv_qp_init_attr* init) {
  decltype(IbVerbs::ibv_create_qp) create = nullptr;
  {
    // The lock covers only the shared state and is released before forwarding, so the wrapped
    // function never runs under it.
    MutexLock lock(&State().mutex);
    if (State().refuse_qps) {
      errno = ENOMEM;
      return nullptr;
    }
    create = State().saved.ibv_create_qp;
  }
  ibv_qp* qp = create(pd, init);
  MutexLock lock(&State().mutex);
  ++State().qps_created;
  // Shallow copy taken after the call: the srq and send_cq pointers are kept, not what they point
  // to.
  State().created[qp->qp_num] = *init;
  return qp;
}

int DestroyQp(ibv_qp* qp) {
  decltype(IbVerbs::ibv_destroy_qp) destroy = nullptr;
  {
    MutexLock lock(&State().mutex);
    // Counted before forwarding, so the total includes calls whose wrapped destroy returns an
    // error.
    ++State().qps_destroyed;
    destroy = State().saved.ibv_destroy_qp;
  }
  return destroy(qp);
}

int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  decltype(IbVerbs::ibv_modify_qp) modify = nullptr;
  {
    MutexLock lock(&State().mutex);
    // qp_state is meaningful only when the mask has IBV_QP_STATE. With IBV_QPS_RTR refused, a move
    // to RTR gets EINVAL, but a change of other attributes is forwarded even if qp_state happens
    // to hold RTR.
    if ((mask & IBV_QP_STATE) != 0 && static_cast<int>(attr->qp_state) == State().refused_state) {
      return EINVAL;
    }
    modify = State().saved.ibv_modify_qp;
  }
  return modify(qp, attr, mask);
}

int QueryQp(ibv_qp* qp, ibv_qp_attr* attr, int mask, ibv_qp_init_attr* init) {
  decltype(IbVerbs::ibv_query_qp) query = nullptr;
  {
    MutexLock lock(&State().mutex);
    if (qp->qp_num == State().refused_query) {
      errno = EIO;
      return EIO;
    }
    query = State().saved.ibv_query_qp;
  }
  return query(qp, attr, mask, init);
}

// The test verbs have no device query; a device with room for every queue pair we ask for.
int QueryDevice(ibv_context* /*context*/, ibv_device_attr* attr) {
  *attr = ibv_device_attr{};
  // Fields not set here stay zero from the reset above.
  attr->max_qp_wr = 16384;
  attr->max_sge = 32;
  attr->max_cqe = 1 << 20;
  attr->max_srq_wr = 16384;
  attr->max_srq_sge = 32;
  attr->max_qp_rd_atom = 16;
  attr->max_qp_init_rd_atom = 16;
  return 0;
}

}  // namespace

QueuePairTestDevice::QueuePairTestDevice(VerbsContexts* contexts) {
  KCHECK(!installed);
  installed = true;
  IbVerbs* verbs = IbVerbs::Get();
  DeviceState& state = State();
  MutexLock lock(&state.mutex);
  // Saving must come before patching below, or the wrappers would forward to themselves.
  state.saved.ibv_create_qp = verbs->ibv_create_qp;
  state.saved.ibv_destroy_qp = verbs->ibv_destroy_qp;
  state.saved.ibv_modify_qp = verbs->ibv_modify_qp;
  state.saved.ibv_query_qp = verbs->ibv_query_qp;
  state.saved.ibv_create_srq = verbs->ibv_create_srq;
  state.saved.ibv_destroy_srq = verbs->ibv_destroy_srq;
  state.saved.ibv_query_device = verbs->ibv_query_device;
  // The state outlives each instance, so counters, refusals and recorded queue pairs are cleared
  // for the new one.
  state.srqs_created = state.srqs_live = state.qps_created = state.qps_destroyed = 0;
  state.receives_posted = 0;
  state.refuse_qps = false;
  state.refused_state = -1;
  state.refused_query = 0;
  state.created.clear();
  verbs->ibv_create_qp = &CreateQp;
  verbs->ibv_destroy_qp = &DestroyQp;
  verbs->ibv_modify_qp = &ModifyQp;
  verbs->ibv_query_qp = &QueryQp;
  verbs->ibv_create_srq = &CreateSrq;
  verbs->ibv_destroy_srq = &DestroySrq;
  verbs->ibv_query_device = &QueryDevice;
  for (int32_t id = 0; id < contexts->count(); ++id) {
    // Posting goes through each context's ops rather than the IbVerbs table, so every context is
    // patched separately.
    contexts->GetContext(VerbsContextId(id))->context()->ops.post_srq_recv = &PostSrqReceive;
  }
}

QueuePairTestDevice::~QueuePairTestDevice() {
  IbVerbs* verbs = IbVerbs::Get();
  DeviceState& state = State();
  MutexLock lock(&state.mutex);
  verbs->ibv_create_qp = state.saved.ibv_create_qp;
  verbs->ibv_destroy_qp = state.saved.ibv_destroy_qp;
  verbs->ibv_modify_qp = state.saved.ibv_modify_qp;
  verbs->ibv_query_qp = state.saved.ibv_query_qp;
  verbs->ibv_create_srq = state.saved.ibv_create_srq;
  verbs->ibv_destroy_srq = state.saved.ibv_destroy_srq;
  verbs->ibv_query_device = state.saved.ibv_query_device;
  installed = false;
}

int QueuePairTestDevice::srqs_created() const {
  MutexLock lock(&State().mutex);
  return State().srqs_created;
}

int QueuePairTestDevice::srqs_live() const {
  MutexLock lock(&State().mutex);
  return State().srqs_live;
}

int QueuePairTestDevice::qps_created() const {
  MutexLock lock(&State().mutex);
  return State().qps_created;
}

int QueuePairTestDevice::qps_destroyed() const {
  MutexLock lock(&State().mutex);
  return State().qps_destroyed;
}

int QueuePairTestDevice::receives_posted() const {
  MutexLock lock(&State().mutex);
  return State().receives_posted;
}

// Returns null for an unrecorded number and also for a queue pair created without a shared receive
// queue.
ibv_srq* QueuePairTestDevice::SrqOf(uint32_t qp_num) const {
  MutexLock lock(&State().mutex);
  const auto found = State().created.find(qp_num);
  return found == State().created.end() ? nullptr : found->second.srq;
}

// Reports the send completion queue; a different recv_cq would not show here.
ibv_cq* QueuePairTestDevice::CqOf(uint32_t qp_num) const {
  MutexLock lock(&State().mutex);
  const auto found = State().created.find(qp_num);
  return found == State().created.end() ? nullptr : found->second.send_cq;
}

// Stays in force until called with false; existing queue pairs are unaffected.
void QueuePairTestDevice::RefuseQueuePairs(bool refuse) {
  MutexLock lock(&State().mutex);
  State().refuse_qps = refuse;
}

// Holds a single state, so each call replaces the last; -1 lifts the refusal.
void QueuePairTestDevice::RefuseModifyTo(int state) {
  MutexLock lock(&State().mutex);
  State().refused_state = state;
}

void QueuePairTestDevice::RefuseQuery(uint32_t qp_num) {
  MutexLock lock(&State().mutex);
  State().refused_query = qp_num;
}

}  // namespace kelvane::rdma
