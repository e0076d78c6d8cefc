// The loopback verbs provider against what our RDMA code expects of a reliable-connected
// device: SEND with immediate data and RDMA READ between two queue pairs, remote access
// errors that move both pairs to the error state and flush them, completion events, limits,
// fault injection and the progress thread; and the registered allocator over its domains.
// The provider is loaded by path into the verbs table, as the production loader would find it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/dynamic_library.h"
#include "loopback_verbs.h"
#include "net/buffer.h"
#include "rdma/ib_verbs.h"
#include "rdma/registered_buffer_allocator.h"

namespace kelvane::rdma::loopback_verbs_test {
namespace {

// KELVANE_LOOPBACK_VERBS_DIR has to be defined as a string literal when this is compiled, because
// it is joined to the file name by literal concatenation.
constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";

// The provider's control functions, resolved from the loaded library.
struct Control {
  // Each pointer leads into the loaded library, so a Control must be dropped before the library it
  // was resolved from; TearDown keeps that order.
  explicit Control(const DynamicLibrary& library)
      : open_contexts(Get<int (*)()>(library, "loopback_verbs_open_contexts")),
        live_regions(Get<int (*)()>(library, "loopback_verbs_live_regions")),
        set_progress_thread(Get<void (*)(int)>(library, "loopback_verbs_set_progress_thread")),
        hold(Get<void (*)(int)>(library, "loopback_verbs_hold")),
        fail_posts(Get<void (*)(int, int)>(library, "loopback_verbs_fail_posts")),
        lose_completions(Get<void (*)(int)>(library, "loopback_verbs_lose_completions")),
        set_unresponsive(Get<void (*)(uint32_t, int)>(library, "loopback_verbs_set_unresponsive")),
        modify_history(Get<int (*)(uint32_t, int*, int*, int)>(library,
                                                               "loopback_verbs_modify_history")),
        qp_state(Get<int (*)(uint32_t)>(library, "loopback_verbs_qp_state")) {}

  // F is a function pointer type chosen by the caller, and the cast checks nothing. If a control
  // function changes its signature in the provider, the type here and the matching field below
  // must be changed by hand.
  template <typename F>
  static F Get(const DynamicLibrary& library, const char* name) {
    return reinterpret_cast<F>(library.Resolve(name));
  }

  int (*open_contexts)();
  int (*live_regions)();
  void (*set_progress_thread)(int);
  void (*hold)(int);
  // Takes how many posts to refuse and the errno value they return: (1, EAGAIN) makes the next
  // post answer EAGAIN.
  void (*fail_posts)(int, int);
  // Takes how many of the coming completions to drop; the work itself is still accepted.
  void (*lose_completions)(int);
  // Takes a queue pair number, then 1 to make that pair stop answering or 0 to let it answer
  // again.
  void (*set_unresponsive)(uint32_t, int);
  // Returns how many state changes a pair has been through and fills the two arrays, whose
  // capacity is the last argument. Null arrays with capacity 0 ask for the count alone.
  int (*modify_history)(uint32_t, int*, int*, int);
  // Looks a pair up by its number and gives its state as an int, to be compared with the IBV_QPS_
  // values.
  int (*qp_state)(uint32_t);
};

// One device context with a channel, a queue and two connected queue pairs, A and B, over the
// provider installed in the verbs table for the test.
class LoopbackPairTest : public ::testing::Test {
 protected:
  // The provider is opened twice by the same path, once for the verbs table, which owns its
  // handle, and once for the control functions. The tests depend on both handles reaching one
  // loaded instance, so that a fault set through control_ acts on the verbs calls.
  void SetUp() override {
    IbVerbs::Set(std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath)));
    library_ = std::make_unique<DynamicLibrary>(kProviderPath);
    control_ = std::make_unique<Control>(*library_);
    IbVerbs* verbs = IbVerbs::Get();
    int count = 0;
    ibv_device** devices = verbs->ibv_get_device_list(&count);
    ASSERT_GE(count, 1);
    context_ = verbs->ibv_open_device(devices[0]);
    // The list can go once the device is open; an open context does not depend on it.
    verbs->ibv_free_device_list(devices);
    pd_ = verbs->ibv_alloc_pd(context_);
    channel_ = verbs->ibv_create_comp_channel(context_);
    // The fixture's own address is the queue's context value. It comes back with each completion
    // event, which lets a test check that the event belongs to this queue.
    cq_ = verbs->ibv_create_cq(context_, 64, this, channel_, 0);
    ASSERT_NE(cq_, nullptr);
    a_ = CreateQp(4, nullptr);
    b_ = CreateQp(4, nullptr);
    // Each pair needs the other's number to connect, so both must be created before either is
    // moved out of the reset state.
    Connect(a_, b_->qp_num);
    Connect(b_, a_->qp_num);
  }

