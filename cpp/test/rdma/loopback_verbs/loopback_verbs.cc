// The loopback verbs provider: the exported verbs functions over devices, queue pairs and
// memory regions that live in this process. SEND copies into the peer's next receive, RDMA
// READ copies out of a region that the remote key names; both complete as a reliable-connected
// device does, errors move the pairs to the error state and flush what they hold, and work
// for a peer whose queue pair was destroyed fails with the retry error. Moves between states
// need the attributes a device requires (on a RoCE port a global route). Test-only:
// written from the verbs header's declarations and the behaviour our RDMA code relies on.
#include "loopback_verbs.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <infiniband/verbs.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The header turns these into macros over inline wrappers; the provider defines the symbols.
#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

namespace {

// These limits are both reported by ibv_query_device and enforced when queues are created, so a
// caller that sizes its queues from the report is not refused.
constexpr int kMaxQueuePairWorkRequests = 16384;
constexpr int kMaxScatterGather = 32;
constexpr int kMaxCompletionQueueEntries = 4194303;
constexpr int kMaxSharedReceiveWorkRequests = 32767;
constexpr uint32_t kRemoteKeyBit = 0x00800000;  // rkey = lkey | bit: mixing them up fails
// The attributes a reliable-connected queue pair's moves require.
constexpr int kInitAttributes = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrAttributes = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                               IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtsAttributes = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                               IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;

// In this and the following wrappers the verbs structure is the first member. Callers hold a
// pointer to that member, and the functions below cast it straight back to the wrapper, which
// works only at offset zero.
struct LoopDevice {
  ibv_device device{};  // first: the library hands out its address
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  ibv_port_state state = IBV_PORT_ACTIVE;
  uint16_t lid = 1;
  std::vector<ibv_gid> gids;
};

struct LoopContext {
  ibv_context context{};
  LoopDevice* device = nullptr;
};

struct Region {
  ibv_mr mr{};
  // The access bits given at registration. FindRegionLocked compares them with what each operation
  // needs.
  int access = 0;
};

struct ReceiveRequest {
  uint64_t wr_id = 0;
  std::vector<ibv_sge> sges;
};

// A posted send or read, copied out of the caller's work request so that the request itself can be
// reused once the post returns. The data is copied at that time only for inline sends; otherwise
// the entries still point at the caller's memory.
struct SendRequest {
  uint64_t wr_id = 0;
  ibv_wr_opcode opcode = IBV_WR_SEND;
  bool signaled = false;
  uint32_t imm_data = 0;  // network order, as posted
  std::vector<ibv_sge> sges;
  bool is_inline = false;
  std::vector<uint8_t> inline_bytes;  // taken at post time
  uint64_t remote_addr = 0;
  uint32_t rkey = 0;
};

struct LoopCq {
  ibv_cq cq{};
  std::deque<ibv_wc> entries;
  // entries.size(), also read without the provider's lock: polling an empty queue takes no
  // lock, as on a device, so that busy pollers do not stall the posting threads.
  std::atomic<size_t> count{0};
  // Set by LoopReqNotifyCq and cleared by the next completion, so one arming gives at most one
  // event.
  bool armed = false;
  // Events handed out and events acknowledged. ibv_destroy_cq refuses while the two differ.
  uint32_t events_got = 0;
  uint32_t events_acked = 0;
};

struct LoopChannel {
  ibv_comp_channel channel{};
  std::deque<LoopCq*> events;  // one per event written to the descriptor
};

struct LoopSrq {
  ibv_srq srq{};
  std::deque<ReceiveRequest> receives;
  uint32_t max_wr = 0;
};

struct LoopQp {
  ibv_qp qp{};
  ibv_qp_cap cap{};
  bool sq_sig_all = false;
  // Stays 0 until a modify sets it. Queue pair numbers start at 0x100, so 0 does not name a pair.
  uint32_t dest_qp_num = 0;
  int access_flags = 0;
  std::deque<SendRequest> sends;  // posted, not carried out
  std::deque<ReceiveRequest> receives;
  std::vector<std::pair<int, int>> history;  // (mask, state after)
  bool unresponsive = false;
};

// Everything, guarded by `mutex`. Destroyed when the library is unloaded, unless a progress
// thread was started: the library then stays loaded and the state lives until the process
// ends. Pairs, regions and queues still held then are the caller's leak.
struct Provider {
  // Frees the devices only, since the provider is their sole owner.
  ~Provider() {
    for (LoopDevice* device : devices) delete device;
  }

