// The control interface of the loopback verbs provider, a test-only libibverbs.so.1 whose
// devices, queue pairs and memory regions move bytes between queue pairs of one process. The
// verbs functions themselves are the usual exported names; these extra functions let a test
// look at what the library did and inject faults. Tests reach them by loading the provider
// (dlopen of the same file gives the same state) and resolving the names.
//
// Devices come from the environment variable LOOPBACK_VERBS_DEVICES, read at the first call:
// entries separated by ';', each "name,link,state,lid,gid|gid|..." with link "ib" or "eth",
// state "active" or "down" and the GIDs as IPv6 texts (one port per device, port 1). Unset,
// there is one InfiniBand device "loop0" with LID 1 and the GID fe80::1.
//
// Every function is thread-safe: one provider lock guards all state, and no lock is held while
// a caller blocks in ibv_get_cq_event. Work is carried out on the posting thread (synchronous
// mode, the default) or by a progress thread (LOOPBACK_VERBS_PROGRESS=thread or the mode
// function), which wakes on every post.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device contexts opened and not closed; contexts opened and closed since load.
int loopback_verbs_open_contexts(void);
int loopback_verbs_opened_total(void);
int loopback_verbs_closed_total(void);
// Memory regions registered and not deregistered.
int loopback_verbs_live_regions(void);

// 0 synchronous, 1 progress thread. Switching waits for no work.
void loopback_verbs_set_progress_thread(int enabled);
// While held, posted work is queued but not carried out (a slow device); release carries it
// out. Deterministic in both modes.
void loopback_verbs_hold(int held);
// The next `count` posts (send, receive or SRQ receive) fail with `error`.
void loopback_verbs_fail_posts(int count, int error);
// The next `count` sends that carry bytes (of any pair; bare ACKs and keep-alives pass) fail on
// the wire: the sender's completion has `status` (an ibv_wc_status), nothing reaches the peer,
// and both pairs move to the error state, as when a link or the peer's host fails
// mid-transfer.
void loopback_verbs_fail_sends(int count, int status);
// The next `count` completions are lost (never reach their queue).
void loopback_verbs_lose_completions(int count);
// A queue pair that stops answering: work addressed to it waits, as on a device still
// retrying, until the sender's pair is moved to the error state. (Work for a queue pair that
// was destroyed fails at once with IBV_WC_RETRY_EXC_ERR, as once a device's retries run out.)
void loopback_verbs_set_unresponsive(uint32_t qp_num, int unresponsive);

// The attribute masks of every ibv_modify_qp of `qp_num`, in order; returns how many there
// were (at most `capacity` are written). The states moved to are in `states` when not null.
int loopback_verbs_modify_history(uint32_t qp_num, int* masks, int* states, int capacity);
// The current state of `qp_num` (IBV_QPS_*), -1 for an unknown pair.
int loopback_verbs_qp_state(uint32_t qp_num);

#ifdef __cplusplus
}
#endif