  // Objects go in the reverse order of their dependence: pairs before the shared receive queue and
  // completion queue they use, the completion queue before its channel, and everything in the
  // domain before the domain itself. A verbs object still in use refuses to be destroyed, so each
  // result is checked. A test that destroys a pair without replacing it must set the member to
  // null, or it would be destroyed again here.
  void TearDown() override {
    IbVerbs* verbs = IbVerbs::Get();
    for (ibv_qp* qp : {a_, b_}) {
      if (qp != nullptr) {
        EXPECT_EQ(verbs->ibv_destroy_qp(qp), 0);
      }
    }
    for (ibv_mr* mr : regions_) EXPECT_EQ(verbs->ibv_dereg_mr(mr), 0);
    if (srq_ != nullptr) {
      EXPECT_EQ(verbs->ibv_destroy_srq(srq_), 0);
    }
    EXPECT_EQ(verbs->ibv_destroy_cq(cq_), 0);
    EXPECT_EQ(verbs->ibv_destroy_comp_channel(channel_), 0);
    EXPECT_EQ(verbs->ibv_dealloc_pd(pd_), 0);
    EXPECT_EQ(verbs->ibv_close_device(context_), 0);
    // Done for every test, including those that never turned the thread on, so the setting cannot
    // carry over to the next one. It has to come before the library handle and the function
    // pointer are dropped.
    control_->set_progress_thread(0);
    control_.reset();
    library_.reset();
    IbVerbs::Set(nullptr);
  }

  // Sends and receives of every pair complete into the one queue cq_, so a single Poll sees both
  // sides in the order the provider wrote them. With a shared receive queue, receives are limited
  // by that queue and not by max_recv_wr. The new pair is in the reset state until Connect.
  ibv_qp* CreateQp(uint32_t max_send_wr, ibv_srq* srq) {
    ibv_qp_init_attr init{};
    init.send_cq = cq_;
    init.recv_cq = cq_;
    init.srq = srq;
    init.qp_type = IBV_QPT_RC;
    init.cap.max_send_wr = max_send_wr;
    init.cap.max_recv_wr = 4;
    init.cap.max_send_sge = 2;
    init.cap.max_recv_sge = 2;
    return IbVerbs::Get()->ibv_create_qp(pd_, &init);
  }

  // Walks the pair through INIT, RTR and RTS, the order a reliable connection requires. The mask
  // names every attribute a step must supply, even those left at zero, since the provider refuses
  // a step whose mask is incomplete. A failed ASSERT leaves only this helper, not the calling
  // test.
  void Connect(ibv_qp* qp, uint32_t peer) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    // Remote read has to be allowed on the pair as well as on the memory region before the peer
    // can read from it.
    attr.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
    ASSERT_EQ(IbVerbs::Get()->ibv_modify_qp(
                  qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
              0);
    // Cleared between steps so that no value from the previous step is carried into the next one.
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.dest_qp_num = peer;
    attr.path_mtu = IBV_MTU_4096;
    ASSERT_EQ(IbVerbs::Get()->ibv_modify_qp(qp, &attr,
                                            IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU |
                                                IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                                IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER),
              0);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    ASSERT_EQ(IbVerbs::Get()->ibv_modify_qp(qp, &attr,
                                            IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                                IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                                IBV_QP_MAX_QP_RD_ATOMIC),
              0);
  }

