/*
 * Runs scenarios against an RDMA device through the verbs calls and checks what queue pairs,
 * completions and keys do. A caller opens the device by name and GID, hands it to the scenarios
 * and closes it after them. Each scenario builds and destroys its own protection domain,
 * completion queues and queue pairs, so they share nothing but the open device. Apart from the
 * check of the attribute masks, they use a helper that owns two queue pairs connected through the
 * same port. Traffic then follows one pattern: register memory, post receives before the sends
 * that need them, and poll for completions within a time limit.
 */
#include "provider_semantics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "rdma/ib_verbs.h"

namespace kelvane::rdma::provider_semantics {

namespace {

// Applies to a whole Take() call and not to each completion.
constexpr auto kCompletionBound = std::chrono::seconds(60);

ibv_port_attr QueryPort(const SemanticsDevice& device) {
  // Zeroed first, so a failed query is recorded and the caller goes on with an all-zero port.
  ibv_port_attr port{};
  EXPECT_EQ(IbVerbs::Get()->ibv_query_port(device.context, device.port, &port), 0);
  return port;
}

// Registered memory owned by the scenario.
struct Memory {
  // Must not be resized once registered, because `mr` and the posted work refer to the address of
  // these bytes.
  std::vector<uint8_t> bytes;
  ibv_mr* mr = nullptr;
};

// Two queue pairs A and B on one protection domain, each with a queue of its own; B's
// receives come from `srq` when one is given.
class Pair {
 public:
  // The protection domain and completion queues come first because the queue pairs are created on
  // them, and so does the shared receive queue when asked for. Without it srq_ stays null and B
  // gets a receive queue of its own.
  explicit Pair(const SemanticsDevice& device, bool b_on_srq = false) : device_(device) {
    IbVerbs* verbs = IbVerbs::Get();
    pd_ = verbs->ibv_alloc_pd(device.context);
    cq_a_ = verbs->ibv_create_cq(device.context, 64, nullptr, nullptr, 0);
    cq_b_ = verbs->ibv_create_cq(device.context, 64, nullptr, nullptr, 0);
    EXPECT_NE(pd_, nullptr);
    EXPECT_NE(cq_a_, nullptr);
    EXPECT_NE(cq_b_, nullptr);
    if (b_on_srq) {
      ibv_srq_init_attr init{};
      init.attr.max_wr = 16;
      init.attr.max_sge = 1;
      srq_ = verbs->ibv_create_srq(pd_, &init);
      EXPECT_NE(srq_, nullptr);
    }
    a_ = CreateQp(cq_a_, nullptr);
    b_ = CreateQp(cq_b_, srq_);
  }

  // The order follows the dependencies: the verbs refuse to destroy a completion queue, shared
  // receive queue or protection domain that is still in use. So queue pairs go first, then the
  // shared queue and the memory, and the protection domain last.
  ~Pair() {
    IbVerbs* verbs = IbVerbs::Get();
    for (ibv_qp* qp : extra_qps_) EXPECT_EQ(verbs->ibv_destroy_qp(qp), 0);
    if (a_ != nullptr) {
      EXPECT_EQ(verbs->ibv_destroy_qp(a_), 0);
    }
    // Null when creation failed or when the scenario has destroyed B itself and called ForgetB().
    if (b_ != nullptr) {
      EXPECT_EQ(verbs->ibv_destroy_qp(b_), 0);
    }
    if (srq_ != nullptr) {
      EXPECT_EQ(verbs->ibv_destroy_srq(srq_), 0);
    }
    for (Memory* memory : memories_) {
      // Deregistered before the bytes are freed, so the device never holds a registration for
      // memory that has been given back.
      EXPECT_EQ(verbs->ibv_dereg_mr(memory->mr), 0);
      delete memory;
    }
    EXPECT_EQ(verbs->ibv_destroy_cq(cq_a_), 0);
    EXPECT_EQ(verbs->ibv_destroy_cq(cq_b_), 0);
    EXPECT_EQ(verbs->ibv_dealloc_pd(pd_), 0);
  }

