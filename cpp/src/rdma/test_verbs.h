// The in-process test verbs: a replacement of the verbs library that fills the `IbVerbs`
// table (its default constructor, defined with this component) with fake operations and
// creates fake device contexts, so that every RDMA component runs without hardware. Every
// fake object is the real verbs structure, zeroed but for the fields callers read. Misuse that
// the real library would answer with a hang or silent corruption — a queue destroyed with
// unacknowledged events, a second queue or channel per context, more events acknowledged than
// taken — is a fatal assertion naming the rule broken.
//
// Completions are injected with `AddCompletionEvent`. A queue produces one event per
// notification request, for the first completion added while armed: the channel's eventfd
// becomes readable (so it wakes epoll like a real channel), and the event is handed out only
// while unpolled completions exist.
//
// Thread safety: one process-wide test lock serialises the queue, event and queue-pair
// operations, so several threads may poll and inject at once. Creating and destroying
// channels, shared receive queues, protection domains and contexts takes no lock: set-up and
// teardown only. The process-wide state lives until the process ends.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

namespace kelvane::rdma {

// A new fake device context, zeroed but for its poll and notification operations. Closed
// with the table's `ibv_close_device`.
ibv_context* CreateFakeContext();

// Appends one completion to the queue of `context` (a fake context). Unless `skip_qp_check`,
// the queue pair `qp_num` must exist — a number never created throws std::out_of_range — and
// belong to `context` (fatal otherwise). Makes the channel readable when the queue is armed
// and no event is pending.
void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check, uint64_t wr_id,
                        int status, int opcode, uint32_t byte_len, bool with_imm,
                        uint32_t imm_data);

// Whether queue pair `qp_num` exists and belongs to `context`: the checks AddCompletionEvent
// makes, answered instead of enforced (for callers whose numbers come from outside).
bool FakeQueuePairBelongsTo(ibv_context* context, uint32_t qp_num);

}  // namespace kelvane::rdma