  // Regions that were registered are remembered and released in TearDown, after the pairs, so
  // tests do not deregister them. A failed registration returns null and is not recorded.
  ibv_mr* Register(void* memory, size_t length, int access) {
    ibv_mr* mr = IbVerbs::Get()->ibv_reg_mr(pd_, memory, length, access);
    if (mr != nullptr) regions_.push_back(mr);
    return mr;
  }

  // Posts one buffer starting at the region's first byte, to the shared receive queue if the pair
  // has one and otherwise to the pair's own. The result is 0 or an errno value. The request and
  // its scatter list may live on the stack because verbs needs them only during the call; the
  // buffer must last until the completion.
  int PostReceive(ibv_qp* qp, uint64_t wr_id, ibv_mr* mr, uint32_t length) {
    ibv_sge sge{reinterpret_cast<uint64_t>(mr->addr), length, mr->lkey};
    ibv_recv_wr wr{};
    wr.wr_id = wr_id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    return qp->srq != nullptr ? ibv_post_srq_recv(qp->srq, &wr, &bad) : ibv_post_recv(qp, &wr, &bad);
  }

  // Posts one request and returns 0 or an errno value. It is always signaled, so a successful send
  // also yields a completion that the tests can count. The immediate value, remote address and key
  // are filled in for every opcode and matter only to those that use them. If bad_out is given it
  // receives the first refused request, or null when none was.
  int PostSend(ibv_qp* qp, uint64_t wr_id, ibv_wr_opcode opcode, ibv_mr* mr, uint32_t length,
               uint32_t imm = 0, uint64_t remote_addr = 0, uint32_t rkey = 0,
               ibv_send_wr** bad_out = nullptr) {
    ibv_sge sge{reinterpret_cast<uint64_t>(mr->addr), length, mr->lkey};
    ibv_send_wr wr{};
    wr.wr_id = wr_id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = imm;
    wr.wr.rdma.remote_addr = remote_addr;
    wr.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    const int result = ibv_post_send(qp, &wr, &bad);
    if (bad_out != nullptr) *bad_out = bad;
    return result;
  }

  // Takes completions in batches of eight until the queue returns zero or an error, and keeps them
  // in queue order. Eleven waiting completions would take a batch of eight, a batch of three and a
  // final empty call.
  std::vector<ibv_wc> Poll() {
    std::vector<ibv_wc> all;
    ibv_wc wc[8];
    for (int n; (n = ibv_poll_cq(cq_, 8, wc)) > 0;) all.insert(all.end(), wc, wc + n);
    return all;
  }

  // A zero timeout makes this a snapshot: it tells whether an event is pending now, without
  // waiting and without consuming it.
  bool ChannelReadable() {
    pollfd descriptor{channel_->fd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) == 1;
  }

  std::unique_ptr<DynamicLibrary> library_;
  std::unique_ptr<Control> control_;
  ibv_context* context_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_comp_channel* channel_ = nullptr;
  ibv_cq* cq_ = nullptr;
  ibv_srq* srq_ = nullptr;
  ibv_qp* a_ = nullptr;
  ibv_qp* b_ = nullptr;
  std::vector<ibv_mr*> regions_;
};

// Covers local write and remote read, which is all these tests need; remote write and atomics are
// not included.
constexpr int kAllAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;