  // Returns the queue pair already in INIT, where receives can be posted but nothing is sent yet.
  // A null `srq` means a receive queue of its own.
  ibv_qp* CreateQp(ibv_cq* cq, ibv_srq* srq) {
    ibv_qp_init_attr init{};
    // Sends and receives complete on the same queue, so a scenario that polls it sees both kinds.
    init.send_cq = cq;
    init.recv_cq = cq;
    init.srq = srq;
    init.qp_type = IBV_QPT_RC;
    init.cap.max_send_wr = 16;
    init.cap.max_recv_wr = 16;
    init.cap.max_send_sge = 1;
    init.cap.max_recv_sge = 1;
    ibv_qp* qp = IbVerbs::Get()->ibv_create_qp(pd_, &init);
    EXPECT_NE(qp, nullptr);
    if (qp == nullptr) return nullptr;
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = device_.port;
    // Lets the peer read this side's memory. Remote writes are not granted, and no scenario uses
    // them.
    attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
    // The mask names the partition key index although it is not set above: index 0 from the zeroed
    // struct is meant.
    EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(
                  qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
              0);
    return qp;
  }

  // A third queue pair on B's shared receive queue (the pair owns it).
  ibv_qp* CreateQpOnSrq() {
    // Completes on B's queue, so a scenario has to look at qp_num to tell the two receivers apart.
    // It is meant for a Pair made with b_on_srq; without one it gets a receive queue of its own.
    extra_qps_.push_back(CreateQp(cq_b_, srq_));
    return extra_qps_.back();
  }
  // Completes on A's queue, next to the sends of A itself.
  ibv_qp* CreateQpOfA() {
    extra_qps_.push_back(CreateQp(cq_a_, nullptr));
    return extra_qps_.back();
  }

  // RTR towards `dest` with the attributes our queue pairs use (`global` a route to this
  // port's own GID), then RTS; the RTR result.
  int ConnectTo(ibv_qp* qp, uint32_t dest, bool global) {
    ibv_gid gid{};
    EXPECT_EQ(IbVerbs::Get()->ibv_query_gid(device_.context, device_.port, device_.gid_index,
                                            &gid),
              0);
    const ibv_port_attr port = QueryPort(device_);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    // Both ends are on the same port, so its active MTU and its LID hold for the peer too.
    attr.path_mtu = port.active_mtu;
    attr.dest_qp_num = dest;
    // Has to equal the sq_psn the peer starts sending with, which is set to 0 below for each queue
    // pair.
    attr.rq_psn = 0;
    attr.max_dest_rd_atomic = 16;
    attr.min_rnr_timer = 15;
    attr.ah_attr.dlid = port.lid;
    attr.ah_attr.port_num = device_.port;
    // Without this block the address has the LID alone. The Ethernet scenario uses that to see the
    // move refused.
    if (global) {
      attr.ah_attr.is_global = 1;
      attr.ah_attr.grh.dgid = gid;
      attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(device_.gid_index);
      attr.ah_attr.grh.hop_limit = 10;
    }
    const int rtr = IbVerbs::Get()->ibv_modify_qp(
        qp, &attr,
        IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
            IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    // Returned and not checked here, because one scenario expects the refusal. The move to RTS is
    // not tried then.
    if (rtr != 0) return rtr;
    // Cleared so that no value from the RTR step is carried into the next one.
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    // The timeout is an exponent: 4.096 microseconds times 2 to the 12th is about 17 ms for each
    // try. That keeps the scenario with the vanished peer short.
    attr.timeout = 12;
    // Soft-RoCE retries without end at 7 (the verbs standard's 7 means seven retries).
    attr.retry_cnt = 6;
    // Here 7 means no limit: a send that finds no receive posted is tried again until there is
    // one.
    attr.rnr_retry = 7;
    attr.sq_psn = 0;
    attr.max_rd_atomic = 16;
    EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(qp, &attr,
                                            IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                                IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                                IBV_QP_MAX_QP_RD_ATOMIC),
              0);
    return 0;
  }

  // Each direction needs the number of the other queue pair, so both have to exist before either
  // is connected. All traffic scenarios call this before the first send.
  void ConnectBoth() {
    ASSERT_EQ(ConnectTo(a_, b_->qp_num, true), 0);
    ASSERT_EQ(ConnectTo(b_, a_->qp_num, true), 0);
  }