  std::mutex mutex;
  std::condition_variable work;  // the progress thread waits for posts
  std::vector<LoopDevice*> devices;
  bool devices_read = false;
  std::unordered_map<uint32_t, LoopQp*> queue_pairs;
  std::unordered_map<uint32_t, Region*> regions;  // by local key
  // Numbers and keys are counted upwards and not handed out again after a destroy, so work
  // addressed to a destroyed pair finds no pair instead of reaching a newer one.
  uint32_t next_qp_num = 0x100;
  uint32_t next_key = 0x10;
  int open_contexts = 0;
  int opened_total = 0;
  int closed_total = 0;
  bool progress_thread = false;
  bool thread_started = false;
  // Tells the progress thread that there is work. A notify sent while the thread is busy is not
  // waited for by anyone, but this flag is still set when it looks again.
  bool pending = false;
  bool held = false;
  int failing_posts = 0;
  int failing_error = 0;
  int lost_completions = 0;
  int failing_sends = 0;
  ibv_wc_status failing_send_status = IBV_WC_SUCCESS;
  // Kept by number and apart from the pairs, so that a pair can be marked before it is created;
  // ibv_create_qp looks its new number up here.
  std::map<uint32_t, bool> unresponsive_numbers;
};

Provider* provider_instance = nullptr;

// Creates the state on first use, which the language makes thread-safe for a local static. The
// second pointer lets the unload function see whether a state exists without creating one.
Provider& State() {
  static Provider* const provider = provider_instance = new Provider;
  return *provider;
}

// At unload (and at exit), when no progress thread may still use the state.
__attribute__((destructor)) void ReleaseProviderAtUnload() {
  if (provider_instance != nullptr && !provider_instance->thread_started) {
    delete provider_instance;
    provider_instance = nullptr;
  }
}

bool ParseGid(const std::string& text, ibv_gid* gid) {
  return inet_pton(AF_INET6, text.c_str(), gid->raw) == 1;
}

// LOOPBACK_VERBS_DEVICES; see the header. A malformed entry is left out.
void ReadDevicesLocked(Provider& p) {
  // The environment is read once, at the first call that needs it; changing the variables later
  // has no effect.
  if (p.devices_read) return;
  p.devices_read = true;
  const char* spec = getenv("LOOPBACK_VERBS_DEVICES");
  std::string text = spec != nullptr ? spec : "loop0,ib,active,1,fe80::1";
  if (const char* mode = getenv("LOOPBACK_VERBS_PROGRESS")) {
    p.progress_thread = std::string(mode) == "thread";
  }
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    if (entry.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream parts(entry);
    std::string field;
    while (std::getline(parts, field, ',')) fields.push_back(field);
    if (fields.size() < 4 || fields[0].empty() || fields[0].size() >= IBV_SYSFS_NAME_MAX) continue;
    auto* device = new LoopDevice;
    snprintf(device->device.name, sizeof(device->device.name), "%s", fields[0].c_str());
    // The index is the number of devices accepted so far, so an entry that was left out does not
    // leave a gap in the numbering.
    snprintf(device->device.dev_name, sizeof(device->device.dev_name), "uverbs%zu",
             p.devices.size());
    snprintf(device->device.dev_path, sizeof(device->device.dev_path),
             "/sys/class/infiniband_verbs/uverbs%zu", p.devices.size());
    snprintf(device->device.ibdev_path, sizeof(device->device.ibdev_path),
             "/sys/class/infiniband/%s", fields[0].c_str());
    device->device.node_type = IBV_NODE_CA;
    device->device.transport_type = IBV_TRANSPORT_IB;
    // Only the exact words "eth" and "active" are recognised. Other text gives an InfiniBand link
    // or a port that is down.
    device->link_layer = fields[1] == "eth" ? IBV_LINK_LAYER_ETHERNET : IBV_LINK_LAYER_INFINIBAND;
    device->state = fields[2] == "active" ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
    device->lid = static_cast<uint16_t>(strtoul(fields[3].c_str(), nullptr, 10));
    if (fields.size() > 4) {
      std::stringstream gids(fields[4]);
      std::string gid_text;
      while (std::getline(gids, gid_text, '|')) {
        ibv_gid gid{};
        // A GID that does not parse is dropped, and the ones after it move down an index, which
        // matters to callers that address GIDs by position.
        if (ParseGid(gid_text, &gid)) device->gids.push_back(gid);
      }
    }
    p.devices.push_back(device);
  }
}

// --- completions --------------------------------------------------------------------------

// Completion channels signalled while the provider lock is held; written once it is released:
// the thread a write wakes takes the lock at once and must not find it still held by the
// thread that woke it.
thread_local std::vector<int> pending_notifications;

// Adds one to the eventfd for each signalled event. The list belongs to the calling thread, so a
// thread writes only for the completions it produced itself.
void FlushNotifications() {
  const uint64_t one = 1;
  for (const int fd : pending_notifications) {
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof(one));
  }
  pending_notifications.clear();
}