TEST_F(LoopbackPairTest, SendWithImmediateLandsInThePeersReceiveAndCompletesBothSides) {
  std::vector<uint8_t> out(64), in(128, 0);
  // Multiplying by an odd number gives 64 different bytes, so data copied to the wrong offset
  // would not compare equal.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  ibv_mr* out_mr = Register(out.data(), out.size(), kAllAccess);
  ibv_mr* in_mr = Register(in.data(), in.size(), kAllAccess);
  // Sent before the receive is posted: it waits for it, as a retried receiver-not-ready does.
  ASSERT_EQ(PostSend(a_, 11, IBV_WR_SEND_WITH_IMM, out_mr, 64, htonl(0x01020304)), 0);
  EXPECT_TRUE(Poll().empty());
  ASSERT_EQ(PostReceive(b_, 22, in_mr, 128), 0);
  const std::vector<ibv_wc> done = Poll();
  ASSERT_EQ(done.size(), 2u);
  // The receiver's completion is written before the sender's. The fault injection test relies on
  // the same order when it drops one completion.
  const ibv_wc& received = done[0];
  EXPECT_EQ(received.wr_id, 22u);
  EXPECT_EQ(received.status, IBV_WC_SUCCESS);
  EXPECT_EQ(received.opcode, IBV_WC_RECV);
  EXPECT_EQ(received.byte_len, 64u);
  EXPECT_EQ(received.qp_num, b_->qp_num);
  EXPECT_EQ(received.src_qp, a_->qp_num);
  // The immediate value means something only when this flag is set. It travels in network byte
  // order, hence htonl on the way in and ntohl here.
  EXPECT_NE(received.wc_flags & IBV_WC_WITH_IMM, 0);
  EXPECT_EQ(ntohl(received.imm_data), 0x01020304u);
  const ibv_wc& sent = done[1];
  EXPECT_EQ(sent.wr_id, 11u);
  EXPECT_EQ(sent.status, IBV_WC_SUCCESS);
  EXPECT_EQ(sent.opcode, IBV_WC_SEND);
  EXPECT_EQ(sent.qp_num, a_->qp_num);
  EXPECT_EQ(std::memcmp(in.data(), out.data(), 64), 0);
  // The receive offered 128 bytes and the message had 64, so the first byte past the message must
  // still be zero.
  EXPECT_EQ(in[64], 0);
  // A plain SEND carries no immediate data flag.
  ASSERT_EQ(PostReceive(b_, 23, in_mr, 128), 0);
  ASSERT_EQ(PostSend(a_, 12, IBV_WR_SEND, out_mr, 10), 0);
  const std::vector<ibv_wc> plain = Poll();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].wc_flags & IBV_WC_WITH_IMM, 0);
  EXPECT_EQ(plain[0].byte_len, 10u);
}