  Memory* Register(size_t size, uint8_t fill) {
    auto* memory = new Memory;
    // The bytes get their final size before registration, which fixes their address. Local write
    // access is needed for receives and for the target of a read, remote read access for the
    // source of one. The Pair keeps the memory and frees it, so callers must not.
    memory->bytes.assign(size, fill);
    memory->mr = IbVerbs::Get()->ibv_reg_mr(pd_, memory->bytes.data(), size,
                                            IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
    EXPECT_NE(memory->mr, nullptr);
    memories_.push_back(memory);
    return memory;
  }

  static void PostReceive(ibv_qp* qp, Memory* memory, uint64_t wr_id) {
    // The whole buffer is offered, so its size is the limit for an incoming message. The element
    // and the request may live on the stack, because posting copies them into the queue.
    ibv_sge element{reinterpret_cast<uint64_t>(memory->bytes.data()),
                    static_cast<uint32_t>(memory->bytes.size()), memory->mr->lkey};
    ibv_recv_wr work_request{};
    work_request.wr_id = wr_id;
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    EXPECT_EQ(ibv_post_recv(qp, &work_request, &bad), 0);
  }

  // Takes no queue pair: the first message to arrive on any queue pair of the shared queue uses
  // the receive. Needs a Pair made with b_on_srq.
  void PostSrqReceive(Memory* memory, uint64_t wr_id) {
    ibv_sge element{reinterpret_cast<uint64_t>(memory->bytes.data()),
                    static_cast<uint32_t>(memory->bytes.size()), memory->mr->lkey};
    ibv_recv_wr work_request{};
    work_request.wr_id = wr_id;
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    EXPECT_EQ(ibv_post_srq_recv(srq_, &work_request, &bad), 0);
  }

  // A signaled SEND of the first `length` bytes of `memory`, with `immediate` (host order)
  // when it is not negative; the post's result.
  static int PostSend(ibv_qp* qp, Memory* memory, uint32_t length, uint64_t wr_id,
                      int64_t immediate) {
    ibv_sge element{reinterpret_cast<uint64_t>(memory->bytes.data()), length, memory->mr->lkey};
    ibv_send_wr work_request{};
    work_request.wr_id = wr_id;
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    // The 64-bit parameter leaves room for every 32-bit value beside the negative "none", so 0 and
    // 0xffffffff can both be sent as immediate data.
    work_request.opcode = immediate < 0 ? IBV_WR_SEND : IBV_WR_SEND_WITH_IMM;
    // The wire and the completion carry it in network byte order, so receivers compare against
    // htonl of the value.
    if (immediate >= 0) work_request.imm_data = htonl(static_cast<uint32_t>(immediate));
    // The queue pairs are created without sq_sig_all, so a send without this flag would complete
    // without leaving an entry to poll.
    work_request.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(qp, &work_request, &bad);
  }

  // The key is a parameter of its own and not taken from `from`, so a scenario can pass a wrong
  // one. The length is that of `into`, so `from` has to be at least as long.
  static void PostRead(ibv_qp* qp, Memory* into, const Memory* from, uint32_t rkey,
                       uint64_t wr_id) {
    ibv_sge element{reinterpret_cast<uint64_t>(into->bytes.data()),
                    static_cast<uint32_t>(into->bytes.size()), into->mr->lkey};
    ibv_send_wr work_request{};
    work_request.wr_id = wr_id;
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    work_request.opcode = IBV_WR_RDMA_READ;
    work_request.send_flags = IBV_SEND_SIGNALED;
    work_request.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(from->bytes.data());
    work_request.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    EXPECT_EQ(ibv_post_send(qp, &work_request, &bad), 0);
  }

  // The next `count` completions of `cq`, waiting for them (a minute at most).
  static std::vector<ibv_wc> Take(ibv_cq* cq, size_t count) {
    std::vector<ibv_wc> taken;
    const auto deadline = std::chrono::steady_clock::now() + kCompletionBound;
    // Stops at `count` and leaves further completions in the queue. On a timeout it returns fewer,
    // which is why callers assert the size before they index.
    while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
      ibv_wc completion{};
      const int polled = ibv_poll_cq(cq, 1, &completion);
      if (polled == 1) {
        taken.push_back(completion);
      } else {
        // A device completes on its own threads; there is no lighter event to wait on here.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    EXPECT_EQ(taken.size(), count) << "completions missing after a minute";
    return taken;
  }

  // Completions already in `cq`, without waiting.
  static int Pending(ibv_cq* cq) {
    // Counts by removing, so the completions are gone afterwards and a second call starts from
    // nothing. As it does not wait, it says something about work whose effect has already arrived.
    int count = 0;
    ibv_wc completion{};
    while (ibv_poll_cq(cq, 1, &completion) == 1) ++count;
    return count;
  }

  static ibv_qp_state State(ibv_qp* qp) {
    // A failed query is recorded and gives the zeroed state, which is IBV_QPS_RESET.
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    EXPECT_EQ(IbVerbs::Get()->ibv_query_qp(qp, &attr, IBV_QP_STATE, &init), 0);
    return attr.qp_state;
  }

  // The state alone is enough here, as a move to ERR needs no other attribute and is allowed from
  // ERR as well.
  static void ToError(ibv_qp* qp) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_ERR;
    EXPECT_EQ(IbVerbs::Get()->ibv_modify_qp(qp, &attr, IBV_QP_STATE), 0);
  }

  ibv_qp* a() const { return a_; }
  ibv_qp* b() const { return b_; }
  ibv_cq* cq_a() const { return cq_a_; }
  ibv_cq* cq_b() const { return cq_b_; }
  // To be called after a scenario has destroyed B, or the destructor would destroy it a second
  // time. b() is null from then on.
  void ForgetB() { b_ = nullptr; }

 private:
  // A copy, but the context in it still belongs to the caller and has to stay open until the Pair
  // is gone.
  const SemanticsDevice device_;
  ibv_pd* pd_ = nullptr;
  ibv_cq* cq_a_ = nullptr;
  ibv_cq* cq_b_ = nullptr;
  ibv_srq* srq_ = nullptr;
  ibv_qp* a_ = nullptr;
  ibv_qp* b_ = nullptr;
  // Destroyed by the destructor before A and B.
  std::vector<ibv_qp*> extra_qps_;
  std::vector<Memory*> memories_;
};

}  // namespace

// A null context in the result means failure, which has been recorded by then. On success the
// caller has to close the device.
SemanticsDevice OpenDevice(const std::string& device_name, const std::string& gid_text) {
  IbVerbs* verbs = IbVerbs::Get();
  SemanticsDevice device;
  ibv_device** list = verbs->ibv_get_device_list(nullptr);
  if (list == nullptr) {
    ADD_FAILURE() << "no device list";
    return device;
  }
  for (ibv_device** entry = list; *entry != nullptr; ++entry) {
    if (device_name == verbs->ibv_get_device_name(*entry)) {
      device.context = verbs->ibv_open_device(*entry);
    }
  }
  // The list can go as soon as the device is open, because the context stays valid without it. It
  // is freed before the check below, so a name that is not found leaks nothing.
  verbs->ibv_free_device_list(list);
  if (device.context == nullptr) {
    ADD_FAILURE() << "cannot open " << device_name;
    return device;
  }
  ibv_gid wanted{};
  // A GID has the 16 bytes of an IPv6 address and is written like one, so the address parser reads
  // it.
  EXPECT_EQ(inet_pton(AF_INET6, gid_text.c_str(), wanted.raw), 1) << gid_text;
  const ibv_port_attr port = QueryPort(device);
  EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_ETHERNET);
  device.gid_index = -1;
  // The index is both the result and the stop condition: the first match ends the loop, and -1 is
  // left when the table has none.
  for (int index = 0; index < port.gid_tbl_len && device.gid_index < 0; ++index) {
    ibv_gid gid{};
    if (verbs->ibv_query_gid(device.context, device.port, index, &gid) == 0 &&
        std::memcmp(gid.raw, wanted.raw, sizeof(gid.raw)) == 0) {
      device.gid_index = index;
    }
  }
  if (device.gid_index < 0) {
    ADD_FAILURE() << device_name << " has no GID " << gid_text;
    CloseDevice(device);
    // Cleared after closing, so this failure looks to the caller like a device that was not found.
    device.context = nullptr;
  }
  return device;
}

void CloseDevice(const SemanticsDevice& device) {
  // Accepts the result of a failed OpenDevice(), which has a null context.
  if (device.context != nullptr) {
    EXPECT_EQ(IbVerbs::Get()->ibv_close_device(device.context), 0);
  }
}

void ExpectEachMoveNeedsItsAttributes(const SemanticsDevice& device) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_pd* pd = verbs->ibv_alloc_pd(device.context);
  ibv_cq* cq = verbs->ibv_create_cq(device.context, 16, nullptr, nullptr, 0);
  ASSERT_NE(pd, nullptr);
  ASSERT_NE(cq, nullptr);
  ibv_qp_init_attr init{};
  init.send_cq = cq;
  init.recv_cq = cq;
  init.qp_type = IBV_QPT_RC;
  init.cap.max_send_wr = 4;
  init.cap.max_recv_wr = 4;
  init.cap.max_send_sge = 1;
  init.cap.max_recv_sge = 1;
  ibv_qp* qp = verbs->ibv_create_qp(pd, &init);
  ASSERT_NE(qp, nullptr);
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.port_num = device.port;
  attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
  // The attributes are filled in already, and what is missing is their flags. The mask decides
  // what the device takes from the struct, so both incomplete moves must be refused.
  EXPECT_NE(verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE), 0);
  EXPECT_NE(verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_PORT), 0);
  // A refused move has to leave the state alone, or the complete move that follows would start
  // from the wrong one.
  EXPECT_EQ(Pair::State(qp), IBV_QPS_RESET);
  EXPECT_EQ(verbs->ibv_modify_qp(
                qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
            0);
  attr.qp_state = IBV_QPS_RTR;
  // Its own number serves as destination. The move has to fail for the path, MTU and other
  // required attributes that the mask leaves out.
  attr.dest_qp_num = qp->qp_num;
  EXPECT_NE(verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_DEST_QPN), 0);
  EXPECT_EQ(Pair::State(qp), IBV_QPS_INIT);
  // Tries to skip RTR: the queue pair is still in INIT, from where there is no direct way to RTS.
  attr.qp_state = IBV_QPS_RTS;
  EXPECT_NE(verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE), 0);
  EXPECT_EQ(Pair::State(qp), IBV_QPS_INIT);
  EXPECT_EQ(verbs->ibv_destroy_qp(qp), 0);
  EXPECT_EQ(verbs->ibv_destroy_cq(cq), 0);
  EXPECT_EQ(verbs->ibv_dealloc_pd(pd), 0);
}