// The provider lock of one call; the completion channels it signalled are written after it.
class ProviderLock {
 public:
  explicit ProviderLock(Provider& p) : lock_(p.mutex) {}
  ~ProviderLock() {
    // Unlocked by hand because the member's own destructor runs after this body, and the writes
    // would then happen with the lock still held.
    lock_.unlock();
    FlushNotifications();
  }
  ProviderLock(const ProviderLock&) = delete;
  ProviderLock& operator=(const ProviderLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Every completion passes through here. The entry is queued and counted before the event is
// recorded, so a thread woken by the event finds something to poll.
void CompleteLocked(Provider& p, ibv_cq* cq, const ibv_wc& wc) {
  if (cq == nullptr) return;
  // A lost completion leaves no trace: no entry, no event, and the queue stays armed. The count
  // applies to whichever queue completes next, and failures and flushes use it up as well.
  if (p.lost_completions > 0) {
    --p.lost_completions;
    return;
  }
  auto* loop_cq = reinterpret_cast<LoopCq*>(cq);
  loop_cq->entries.push_back(wc);
  // The release store pairs with the acquire load in LoopPollCq, which reads the count without the
  // lock.
  loop_cq->count.store(loop_cq->entries.size(), std::memory_order_release);
  // Three completions after one arming give three entries but a single event. Completions that
  // arrive while the queue is not armed give none, so a consumer has to poll once more after
  // arming.
  if (loop_cq->armed && cq->channel != nullptr) {
    loop_cq->armed = false;
    reinterpret_cast<LoopChannel*>(cq->channel)->events.push_back(loop_cq);
    pending_notifications.push_back(cq->channel->fd);
  }
}

ibv_wc Completion(LoopQp* qp, uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                  uint32_t byte_len) {
  // Zeroed first, so that wc_flags and imm_data mean "no immediate data" unless the caller fills
  // them in.
  ibv_wc wc{};
  wc.wr_id = wr_id;
  wc.status = status;
  wc.opcode = opcode;
  wc.byte_len = byte_len;
  wc.qp_num = qp->qp.qp_num;
  return wc;
}

ibv_wc_opcode SendCompletionOpcode(ibv_wr_opcode opcode) {
  return opcode == IBV_WR_RDMA_READ ? IBV_WC_RDMA_READ
                                    : (opcode == IBV_WR_RDMA_WRITE ||
                                       opcode == IBV_WR_RDMA_WRITE_WITH_IMM)
                                          ? IBV_WC_RDMA_WRITE
                                          : IBV_WC_SEND;
}

// Completes the sends `qp` holds with IBV_WC_WR_FLUSH_ERR.
void FlushSendsLocked(Provider& p, LoopQp* qp) {
  while (!qp->sends.empty()) {
    SendRequest request = std::move(qp->sends.front());
    qp->sends.pop_front();
    CompleteLocked(p, qp->qp.send_cq,
                   Completion(qp, request.wr_id, IBV_WC_WR_FLUSH_ERR,
                              SendCompletionOpcode(request.opcode), 0));
  }
}

// Completes everything `qp` holds with IBV_WC_WR_FLUSH_ERR (its SRQ's receives stay).
void FlushLocked(Provider& p, LoopQp* qp) {
  // Sends are flushed before receives, each in the order they were posted.
  FlushSendsLocked(p, qp);
  while (!qp->receives.empty()) {
    const uint64_t wr_id = qp->receives.front().wr_id;
    qp->receives.pop_front();
    CompleteLocked(p, qp->qp.recv_cq, Completion(qp, wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0));
  }
}

void MoveToErrorLocked(Provider& p, LoopQp* qp) {
  // Once the state is no longer RTS, ProgressLocked carries out nothing more for this pair.
  qp->qp.state = IBV_QPS_ERR;
  FlushLocked(p, qp);
}

// --- data movement ------------------------------------------------------------------------

// The region that `key` names with `access` and that covers [address, address + length).
Region* FindRegionLocked(Provider& p, uint32_t key, bool remote, uint64_t address,
                         uint64_t length, int access, ibv_pd* pd) {
  // Regions are stored by local key, so the remote bit is removed for the lookup and the whole key
  // is compared afterwards. The remote key 0x00800010 finds entry 0x10 and matches; a local key
  // 0x10 used as a remote one finds the same entry but differs from its rkey and is refused.
  const auto found = p.regions.find(remote ? (key & ~kRemoteKeyBit) : key);
  if (found == p.regions.end()) return nullptr;
  Region* region = found->second;
  if ((remote ? region->mr.rkey : region->mr.lkey) != key) return nullptr;
  // A key is valid only within the protection domain it was registered in, even though all domains
  // share one map.
  if (region->mr.pd != pd) return nullptr;
  if ((region->access & access) != access) return nullptr;
  const auto start = reinterpret_cast<uint64_t>(region->mr.addr);
  // Written with subtractions so that a huge address or length cannot wrap around. For a region of
  // 0x100 bytes at 0x1000, address 0x10f0 with length 0x10 fits, as 0xf0 is not above 0xf0; with
  // length 0x11 the limit drops to 0xef and it is refused.
  if (address < start || length > region->mr.length || address - start > region->mr.length - length) {
    return nullptr;
  }
  return region;
}

bool LocalSgesValidLocked(Provider& p, const std::vector<ibv_sge>& sges, int access, ibv_pd* pd) {
  for (const ibv_sge& sge : sges) {
    // An empty entry touches no memory, so its key and address are not looked at.
    if (sge.length == 0) continue;
    if (FindRegionLocked(p, sge.lkey, false, sge.addr, sge.length, access, pd) == nullptr) {
      return false;
    }
  }
  return true;
}

uint64_t TotalLength(const std::vector<ibv_sge>& sges) {
  // Summed in 64 bits, since several 32-bit lengths can exceed 32 bits together.
  uint64_t total = 0;
  for (const ibv_sge& sge : sges) total += sge.length;
  return total;
}

// Copies `bytes` into the scatter list (which must hold them).
void Scatter(const std::vector<uint8_t>& bytes, const std::vector<ibv_sge>& sges) {
  size_t offset = 0;
  for (const ibv_sge& sge : sges) {
    if (offset >= bytes.size()) break;
    // Fills each entry before going to the next: 10 bytes over entries of 4 and 8 put 4 in the
    // first and 6 in the second. Whatever room is left stays untouched.
    const size_t n = std::min<size_t>(sge.length, bytes.size() - offset);
    memcpy(reinterpret_cast<void*>(sge.addr), bytes.data() + offset, n);
    offset += n;
  }
}

// Collects the message when the send is carried out, not when it is posted. Without the inline
// flag the caller must leave its buffer unchanged until the completion, as with a device.
std::vector<uint8_t> Gather(const SendRequest& request) {
  if (request.is_inline) return request.inline_bytes;
  std::vector<uint8_t> bytes;
  for (const ibv_sge& sge : request.sges) {
    const auto* source = reinterpret_cast<const uint8_t*>(sge.addr);
    bytes.insert(bytes.end(), source, source + sge.length);
  }
  return bytes;
}

// The peer of `qp` when it answers, else null (the request waits).
LoopQp* AnsweringPeerLocked(Provider& p, LoopQp* qp) {
  if (qp->unresponsive) return nullptr;
  const auto found = p.queue_pairs.find(qp->dest_qp_num);
  if (found == p.queue_pairs.end()) return nullptr;
  LoopQp* peer = found->second;
  if (peer->unresponsive) return nullptr;
  // A peer can receive from RTR on; it needs RTS only to send. In an earlier state, or in the
  // error state, it does not answer and the request waits.
  if (peer->qp.state != IBV_QPS_RTR && peer->qp.state != IBV_QPS_RTS) return nullptr;
  return peer;
}

enum class Step { kDone, kWait };

// Carries out the first send request of `qp`.
Step CarryOutLocked(Provider& p, LoopQp* qp) {
  // A reference into the queue, which is gone after pop_front. That is why each path copies the
  // fields it still needs before popping.
  SendRequest& request = qp->sends.front();
  LoopQp* peer = AnsweringPeerLocked(p, qp);
  // Separates a destroyed peer from one that is merely silent or not ready: only a number without
  // a pair fails at once. An unresponsive sender goes on waiting even then.
  if (peer == nullptr && !qp->unresponsive && !p.queue_pairs.contains(qp->dest_qp_num)) {
    // The peer's queue pair is gone: nothing will ever answer, so a device's retries run out.
    const uint64_t wr_id = request.wr_id;
    const ibv_wc_opcode opcode = SendCompletionOpcode(request.opcode);
    qp->sends.pop_front();
    CompleteLocked(p, qp->qp.send_cq, Completion(qp, wr_id, IBV_WC_RETRY_EXC_ERR, opcode, 0));
    MoveToErrorLocked(p, qp);
    return Step::kDone;
  }
  if (peer == nullptr) return Step::kWait;
  const bool uses_sges = !request.is_inline;
  if (request.opcode == IBV_WR_SEND || request.opcode == IBV_WR_SEND_WITH_IMM) {
    // Reading local memory needs no access flag, hence the 0; key, domain and range are still
    // checked.
    if (uses_sges && !LocalSgesValidLocked(p, request.sges, 0, qp->qp.pd)) {
      const uint64_t wr_id = request.wr_id;
      qp->sends.pop_front();
      CompleteLocked(p, qp->qp.send_cq, Completion(qp, wr_id, IBV_WC_LOC_PROT_ERR, IBV_WC_SEND, 0));
      MoveToErrorLocked(p, qp);
      return Step::kDone;
    }
    // Sends without data pass through and do not use up the count. The check comes before the
    // receive is looked for, so an injected failure needs no posted receive and consumes none.
    if (p.failing_sends > 0 && (request.is_inline ? !request.inline_bytes.empty()
                                                  : TotalLength(request.sges) > 0)) {
      // The wire broke under this send: the sender hears of it, the peer sees nothing, and
      // both pairs go to the error state.
      --p.failing_sends;
      const uint64_t wr_id = request.wr_id;
      qp->sends.pop_front();
      CompleteLocked(p, qp->qp.send_cq,
                     Completion(qp, wr_id, p.failing_send_status, IBV_WC_SEND, 0));
      MoveToErrorLocked(p, peer);
      MoveToErrorLocked(p, qp);
      return Step::kDone;
    }
    // A pair attached to a shared receive queue takes from that queue only, in competition with
    // the other pairs on it.
    std::deque<ReceiveRequest>& receives =
        peer->qp.srq != nullptr ? reinterpret_cast<LoopSrq*>(peer->qp.srq)->receives
                                : peer->receives;
    if (receives.empty()) return Step::kWait;  // receiver not ready: retried
    // The receive is used up whether or not the send then succeeds, and is reported to the peer
    // either way.
    ReceiveRequest receive = std::move(receives.front());
    receives.pop_front();
    const std::vector<uint8_t> bytes = Gather(request);
    const uint64_t wr_id = request.wr_id;
    const bool signaled = request.signaled;
    const bool with_imm = request.opcode == IBV_WR_SEND_WITH_IMM;
    const uint32_t imm_data = request.imm_data;
    qp->sends.pop_front();
    ibv_wc_status receiver_status = IBV_WC_SUCCESS;
    ibv_wc_status sender_status = IBV_WC_SUCCESS;
    // A message of 100 bytes for a receive of 64 copies nothing: the receiver gets a local length
    // error and the sender a remote invalid request error. A receive that fits but lies in memory
    // without local write access gives the other pair of errors.
    if (bytes.size() > TotalLength(receive.sges)) {
      receiver_status = IBV_WC_LOC_LEN_ERR;
      sender_status = IBV_WC_REM_INV_REQ_ERR;
    } else if (!LocalSgesValidLocked(p, receive.sges, IBV_ACCESS_LOCAL_WRITE, peer->qp.pd)) {
      receiver_status = IBV_WC_LOC_PROT_ERR;
      sender_status = IBV_WC_REM_OP_ERR;
    }
    ibv_wc received = Completion(peer, receive.wr_id, receiver_status, IBV_WC_RECV,
                                 static_cast<uint32_t>(bytes.size()));
    received.src_qp = qp->qp.qp_num;
    if (receiver_status == IBV_WC_SUCCESS) {
      Scatter(bytes, receive.sges);
      if (with_imm) {
        received.wc_flags |= IBV_WC_WITH_IMM;
        received.imm_data = imm_data;
      }
    }
    // The receiver's completion is queued before the sender's, so where both pairs share a
    // completion queue they appear in that order.
    CompleteLocked(p, peer->qp.recv_cq, received);
    // An unsignalled send is silent only when it succeeds; its failure is always reported.
    if (signaled || sender_status != IBV_WC_SUCCESS) {
      CompleteLocked(p, qp->qp.send_cq, Completion(qp, wr_id, sender_status, IBV_WC_SEND, 0));
    }
    if (sender_status != IBV_WC_SUCCESS) {
      // Both pairs enter the error state after the completions of this send are queued, so the
      // real cause comes before the flush errors on each side.
      MoveToErrorLocked(p, peer);
      MoveToErrorLocked(p, qp);
    }
    return Step::kDone;
  }
  if (request.opcode == IBV_WR_RDMA_READ) {
    const uint64_t length = TotalLength(request.sges);
    const uint64_t wr_id = request.wr_id;
    const bool signaled = request.signaled;
    // Two grants are needed: remote read on the peer's queue pair and on the region itself. A
    // missing grant, a wrong key and a range outside the region all give the reader the same
    // remote access error.
    Region* source = (peer->access_flags & IBV_ACCESS_REMOTE_READ) != 0
                         ? FindRegionLocked(p, request.rkey, true, request.remote_addr, length,
                                            IBV_ACCESS_REMOTE_READ, peer->qp.pd)
                         : nullptr;
    if (source == nullptr) {
      qp->sends.pop_front();
      CompleteLocked(p, qp->qp.send_cq,
                     Completion(qp, wr_id, IBV_WC_REM_ACCESS_ERR, IBV_WC_RDMA_READ, 0));
      MoveToErrorLocked(p, peer);
      MoveToErrorLocked(p, qp);
      return Step::kDone;
    }
    // The fault lies in the reader's own memory, so only the reader goes to the error state and
    // the peer keeps working.
    if (!LocalSgesValidLocked(p, request.sges, IBV_ACCESS_LOCAL_WRITE, qp->qp.pd)) {
      qp->sends.pop_front();
      CompleteLocked(p, qp->qp.send_cq,
                     Completion(qp, wr_id, IBV_WC_LOC_PROT_ERR, IBV_WC_RDMA_READ, 0));
      MoveToErrorLocked(p, qp);
      return Step::kDone;
    }
    // The remote address is an address in this process, so the read is a plain copy. It goes
    // through a temporary vector, which lets source and destination overlap. The peer gets no
    // completion and loses no receive.
    const auto* from = reinterpret_cast<const uint8_t*>(request.remote_addr);
    Scatter(std::vector<uint8_t>(from, from + length), request.sges);
    qp->sends.pop_front();
    if (signaled) {
      CompleteLocked(p, qp->qp.send_cq,
                     Completion(qp, wr_id, IBV_WC_SUCCESS, IBV_WC_RDMA_READ,
                                static_cast<uint32_t>(length)));
    }
    return Step::kDone;
  }
  // Operations our code never posts.
  const uint64_t wr_id = request.wr_id;
  qp->sends.pop_front();
  // Reached by RDMA WRITE among others: the request fails locally, and the peer is not touched.
  CompleteLocked(p, qp->qp.send_cq, Completion(qp, wr_id, IBV_WC_LOC_QP_OP_ERR, IBV_WC_SEND, 0));
  MoveToErrorLocked(p, qp);
  return Step::kDone;
}

// Carries out posted work until nothing moves. Requests of one pair go in order.
void ProgressLocked(Provider& p) {
  // While held, posts are accepted and stay queued; loopback_verbs_hold(0) kicks them off.
  if (p.held) return;
  bool moved = true;
  // Passes repeat until one carries nothing out. This ends because every kDone has removed at
  // least one request and no step adds any. Nor does a step add or remove queue pairs, so the
  // iteration over the map stays valid.
  while (moved) {
    moved = false;
    for (auto& [number, qp] : p.queue_pairs) {
      while (!qp->sends.empty() && qp->qp.state == IBV_QPS_RTS) {
        // A waiting request holds back those behind it on the same pair, while the other pairs go
        // on.
        if (CarryOutLocked(p, qp) == Step::kWait) break;
        moved = true;
      }
    }
  }
}

void ProgressThread() {
  // Named, so that a profile tells the device's work from the callers'.
  pthread_setname_np(pthread_self(), "loopback-verbs");
  Provider& p = State();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    p.work.wait(lock, [&] { return p.pending; });
    // Cleared before the work is done and under the lock, so a post that comes in while the lock
    // is released below sets it again and is not missed.
    p.pending = false;
    ProgressLocked(p);
    // This thread holds a plain lock instead of a ProviderLock, so it has to release it and write
    // the notifications itself.
    lock.unlock();
    FlushNotifications();
    lock.lock();
  }
}

// After a post or a state change: carry the work out here, or wake the progress thread.
void KickLocked(Provider& p) {
  // Without a progress thread the work is done inside the caller's post, and its completions can
  // be in the queue before the post returns.
  if (!p.progress_thread) {
    ProgressLocked(p);
    return;
  }
  if (!p.thread_started) {
    // The thread runs this library's code until the process ends: never unload it.
    Dl_info self{};
    // RTLD_NOLOAD finds the library that is already loaded instead of loading another, and
    // RTLD_NODELETE then keeps it mapped after the last dlclose.
    if (dladdr(reinterpret_cast<void*>(&ProgressThread), &self) != 0 && self.dli_fname != nullptr) {
      dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    // Also read by ReleaseProviderAtUnload, which must leave the state alone once a thread uses
    // it.
    p.thread_started = true;
    std::thread(&ProgressThread).detach();
  }
  p.pending = true;
  p.work.notify_one();
}

// Uses up one injected failure per work request. Send, receive and shared receive posts draw on
// the same count, so a test that wants to fail a send has to set it after posting its receives.
bool TakeFailingPostLocked(Provider& p, int* error) {
  if (p.failing_posts <= 0) return false;
  --p.failing_posts;
  *error = p.failing_error;
  return true;
}

// --- data-path operations (through the context's operations table) ------------------------

int LoopPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_qp = reinterpret_cast<LoopQp*>(qp);
  int result = 0;
  for (; wr != nullptr; wr = wr->next) {
    int error = 0;
    if (TakeFailingPostLocked(p, &error)) {
      result = error;
    } else if (qp->state != IBV_QPS_RTS && qp->state != IBV_QPS_ERR) {
      result = EINVAL;
    } else if (wr->num_sge < 0 || wr->num_sge > static_cast<int>(loop_qp->cap.max_send_sge)) {
      result = EINVAL;
    } else if (loop_qp->sends.size() >= loop_qp->cap.max_send_wr) {
      result = ENOMEM;
    }
    // The requests before the refused one stay posted. In a chain of three whose second is
    // refused, the first is queued and still carried out below, bad_wr points to the second, and
    // the third is not looked at.
    if (result != 0) {
      if (bad_wr != nullptr) *bad_wr = wr;
      break;
    }
    SendRequest request;
    request.wr_id = wr->wr_id;
    request.opcode = wr->opcode;
    request.signaled = loop_qp->sq_sig_all || (wr->send_flags & IBV_SEND_SIGNALED) != 0;
    request.imm_data = wr->imm_data;
    request.sges.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    request.is_inline = (wr->send_flags & IBV_SEND_INLINE) != 0;
    if (request.is_inline) {
      // The bytes are read now, so the caller may reuse the buffer as soon as the post returns.
      // Inline data needs no registered memory, and its keys are not checked.
      for (const ibv_sge& sge : request.sges) {
        const auto* source = reinterpret_cast<const uint8_t*>(sge.addr);
        request.inline_bytes.insert(request.inline_bytes.end(), source, source + sge.length);
      }
    }
    request.remote_addr = wr->wr.rdma.remote_addr;
    request.rkey = wr->wr.rdma.rkey;
    loop_qp->sends.push_back(std::move(request));
    // Flushed right away, as no later step would pick the request up: ProgressLocked serves only
    // pairs in RTS.
    if (qp->state == IBV_QPS_ERR) FlushSendsLocked(p, loop_qp);
  }
  KickLocked(p);
  return result;
}

int PostReceiveLocked(Provider& p, std::deque<ReceiveRequest>& queue, uint32_t max_wr,
                      uint32_t max_sge, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  for (; wr != nullptr; wr = wr->next) {
    int error = 0;
    // The branch is empty because the call has already stored the injected error.
    if (TakeFailingPostLocked(p, &error)) {
    } else if (wr->num_sge < 0 || wr->num_sge > static_cast<int>(max_sge)) {
      error = EINVAL;
    } else if (queue.size() >= max_wr) {
      error = ENOMEM;
    }
    // As with sends, the receives earlier in the chain stay queued.
    if (error != 0) {
      if (bad_wr != nullptr) *bad_wr = wr;
      return error;
    }
    queue.push_back(ReceiveRequest{wr->wr_id, std::vector<ibv_sge>(wr->sg_list,
                                                                   wr->sg_list + wr->num_sge)});
  }
  return 0;
}

int LoopPostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_qp = reinterpret_cast<LoopQp*>(qp);
  // A pair with a shared receive queue has no receives of its own. RESET refuses them as well,
  // while INIT accepts them, so receives can be in place before the peer starts to send.
  if (qp->srq != nullptr || qp->state == IBV_QPS_RESET) {
    if (bad_wr != nullptr) *bad_wr = wr;
    return EINVAL;
  }
  // A receive posted in the error state waits for the next move to it, as on soft-RoCE of
  // Debian 12's kernel: code that relies on a flush at once hangs here too.
  const int result = PostReceiveLocked(p, loop_qp->receives, loop_qp->cap.max_recv_wr,
                                       loop_qp->cap.max_recv_sge, wr, bad_wr);
  // A new receive may be what a peer's waiting send needs. That send belongs to another pair,
  // which is why progress looks at all of them.
  KickLocked(p);
  return result;
}

int LoopPostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_srq = reinterpret_cast<LoopSrq*>(srq);
  const int result =
      PostReceiveLocked(p, loop_srq->receives, loop_srq->max_wr, kMaxScatterGather, wr, bad_wr);
  KickLocked(p);
  return result;
}

int LoopPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  auto* loop_cq = reinterpret_cast<LoopCq*>(cq);
  // A completion added just after this read is simply found by the next poll. The entries
  // themselves are touched only under the lock.
  if (loop_cq->count.load(std::memory_order_acquire) == 0) return 0;
  Provider& p = State();
  ProviderLock lock(p);
  int taken = 0;
  while (taken < num_entries && !loop_cq->entries.empty()) {
    wc[taken++] = loop_cq->entries.front();
    loop_cq->entries.pop_front();
  }
  loop_cq->count.store(loop_cq->entries.size(), std::memory_order_release);
  return taken;
}

// Arms the queue for the next completion. Entries already waiting raise no event, so the caller
// must poll again after arming or it may sleep on them. Any completion counts, whether solicited
// or not.
int LoopReqNotifyCq(ibv_cq* cq, int /*solicited_only*/) {
  Provider& p = State();
  ProviderLock lock(p);
  reinterpret_cast<LoopCq*>(cq)->armed = true;
  return 0;
}

}  // namespace