TEST_F(LoopbackPairTest, RdmaReadCopiesARegisteredRegionOfThePeer) {
  std::vector<uint8_t> remote(4096), local(100, 0);
  for (size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<uint8_t>(i ^ 0x5a);
  ibv_mr* remote_mr = Register(remote.data(), remote.size(), kAllAccess);
  ibv_mr* local_mr = Register(local.data(), local.size(), kAllAccess);
  // Reads 100 bytes from offset 1000 of the peer's region. The pattern at that offset starts with
  // 0xb2 and at offset 0 with 0x5a, so a read that ignored the offset would fail the comparison.
  ASSERT_EQ(PostSend(a_, 5, IBV_WR_RDMA_READ, local_mr, 100, 0,
                     reinterpret_cast<uint64_t>(remote.data()) + 1000, remote_mr->rkey),
            0);
  const std::vector<ibv_wc> done = Poll();
  // Only the reader gets a completion: B has posted no receive and is not told of the read.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(done[0].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(done[0].byte_len, 100u);
  EXPECT_EQ(std::memcmp(local.data(), remote.data() + 1000, 100), 0);
}

TEST_F(LoopbackPairTest, ReadsThePeerMayNotServeFailWithRemoteAccessErrorAndFlushBothPairs) {
  std::vector<uint8_t> remote(256), local(64), receive(64);
  ibv_mr* remote_mr = Register(remote.data(), remote.size(), kAllAccess);
  // The same memory registered a second time without remote read, so the last case fails because
  // of the region's access rights and not its address.
  ibv_mr* local_only = Register(remote.data(), remote.size(), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* local_mr = Register(local.data(), local.size(), kAllAccess);
  ibv_mr* receive_mr = Register(receive.data(), receive.size(), kAllAccess);
  const auto base = reinterpret_cast<uint64_t>(remote.data());
  // Each case breaks one condition of a 64-byte read from a 256-byte region. At base + 200 the
  // read would end at byte 264, eight past the end; at base - 8 it starts eight bytes too early.
  const struct {
    const char* what;
    uint64_t address;
    uint32_t key;
  } kCases[] = {
      {"local key in place of the remote key", base, remote_mr->lkey},
      {"unknown key", base, remote_mr->rkey + 1000},
      {"past the end", base + 200, remote_mr->rkey},
      {"before the start", base - 8, remote_mr->rkey},
      {"region without remote read", base, local_only->rkey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A pair in the error state cannot serve the next case, so each case builds a new one. Storing
    // the new pairs in a_ and b_ leaves them for TearDown to destroy.
    IbVerbs::Get()->ibv_destroy_qp(a_);
    IbVerbs::Get()->ibv_destroy_qp(b_);
    a_ = CreateQp(4, nullptr);
    b_ = CreateQp(4, nullptr);
    Connect(a_, b_->qp_num);
    Connect(b_, a_->qp_num);
    ASSERT_EQ(PostReceive(b_, 70, receive_mr, 64), 0);
    ASSERT_EQ(PostReceive(a_, 71, receive_mr, 64), 0);
    ASSERT_EQ(PostSend(a_, 72, IBV_WR_RDMA_READ, local_mr, 64, 0, c.address, c.key), 0);
    const std::vector<ibv_wc> done = Poll();
    // One completion for the failed read and one for each of the two posted receives.
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].wr_id, 72u);
    EXPECT_EQ(done[0].status, IBV_WC_REM_ACCESS_ERR);
    EXPECT_EQ(done[0].opcode, IBV_WC_RDMA_READ);
    // Both pairs are in the error state; their receives come back flushed.
    EXPECT_EQ(control_->qp_state(a_->qp_num), IBV_QPS_ERR);
    EXPECT_EQ(control_->qp_state(b_->qp_num), IBV_QPS_ERR);
    // The state field of the caller's own ibv_qp has to follow too, without a query.
    EXPECT_EQ(a_->state, IBV_QPS_ERR);
    // Which side is flushed first is left open, so either receive is accepted in either place.
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(done[i].status, IBV_WC_WR_FLUSH_ERR);
      EXPECT_TRUE(done[i].wr_id == 70u || done[i].wr_id == 71u) << done[i].wr_id;
    }
    // Work posted afterwards is flushed at once.
    ASSERT_EQ(PostSend(a_, 73, IBV_WR_SEND, local_mr, 8), 0);
    const std::vector<ibv_wc> flushed = Poll();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].wr_id, 73u);
    EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
  }
}

TEST_F(LoopbackPairTest, ArmedQueueSignalsItsChannelOnceAndMustBeAcknowledged) {
  std::vector<uint8_t> bytes(32);
  ibv_mr* mr = Register(bytes.data(), bytes.size(), kAllAccess);
  // Unarmed: a completion arrives without an event.
  ASSERT_EQ(PostReceive(b_, 1, mr, 32), 0);
  ASSERT_EQ(PostSend(a_, 2, IBV_WR_SEND, mr, 4), 0);
  EXPECT_FALSE(ChannelReadable());
  EXPECT_EQ(Poll().size(), 2u);
  // Armed: the first completion makes one event, the second none.
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  ASSERT_EQ(PostReceive(b_, 3, mr, 32), 0);
  ASSERT_EQ(PostSend(a_, 4, IBV_WR_SEND, mr, 4), 0);
  ASSERT_TRUE(ChannelReadable());
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(IbVerbs::Get()->ibv_get_cq_event(channel_, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, cq_);
  EXPECT_EQ(event_context, this);
  // Taking the event empties the channel; the second completion added none.
  EXPECT_FALSE(ChannelReadable());
  EXPECT_EQ(Poll().size(), 2u);
  // A queue with an unacknowledged event cannot go.
  IbVerbs::Get()->ibv_destroy_qp(a_);
  IbVerbs::Get()->ibv_destroy_qp(b_);
  a_ = b_ = nullptr;
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq_), EBUSY);
  // Acknowledging the one event taken lets TearDown destroy the queue.
  IbVerbs::Get()->ibv_ack_cq_events(cq_, 1);
}