void ExpectRtrNeedsAGlobalRouteOnEthernet(const SemanticsDevice& device) {
  Pair pair(device);
  // The refused call returns before the RTS step and leaves the queue pair in INIT, so the same
  // one can be tried again with a global route.
  EXPECT_NE(pair.ConnectTo(pair.a(), pair.b()->qp_num, false), 0);
  EXPECT_EQ(Pair::State(pair.a()), IBV_QPS_INIT);
  EXPECT_EQ(pair.ConnectTo(pair.a(), pair.b()->qp_num, true), 0);
  // RTS and not RTR, because ConnectTo() goes through both moves when the first succeeds.
  EXPECT_EQ(Pair::State(pair.a()), IBV_QPS_RTS);
}

void ExpectSendsWithAndWithoutImmediateData(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  Memory* receive = pair.Register(64, 0);
  Memory* receive_2 = pair.Register(64, 0);
  Memory* send = pair.Register(64, 0x5a);
  // Both receives are in place before the first send. A reliable connection uses them in the order
  // posted, so the send of 10 bytes goes to 11 and the one of 20 bytes to 12.
  Pair::PostReceive(pair.b(), receive, 11);
  Pair::PostReceive(pair.b(), receive_2, 12);
  ASSERT_EQ(Pair::PostSend(pair.a(), send, 10, 21, 0x12345678), 0);
  ASSERT_EQ(Pair::PostSend(pair.a(), send, 20, 22, -1), 0);

  const std::vector<ibv_wc> received = Pair::Take(pair.cq_b(), 2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].wr_id, 11u);
  EXPECT_EQ(received[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(received[0].opcode, IBV_WC_RECV);
  EXPECT_NE(received[0].wc_flags & IBV_WC_WITH_IMM, 0);
  EXPECT_EQ(received[0].imm_data, htonl(0x12345678));
  EXPECT_EQ(received[0].byte_len, 10u);
  EXPECT_EQ(received[0].qp_num, pair.b()->qp_num);
  // Byte 9 is the last of the 10 that were sent, and byte 10 still has the zero it was filled
  // with, so no more than the message was written.
  EXPECT_EQ(receive->bytes[9], 0x5a);
  EXPECT_EQ(receive->bytes[10], 0);
  EXPECT_EQ(received[1].wr_id, 12u);
  EXPECT_EQ(received[1].status, IBV_WC_SUCCESS);
  EXPECT_EQ(received[1].opcode, IBV_WC_RECV);
  EXPECT_EQ(received[1].wc_flags & IBV_WC_WITH_IMM, 0);
  EXPECT_EQ(received[1].byte_len, 20u);

  const std::vector<ibv_wc> sent = Pair::Take(pair.cq_a(), 2);
  ASSERT_EQ(sent.size(), 2u);
  // Completions of one send queue come in posting order, so the ids are 21 and then 22.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].wr_id, 21u + i);
    EXPECT_EQ(sent[i].status, IBV_WC_SUCCESS);
    EXPECT_EQ(sent[i].opcode, IBV_WC_SEND);
    EXPECT_EQ(sent[i].qp_num, pair.a()->qp_num);
  }
}