// --- exported verbs functions --------------------------------------------------------------

extern "C" {

ibv_device** ibv_get_device_list(int* num_devices) {
  Provider& p = State();
  ProviderLock lock(p);
  ReadDevicesLocked(p);
  // One extra slot, zeroed by calloc, ends the list with a null pointer.
  auto** list = static_cast<ibv_device**>(calloc(p.devices.size() + 1, sizeof(ibv_device*)));
  if (list == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The list holds pointers to devices the provider keeps. Freeing the list releases the array
  // only, so a device pointer taken from it stays usable.
  for (size_t i = 0; i < p.devices.size(); ++i) list[i] = &p.devices[i]->device;
  if (num_devices != nullptr) *num_devices = static_cast<int>(p.devices.size());
  return list;
}

void ibv_free_device_list(ibv_device** list) { free(list); }

const char* ibv_get_device_name(ibv_device* device) { return device->name; }

ibv_context* ibv_open_device(ibv_device* device) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* context = new LoopContext;
  context->device = reinterpret_cast<LoopDevice*>(device);
  context->context.device = device;
  context->context.cmd_fd = -1;
  context->context.async_fd = -1;
  context->context.num_comp_vectors = 1;
  // The verbs header implements posting, polling and arming as inline functions that call through
  // this table. They are not exported symbols, so without these entries the data path would not
  // reach the provider.
  context->context.ops.post_send = &LoopPostSend;
  context->context.ops.post_recv = &LoopPostRecv;
  context->context.ops.post_srq_recv = &LoopPostSrqRecv;
  context->context.ops.poll_cq = &LoopPollCq;
  context->context.ops.req_notify_cq = &LoopReqNotifyCq;
  ++p.open_contexts;
  ++p.opened_total;
  return &context->context;
}

int ibv_close_device(ibv_context* context) {
  Provider& p = State();
  ProviderLock lock(p);
  --p.open_contexts;
  ++p.closed_total;
  delete reinterpret_cast<LoopContext*>(context);
  return 0;
}

int ibv_query_device(ibv_context* context, ibv_device_attr* attr) {
  *attr = ibv_device_attr{};
  snprintf(attr->fw_ver, sizeof(attr->fw_ver), "loopback");
  attr->phys_port_cnt = 1;
  attr->max_qp = 65536;
  attr->max_qp_wr = kMaxQueuePairWorkRequests;
  attr->max_sge = kMaxScatterGather;
  attr->max_cq = 65536;
  attr->max_cqe = kMaxCompletionQueueEntries;
  attr->max_mr = 1 << 24;
  attr->max_mr_size = UINT64_MAX;
  attr->max_pd = 1 << 16;
  attr->max_srq = 1 << 16;
  attr->max_srq_wr = kMaxSharedReceiveWorkRequests;
  attr->max_srq_sge = kMaxScatterGather;
  attr->max_qp_rd_atom = 16;
  attr->max_qp_init_rd_atom = 16;
  // Derived from the LID and stored in network byte order: LID 1 gives 0x1001. Devices with equal
  // LIDs therefore report equal GUIDs.
  attr->node_guid = htobe64(0x1000 + reinterpret_cast<LoopContext*>(context)->device->lid);
  return 0;
}

// Fills the fields of the older, shorter form of the structure only.
int ibv_query_port(ibv_context* context, uint8_t port_num, _compat_ibv_port_attr* compat) {
  if (port_num != 1) return EINVAL;
  auto* attr = reinterpret_cast<ibv_port_attr*>(compat);
  const LoopDevice* device = reinterpret_cast<LoopContext*>(context)->device;
  attr->state = device->state;
  attr->max_mtu = IBV_MTU_4096;
  attr->active_mtu = IBV_MTU_4096;
  attr->gid_tbl_len = static_cast<int>(device->gids.size());
  attr->max_msg_sz = 1U << 31;
  attr->pkey_tbl_len = 1;
  // An Ethernet port has no LID, so 0 is reported whatever the configuration says.
  attr->lid = device->link_layer == IBV_LINK_LAYER_INFINIBAND ? device->lid : 0;
  attr->phys_state = device->state == IBV_PORT_ACTIVE ? 5 : 3;
  attr->link_layer = device->link_layer;
  return 0;
}

int ibv_query_gid(ibv_context* context, uint8_t port_num, int index, ibv_gid* gid) {
  const LoopDevice* device = reinterpret_cast<LoopContext*>(context)->device;
  if (port_num != 1 || index < 0 || index >= static_cast<int>(device->gids.size())) return -1;
  *gid = device->gids[static_cast<size_t>(index)];
  return 0;
}

ibv_pd* ibv_alloc_pd(ibv_context* context) {
  auto* pd = new ibv_pd{};
  pd->context = context;
  return pd;
}

int ibv_dealloc_pd(ibv_pd* pd) {
  Provider& p = State();
  ProviderLock lock(p);
  for (const auto& [key, region] : p.regions) {
    if (region->mr.pd == pd) return EBUSY;
  }
  delete pd;
  return 0;
}

ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, size_t length, int access) {
  Provider& p = State();
  ProviderLock lock(p);
  // A null address is accepted with length 0 only.
  if (pd == nullptr || (addr == nullptr && length > 0)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* region = new Region;
  // The mask keeps the remote bit out of the local key, so that the bit alone tells the two apart.
  // The first region gets lkey 0x10 and rkey 0x00800010.
  const uint32_t key = p.next_key++ & ~kRemoteKeyBit;
  region->mr.context = pd->context;
  region->mr.pd = pd;
  region->mr.addr = addr;
  region->mr.length = length;
  region->mr.handle = key;
  region->mr.lkey = key;
  region->mr.rkey = key | kRemoteKeyBit;
  region->access = access;
  p.regions[key] = region;
  return &region->mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
  Provider& p = State();
  ProviderLock lock(p);
  const auto found = p.regions.find(mr->lkey);
  // The key alone is not enough: the pointer must also be the one handed out, so a copy of the
  // structure is refused.
  if (found == p.regions.end() || &found->second->mr != mr) return EINVAL;
  delete found->second;
  p.regions.erase(found);
  return 0;
}

ibv_comp_channel* ibv_create_comp_channel(ibv_context* context) {
  auto* channel = new LoopChannel;
  channel->channel.context = context;
  // In semaphore mode each read takes exactly one from the counter, so three events need three
  // reads. This keeps the descriptor in step with the channel's list of events.
  channel->channel.fd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  if (channel->channel.fd < 0) {
    delete channel;
    return nullptr;
  }
  return &channel->channel;
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
  Provider& p = State();
  ProviderLock lock(p);
  // The count of completion queues on this channel, so those must be destroyed first.
  if (channel->refcnt > 0) return EBUSY;
  close(channel->fd);
  delete reinterpret_cast<LoopChannel*>(channel);
  return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                      int /*comp_vector*/) {
  Provider& p = State();
  ProviderLock lock(p);
  if (cqe < 1 || cqe > kMaxCompletionQueueEntries) {
    errno = EINVAL;
    return nullptr;
  }
  auto* cq = new LoopCq;
  cq->cq.context = context;
  cq->cq.channel = channel;
  cq->cq.cq_context = cq_context;
  cq->cq.cqe = cqe;
  if (channel != nullptr) ++channel->refcnt;
  return &cq->cq;
}

// Refuses with EBUSY while an event is unacknowledged or a queue pair still uses the queue. With
// two events taken and one acknowledged, a second acknowledgement is needed first.
int ibv_destroy_cq(ibv_cq* cq) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_cq = reinterpret_cast<LoopCq*>(cq);
  // A real library waits here for the missing acknowledgements, forever.
  if (loop_cq->events_got != loop_cq->events_acked) return EBUSY;
  for (const auto& [number, qp] : p.queue_pairs) {
    if (qp->qp.send_cq == cq || qp->qp.recv_cq == cq) return EBUSY;
  }
  if (cq->channel != nullptr) {
    --cq->channel->refcnt;
    // Events of this queue not yet taken go with it.
    auto& events = reinterpret_cast<LoopChannel*>(cq->channel)->events;
    // Removes the pointers to this queue before it is deleted. The descriptor's counter is not
    // lowered, so a later read can succeed without an event behind it.
    for (auto it = events.begin(); it != events.end();) {
      it = *it == loop_cq ? events.erase(it) : it + 1;
    }
  }
  delete loop_cq;
  return 0;
}