TEST_F(LoopbackPairTest, LimitsAnswerEnomemAndTheErrorStateFlushesWaitingWork) {
  std::vector<uint8_t> bytes(32);
  ibv_mr* mr = Register(bytes.data(), bytes.size(), kAllAccess);
  IbVerbs::Get()->ibv_destroy_qp(a_);
  // A send queue of two, so that the third send is the one refused.
  a_ = CreateQp(2, nullptr);
  Connect(a_, b_->qp_num);
  // B posts no receive: the sends wait and fill the send queue.
  ASSERT_EQ(PostSend(a_, 1, IBV_WR_SEND, mr, 4), 0);
  ASSERT_EQ(PostSend(a_, 2, IBV_WR_SEND, mr, 4), 0);
  ibv_send_wr* bad = nullptr;
  EXPECT_EQ(PostSend(a_, 3, IBV_WR_SEND, mr, 4, 0, 0, 0, &bad), ENOMEM);
  // By now this points into the finished call of PostSend, so it may be compared with null but
  // must not be dereferenced.
  EXPECT_NE(bad, nullptr);
  EXPECT_TRUE(Poll().empty());
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_ERR;
  // Moving to the error state needs no attribute but the state itself.
  ASSERT_EQ(IbVerbs::Get()->ibv_modify_qp(a_, &attr, IBV_QP_STATE), 0);
  const std::vector<ibv_wc> flushed = Poll();
  // The refused third send was never queued, so just the two accepted ones come back, in the order
  // they were posted.
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].wr_id, 1u);
  EXPECT_EQ(flushed[1].wr_id, 2u);
  for (const ibv_wc& wc : flushed) EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);

  // A shared receive queue of two: the third receive is refused.
  ibv_srq_init_attr srq_init{};
  srq_init.attr.max_wr = 2;
  srq_init.attr.max_sge = 1;
  srq_ = IbVerbs::Get()->ibv_create_srq(pd_, &srq_init);
  ASSERT_NE(srq_, nullptr);
  ibv_qp* server = CreateQp(4, srq_);
  ibv_sge sge{reinterpret_cast<uint64_t>(bytes.data()), 32, mr->lkey};
  ibv_recv_wr wr{};
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad_receive = nullptr;
  EXPECT_EQ(ibv_post_srq_recv(srq_, &wr, &bad_receive), 0);
  EXPECT_EQ(ibv_post_srq_recv(srq_, &wr, &bad_receive), 0);
  EXPECT_EQ(ibv_post_srq_recv(srq_, &wr, &bad_receive), ENOMEM);
  // A receive queue in the reset state takes nothing.
  ibv_qp* fresh = CreateQp(4, nullptr);
  EXPECT_EQ(PostReceive(fresh, 9, mr, 8), EINVAL);
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_qp(fresh), 0);
  // Must be destroyed here because TearDown knows only a_ and b_, and the shared queue cannot go
  // while a pair still uses it.
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_qp(server), 0);
}