void ExpectRdmaReadCopiesAndCompletesOnTheReader(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  Memory* source = pair.Register(8192, 0);
  // The pattern repeats after 256 bytes and neighbours differ by 7, so data shifted by a few bytes
  // would not compare equal.
  for (size_t i = 0; i < source->bytes.size(); ++i) source->bytes[i] = static_cast<uint8_t>(i * 7);
  Memory* target = pair.Register(8192, 0);
  Pair::PostRead(pair.a(), target, source, source->mr->rkey, 31);
  const std::vector<ibv_wc> read = Pair::Take(pair.cq_a(), 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].wr_id, 31u);
  EXPECT_EQ(read[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(read[0].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(target->bytes, source->bytes);
  // The side that is read from gets no completion. The read has finished by now, so one for it
  // would show up here.
  EXPECT_EQ(Pair::Pending(pair.cq_b()), 0);
}

void ExpectTooLongSendFailsBothEnds(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  // 16 bytes of room for a message of 100, which the receiver can see only when the data arrives.
  // Posting the send therefore still succeeds.
  Memory* receive = pair.Register(16, 0);
  Memory* send = pair.Register(100, 1);
  Pair::PostReceive(pair.b(), receive, 41);
  ASSERT_EQ(Pair::PostSend(pair.a(), send, 100, 42, -1), 0);
  // The verbs standard's statuses are a length error and an invalid request; soft-RoCE
  // reports the copy that does not fit as an operation error on both ends.
  const std::vector<ibv_wc> received = Pair::Take(pair.cq_b(), 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wr_id, 41u);
  EXPECT_TRUE(received[0].status == IBV_WC_LOC_LEN_ERR ||
              received[0].status == IBV_WC_LOC_QP_OP_ERR)
      << received[0].status;
  const std::vector<ibv_wc> sent = Pair::Take(pair.cq_a(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wr_id, 42u);
  EXPECT_TRUE(sent[0].status == IBV_WC_REM_INV_REQ_ERR || sent[0].status == IBV_WC_REM_OP_ERR)
      << sent[0].status;
  // One bad message ends the connection: both queue pairs are in ERR and would have to be set up
  // anew.
  EXPECT_EQ(Pair::State(pair.a()), IBV_QPS_ERR);
  EXPECT_EQ(Pair::State(pair.b()), IBV_QPS_ERR);
}

void ExpectReadWithAWrongKeyFailsBothEnds(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  Memory* source = pair.Register(4096, 3);
  Memory* target = pair.Register(4096, 0);
  Memory* receive = pair.Register(64, 0);
  // These two are never filled. They are there to be flushed, which shows that the reading side's
  // error reaches B's receive queue too.
  Pair::PostReceive(pair.b(), receive, 51);
  Pair::PostReceive(pair.b(), receive, 52);
  // XOR with a nonzero value always gives a key different from the real one, while the address
  // stays right. So the key is the reason for the refusal.
  Pair::PostRead(pair.a(), target, source, source->mr->rkey ^ 0x5a5a00, 53);
  const std::vector<ibv_wc> read = Pair::Take(pair.cq_a(), 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].wr_id, 53u);
  EXPECT_EQ(read[0].status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(target->bytes, std::vector<uint8_t>(4096, 0));
  // Waiting for the flushed receives first means that B has already left RTS when its state is
  // read below.
  const std::vector<ibv_wc> flushed = Pair::Take(pair.cq_b(), 2);
  ASSERT_EQ(flushed.size(), 2u);
  for (size_t i = 0; i < flushed.size(); ++i) {
    EXPECT_EQ(flushed[i].wr_id, 51u + i);
    EXPECT_EQ(flushed[i].status, IBV_WC_WR_FLUSH_ERR);
  }
  EXPECT_EQ(Pair::State(pair.a()), IBV_QPS_ERR);
  EXPECT_EQ(Pair::State(pair.b()), IBV_QPS_ERR);
}

void ExpectTheErrorStateFlushesAllWork(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  Memory* memory = pair.Register(64, 0);
  // All three share one buffer, which does no harm because nothing is sent and none is filled.
  for (uint64_t id = 61; id <= 63; ++id) Pair::PostReceive(pair.b(), memory, id);
  Pair::ToError(pair.b());
  EXPECT_EQ(Pair::State(pair.b()), IBV_QPS_ERR);
  std::vector<ibv_wc> flushed = Pair::Take(pair.cq_b(), 3);
  ASSERT_EQ(flushed.size(), 3u);
  for (size_t i = 0; i < flushed.size(); ++i) {
    // Flushed in the order posted: 61, 62, 63.
    EXPECT_EQ(flushed[i].wr_id, 61u + i);
    EXPECT_EQ(flushed[i].status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_EQ(flushed[i].qp_num, pair.b()->qp_num);
  }
  // In ERR a post is accepted. A send is flushed at once; a receive may wait for the next move
  // to ERR (soft-RoCE on Debian 12's kernel flushes it only then), which every drain of ours
  // starts with.
  Pair::PostReceive(pair.b(), memory, 64);
  EXPECT_EQ(Pair::PostSend(pair.b(), memory, 8, 65, -1), 0);
  Pair::ToError(pair.b());
  flushed = Pair::Take(pair.cq_b(), 2);
  ASSERT_EQ(flushed.size(), 2u);
  // The receive and the send come from different queues of the queue pair, so their order is left
  // open and either id is accepted.
  for (const ibv_wc& completion : flushed) {
    EXPECT_TRUE(completion.wr_id == 64 || completion.wr_id == 65) << completion.wr_id;
    EXPECT_EQ(completion.status, IBV_WC_WR_FLUSH_ERR);
  }
}

void ExpectASendToAVanishedQueuePairFailsWithRetryExceeded(const SemanticsDevice& device) {
  Pair pair(device);
  pair.ConnectBoth();
  Memory* memory = pair.Register(64, 0);
  // Destroyed behind A's back: A stays in RTS with a destination number nobody answers to.
  ASSERT_EQ(IbVerbs::Get()->ibv_destroy_qp(pair.b()), 0);
  pair.ForgetB();
  ASSERT_EQ(Pair::PostSend(pair.a(), memory, 8, 71, -1), 0);
  const std::vector<ibv_wc> sent = Pair::Take(pair.cq_a(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wr_id, 71u);
  // No answer at all counts against retry_cnt, so A gives up after its 6 retries. The unlimited
  // rnr_retry does not apply, as that needs a peer that answers "not ready".
  EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(Pair::State(pair.a()), IBV_QPS_ERR);
}

void ExpectASharedReceiveQueueKeepsItsReceives(const SemanticsDevice& device) {
  Pair pair(device, /*b_on_srq=*/true);
  pair.ConnectBoth();
  // Two connections result: A with B, and other_sender with `other`. Both receivers draw on the
  // one shared queue and complete on B's queue.
  ibv_qp* other = pair.CreateQpOnSrq();
  ibv_qp* other_sender = pair.CreateQpOfA();
  ASSERT_EQ(pair.ConnectTo(other, other_sender->qp_num, true), 0);
  ASSERT_EQ(pair.ConnectTo(other_sender, other->qp_num, true), 0);
  Memory* receive = pair.Register(64, 0);
  Memory* send = pair.Register(64, 9);
  pair.PostSrqReceive(receive, 81);
  // B is in ERR before anything is sent. With a receive queue of its own, receive 81 would now be
  // flushed.
  Pair::ToError(pair.b());
  // The receive stays in the queue: the other queue pair on it receives into it.
  ASSERT_EQ(Pair::PostSend(other_sender, send, 16, 82, -1), 0);
  const std::vector<ibv_wc> received = Pair::Take(pair.cq_b(), 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wr_id, 81u);
  EXPECT_EQ(received[0].status, IBV_WC_SUCCESS);
  // Both receivers complete on this queue, so the number shows that it was `other` and not B that
  // took the receive.
  EXPECT_EQ(received[0].qp_num, other->qp_num);
  EXPECT_EQ(received[0].byte_len, 16u);
  EXPECT_EQ(Pair::Take(pair.cq_a(), 1).size(), 1u);
  // Receive 81 was delivered once and B added no flushed copy of it.
  EXPECT_EQ(Pair::Pending(pair.cq_b()), 0);
}

}  // namespace kelvane::rdma::provider_semantics