int ibv_get_cq_event(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  // The read comes before the lock: waiting with the lock held would block the very post that
  // produces the event.
  uint64_t count = 0;
  // Blocks unless the caller made the descriptor non-blocking.
  if (read(channel->fd, &count, sizeof(count)) != sizeof(count)) return -1;
  Provider& p = State();
  ProviderLock lock(p);
  auto& events = reinterpret_cast<LoopChannel*>(channel)->events;
  // Happens when the queue behind a counted event was destroyed in the meantime; the caller sees
  // it as nothing to take.
  if (events.empty()) {
    errno = EAGAIN;
    return -1;
  }
  LoopCq* loop_cq = events.front();
  events.pop_front();
  ++loop_cq->events_got;
  *cq = &loop_cq->cq;
  *cq_context = loop_cq->cq.cq_context;
  return 0;
}

void ibv_ack_cq_events(ibv_cq* cq, unsigned int nevents) {
  Provider& p = State();
  ProviderLock lock(p);
  // One call may acknowledge several events at once.
  reinterpret_cast<LoopCq*>(cq)->events_acked += nevents;
}

ibv_srq* ibv_create_srq(ibv_pd* pd, ibv_srq_init_attr* attr) {
  if (attr == nullptr || attr->attr.max_wr == 0 ||
      attr->attr.max_wr > static_cast<uint32_t>(kMaxSharedReceiveWorkRequests)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* srq = new LoopSrq;
  srq->srq.context = pd->context;
  srq->srq.pd = pd;
  srq->srq.srq_context = attr->srq_context;
  srq->max_wr = attr->attr.max_wr;
  return &srq->srq;
}

int ibv_destroy_srq(ibv_srq* srq) {
  Provider& p = State();
  ProviderLock lock(p);
  for (const auto& [number, qp] : p.queue_pairs) {
    if (qp->qp.srq == srq) return EBUSY;
  }
  delete reinterpret_cast<LoopSrq*>(srq);
  return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  Provider& p = State();
  ProviderLock lock(p);
  // Only reliable-connected pairs are offered. Both completion queues are required and may be the
  // same one.
  if (attr == nullptr || attr->qp_type != IBV_QPT_RC || attr->send_cq == nullptr ||
      attr->recv_cq == nullptr ||
      attr->cap.max_send_wr > static_cast<uint32_t>(kMaxQueuePairWorkRequests) ||
      attr->cap.max_recv_wr > static_cast<uint32_t>(kMaxQueuePairWorkRequests) ||
      attr->cap.max_send_sge > static_cast<uint32_t>(kMaxScatterGather) ||
      attr->cap.max_recv_sge > static_cast<uint32_t>(kMaxScatterGather)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* qp = new LoopQp;
  qp->qp.context = pd->context;
  qp->qp.qp_context = attr->qp_context;
  qp->qp.pd = pd;
  qp->qp.send_cq = attr->send_cq;
  qp->qp.recv_cq = attr->recv_cq;
  qp->qp.srq = attr->srq;
  qp->qp.qp_num = p.next_qp_num++;
  qp->qp.state = IBV_QPS_RESET;
  qp->qp.qp_type = IBV_QPT_RC;
  qp->cap = attr->cap;
  qp->sq_sig_all = attr->sq_sig_all != 0;
  const auto unresponsive = p.unresponsive_numbers.find(qp->qp.qp_num);
  qp->unresponsive = unresponsive != p.unresponsive_numbers.end() && unresponsive->second;
  p.queue_pairs[qp->qp.qp_num] = qp;
  return &qp->qp;
}

int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_qp = reinterpret_cast<LoopQp*>(qp);
  const ibv_qp_state from = qp->state;
  // Without IBV_QP_STATE the state stays as it is, and the call only changes attributes.
  ibv_qp_state to = (mask & IBV_QP_STATE) != 0 ? attr->qp_state : from;
  if ((mask & IBV_QP_CUR_STATE) != 0 && attr->cur_qp_state != from) return EINVAL;
  // Any state may be kept, reset or put into error. Otherwise the steps go in order from RESET
  // through INIT and RTR to RTS, so INIT to RTS is refused.
  bool allowed = to == from || to == IBV_QPS_RESET || to == IBV_QPS_ERR;
  allowed = allowed || (from == IBV_QPS_RESET && to == IBV_QPS_INIT) ||
            (from == IBV_QPS_INIT && to == IBV_QPS_RTR) ||
            (from == IBV_QPS_RTR && to == IBV_QPS_RTS);
  if (from == IBV_QPS_RESET && to == IBV_QPS_RESET) allowed = true;
  // The attributes each move needs, as a device checks them; a RoCE port also needs a global
  // route in the address vector (its packets are addressed by GID).
  const int needed = from == IBV_QPS_RESET && to == IBV_QPS_INIT
                         ? kInitAttributes
                         : (from == IBV_QPS_INIT && to == IBV_QPS_RTR
                                ? kRtrAttributes
                                : (from == IBV_QPS_RTR && to == IBV_QPS_RTS ? kRtsAttributes : 0));
  // Extra bits are fine, missing ones are not: a move from INIT to RTR without IBV_QP_DEST_QPN is
  // refused.
  if ((mask & needed) != needed) allowed = false;
  const auto* loop_context = reinterpret_cast<LoopContext*>(qp->context);
  if (to == IBV_QPS_RTR && from == IBV_QPS_INIT && (mask & IBV_QP_AV) != 0 &&
      loop_context->device->link_layer == IBV_LINK_LAYER_ETHERNET && attr->ah_attr.is_global == 0) {
    allowed = false;
  }
  // All checks come before the first assignment, so a refused call leaves the pair and its history
  // unchanged.
  if (!allowed) return EINVAL;
  // These two values and the state are all that later operations use. Of the other attributes only
  // the mask is kept, in the history.
  if ((mask & IBV_QP_ACCESS_FLAGS) != 0) loop_qp->access_flags = attr->qp_access_flags;
  if ((mask & IBV_QP_DEST_QPN) != 0) loop_qp->dest_qp_num = attr->dest_qp_num;
  loop_qp->history.emplace_back(mask, to);
  qp->state = to;
  if (to == IBV_QPS_ERR) FlushLocked(p, loop_qp);
  // A reset drops the held work without completions, unlike the error state, which reports each
  // request as flushed.
  if (to == IBV_QPS_RESET) {
    loop_qp->sends.clear();
    loop_qp->receives.clear();
  }
  // Reaching RTR can release a peer's waiting sends, and reaching RTS the pair's own.
  KickLocked(p);
  return 0;
}

// The mask is ignored and everything known is filled in; attributes the provider does not keep
// read as zero.
int ibv_query_qp(ibv_qp* qp, ibv_qp_attr* attr, int /*mask*/, ibv_qp_init_attr* init_attr) {
  Provider& p = State();
  ProviderLock lock(p);
  auto* loop_qp = reinterpret_cast<LoopQp*>(qp);
  *attr = ibv_qp_attr{};
  attr->qp_state = qp->state;
  attr->cur_qp_state = qp->state;
  attr->dest_qp_num = loop_qp->dest_qp_num;
  attr->qp_access_flags = loop_qp->access_flags;
  attr->cap = loop_qp->cap;
  if (init_attr != nullptr) {
    *init_attr = ibv_qp_init_attr{};
    init_attr->send_cq = qp->send_cq;
    init_attr->recv_cq = qp->recv_cq;
    init_attr->srq = qp->srq;
    init_attr->cap = loop_qp->cap;
    init_attr->qp_type = qp->qp_type;
    init_attr->sq_sig_all = loop_qp->sq_sig_all ? 1 : 0;
  }
  return 0;
}

int ibv_destroy_qp(ibv_qp* qp) {
  Provider& p = State();
  ProviderLock lock(p);
  // Work still held goes away without completions. Sends that peers hold for this number get the
  // retry error when work is next carried out.
  p.queue_pairs.erase(qp->qp_num);
  delete reinterpret_cast<LoopQp*>(qp);
  return 0;
}

const char* ibv_wc_status_str(ibv_wc_status status) {
  switch (status) {
    case IBV_WC_SUCCESS: return "success";
    case IBV_WC_LOC_LEN_ERR: return "local length error";
    case IBV_WC_LOC_QP_OP_ERR: return "local QP operation error";
    case IBV_WC_LOC_PROT_ERR: return "local protection error";
    case IBV_WC_WR_FLUSH_ERR: return "Work Request Flushed Error";
    case IBV_WC_REM_INV_REQ_ERR: return "remote invalid request error";
    case IBV_WC_REM_ACCESS_ERR: return "remote access error";
    case IBV_WC_REM_OP_ERR: return "remote operation error";
    case IBV_WC_RETRY_EXC_ERR: return "transport retry counter exceeded";
    default: return "unknown";
  }
}

// --- control ------------------------------------------------------------------------------

int loopback_verbs_open_contexts(void) {
  ProviderLock lock(State());
  return State().open_contexts;
}

int loopback_verbs_opened_total(void) {
  ProviderLock lock(State());
  return State().opened_total;
}

int loopback_verbs_closed_total(void) {
  ProviderLock lock(State());
  return State().closed_total;
}

int loopback_verbs_live_regions(void) {
  ProviderLock lock(State());
  return static_cast<int>(State().regions.size());
}

void loopback_verbs_set_progress_thread(int enabled) {
  Provider& p = State();
  ProviderLock lock(p);
  // Read first because it also sets progress_thread from the environment; done later, it would
  // overwrite the choice made here.
  ReadDevicesLocked(p);
  // Turning it off makes callers carry the work out again, but a thread that was started goes on
  // waiting in the background.
  p.progress_thread = enabled != 0;
  KickLocked(p);
}

void loopback_verbs_hold(int held) {
  Provider& p = State();
  ProviderLock lock(p);
  p.held = held != 0;
  KickLocked(p);
}

void loopback_verbs_fail_posts(int count, int error) {
  ProviderLock lock(State());
  // Replaces what is left of an earlier count, so 0 cancels it.
  State().failing_posts = count;
  State().failing_error = error;
}

void loopback_verbs_fail_sends(int count, int status) {
  ProviderLock lock(State());
  State().failing_sends = count;
  State().failing_send_status = static_cast<ibv_wc_status>(status);
}

void loopback_verbs_lose_completions(int count) {
  ProviderLock lock(State());
  State().lost_completions = count;
}

void loopback_verbs_set_unresponsive(uint32_t qp_num, int unresponsive) {
  Provider& p = State();
  ProviderLock lock(p);
  p.unresponsive_numbers[qp_num] = unresponsive != 0;
  const auto found = p.queue_pairs.find(qp_num);
  if (found != p.queue_pairs.end()) found->second->unresponsive = unresponsive != 0;
  // Work that waited for the pair moves as soon as it answers again.
  KickLocked(p);
}

// Writes at most `capacity` entries but returns the full number of moves, so a result above the
// capacity means the list was cut. With three moves and room for two it writes two and returns 3.
// Either array may be null, and an unknown number gives 0.
int loopback_verbs_modify_history(uint32_t qp_num, int* masks, int* states, int capacity) {
  Provider& p = State();
  ProviderLock lock(p);
  const auto found = p.queue_pairs.find(qp_num);
  if (found == p.queue_pairs.end()) return 0;
  const auto& history = found->second->history;
  for (size_t i = 0; i < history.size() && static_cast<int>(i) < capacity; ++i) {
    if (masks != nullptr) masks[i] = history[i].first;
    if (states != nullptr) states[i] = history[i].second;
  }
  return static_cast<int>(history.size());
}

int loopback_verbs_qp_state(uint32_t qp_num) {
  Provider& p = State();
  ProviderLock lock(p);
  const auto found = p.queue_pairs.find(qp_num);
  // No queue pair state has the value -1, so it marks a number without a pair.
  return found == p.queue_pairs.end() ? -1 : static_cast<int>(found->second->qp.state);
}

}  // extern "C"