TEST_F(LoopbackPairTest, SharedReceiveQueueFeedsEveryPairThatUsesIt) {
  std::vector<uint8_t> out(16, 7), in(16, 0);
  ibv_mr* out_mr = Register(out.data(), out.size(), kAllAccess);
  ibv_mr* in_mr = Register(in.data(), in.size(), kAllAccess);
  ibv_srq_init_attr srq_init{};
  srq_init.attr.max_wr = 4;
  srq_init.attr.max_sge = 1;
  srq_ = IbVerbs::Get()->ibv_create_srq(pd_, &srq_init);
  ibv_qp* server = CreateQp(4, srq_);
  // Connecting to the old A serves only to bring the server pair to a state in which it can
  // receive. A new A is then made and pointed at the server.
  Connect(server, a_->qp_num);
  IbVerbs::Get()->ibv_destroy_qp(a_);
  a_ = CreateQp(4, nullptr);
  Connect(a_, server->qp_num);
  ASSERT_EQ(PostReceive(server, 40, in_mr, 16), 0);
  ASSERT_EQ(PostSend(a_, 41, IBV_WR_SEND, out_mr, 16), 0);
  const std::vector<ibv_wc> done = Poll();
  // The server pair still points at the destroyed A; it only receives here.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].wr_id, 40u);
  // The receive was posted to the shared queue, so the completion's pair number is what tells
  // which pair the message arrived on.
  EXPECT_EQ(done[0].qp_num, server->qp_num);
  EXPECT_EQ(in, out);
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_qp(server), 0);
}

TEST_F(LoopbackPairTest, InjectedFaultsAndAPeerThatStopsAnswering) {
  std::vector<uint8_t> bytes(32);
  ibv_mr* mr = Register(bytes.data(), bytes.size(), kAllAccess);
  // The refused post leaves nothing queued, so the send further down is not affected by it.
  control_->fail_posts(1, EAGAIN);
  EXPECT_EQ(PostSend(a_, 1, IBV_WR_SEND, mr, 4), EAGAIN);
  // The receive's completion is lost, the send's arrives.
  control_->lose_completions(1);
  ASSERT_EQ(PostReceive(b_, 2, mr, 32), 0);
  ASSERT_EQ(PostSend(a_, 3, IBV_WR_SEND, mr, 4), 0);
  std::vector<ibv_wc> done = Poll();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].wr_id, 3u);
  // B stops answering: A's read waits until A is moved to the error state.
  control_->set_unresponsive(b_->qp_num, 1);
  ASSERT_EQ(PostSend(a_, 4, IBV_WR_RDMA_READ, mr, 8, 0, reinterpret_cast<uint64_t>(bytes.data()),
                     mr->rkey),
            0);
  EXPECT_TRUE(Poll().empty());
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_ERR;
  // Nothing else ends the wait: the read stays outstanding until the pair is moved to the error
  // state, which returns it flushed.
  ASSERT_EQ(IbVerbs::Get()->ibv_modify_qp(a_, &attr, IBV_QP_STATE), 0);
  done = Poll();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, IBV_WC_WR_FLUSH_ERR);
  control_->set_unresponsive(b_->qp_num, 0);
}

TEST_F(LoopbackPairTest, ModifyHistoryRecordsEveryMaskAndState) {
  int masks[8] = {};
  int states[8] = {};
  // Connect makes three changes, and the arrays hold up to eight, so entries 0 to 2 are filled in
  // order.
  ASSERT_EQ(control_->modify_history(a_->qp_num, masks, states, 8), 3);
  EXPECT_EQ(states[0], IBV_QPS_INIT);
  EXPECT_EQ(states[1], IBV_QPS_RTR);
  EXPECT_EQ(states[2], IBV_QPS_RTS);
  EXPECT_EQ(masks[0], IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  EXPECT_NE(masks[1] & IBV_QP_DEST_QPN, 0);
  // A jump from the reset state, and moves without the attributes they need, are refused.
  ibv_qp* fresh = CreateQp(4, nullptr);
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTS;
  // Refused for skipping INIT and RTR. The next attempt names a proper state but its mask lacks
  // the key index, port and access flags.
  EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(fresh, &attr, IBV_QP_STATE), EINVAL);
  attr.qp_state = IBV_QPS_INIT;
  EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(fresh, &attr, IBV_QP_STATE), EINVAL);
  attr.port_num = 1;
  EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(
                fresh, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
            0);
  attr.qp_state = IBV_QPS_RTR;
  EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(fresh, &attr, IBV_QP_STATE), EINVAL);
  // Four changes were attempted and one succeeded; refused ones are not recorded.
  EXPECT_EQ(control_->modify_history(fresh->qp_num, nullptr, nullptr, 0), 1);
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_qp(fresh), 0);
}

TEST_F(LoopbackPairTest, ProgressThreadCarriesWorkOutAndWakesTheChannel) {
  std::vector<uint8_t> out(8, 3), in(8, 0);
  ibv_mr* out_mr = Register(out.data(), out.size(), kAllAccess);
  ibv_mr* in_mr = Register(in.data(), in.size(), kAllAccess);
  control_->set_progress_thread(1);
  // Held before anything is posted, so the progress thread cannot finish the work before the first
  // Poll checks that nothing has happened.
  control_->hold(1);
  // The queue must be armed before the work is released. Otherwise the completions could arrive
  // without an event and the blocking wait below would never return.
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  ASSERT_EQ(PostReceive(b_, 1, in_mr, 8), 0);
  ASSERT_EQ(PostSend(a_, 2, IBV_WR_SEND, out_mr, 8), 0);
  // Held: nothing has happened.
  EXPECT_TRUE(Poll().empty());
  control_->hold(0);
  // The blocking wait for the event is the progress thread's signal.
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(IbVerbs::Get()->ibv_get_cq_event(channel_, &event_cq, &event_context), 0);
  IbVerbs::Get()->ibv_ack_cq_events(event_cq, 1);
  std::vector<ibv_wc> done = Poll();
  // The event comes with the first completion; the second is written in the same pass.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(in, out);
}

TEST_F(LoopbackPairTest, RegisteredBuffersOfThePoolAreReadByTheirRemoteKey) {
  // Counted relative to this value, so regions that already exist do not matter.
  const int regions_before = control_->live_regions();
  // The allocator gets a list with one domain, so VerbsContextId(0) selects the keys for pd_ and
  // each buffer adds one region.
  RegisteredBufferAllocator allocator({pd_});
  Buffer* served = allocator.Allocate(nullptr, 8192);
  Buffer* target = allocator.Allocate(nullptr, 8192);
  EXPECT_EQ(control_->live_regions(), regions_before + 2);
  for (int i = 0; i < 8192; ++i) served->memory()[i] = static_cast<uint8_t>(i * 13);
  const uint32_t rkey = RegisteredBufferAllocator::GetRemoteKey(*served, VerbsContextId(0));
  const uint32_t lkey = RegisteredBufferAllocator::GetLocalKey(*target, VerbsContextId(0));
  EXPECT_NE(rkey, lkey);
  // Built by hand because PostSend takes an ibv_mr, while the pool's buffers give out only their
  // keys. The local key belongs to the target and the remote key to the buffer being read.
  ibv_sge sge{reinterpret_cast<uint64_t>(target->memory()), 8192, lkey};
  ibv_send_wr wr{};
  wr.wr_id = 99;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_RDMA_READ;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(served->memory());
  wr.wr.rdma.rkey = rkey;
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(ibv_post_send(a_, &wr, &bad), 0);
  const std::vector<ibv_wc> done = Poll();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(std::memcmp(target->memory(), served->memory(), 8192), 0);
  // Freeing releases the regions, as the count below shows. It has to happen before TearDown gives
  // up the domain they belong to.
  allocator.Free(served);
  allocator.Free(target);
  EXPECT_EQ(control_->live_regions(), regions_before);
}

}  // namespace
}  // namespace kelvane::rdma::loopback_verbs_test
