// The provider's own cost of a small message, shared by the RDMA benchmarks: two connected
// queue pairs of the loopback verbs provider on one completion queue, each with a registered
// 64-byte send and receive slot, sending to each other and busy-polling for the completions.
// No thread is woken and nothing of the library runs: the floor under every RPC over the
// provider. For the benchmark thread that made it.
#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>

#include "rdma/ib_verbs.h"

namespace kelvane::bench {

class LoopbackPingPong {
 public:
  static constexpr uint32_t kMessageSize = 64;

  // On the device `context` with the protection domain `pd`; the verbs table must be set.
  LoopbackPingPong(ibv_context* context, ibv_pd* pd) : pd_(pd) {
    rdma::IbVerbs* verbs = rdma::IbVerbs::Get();
    cq_ = verbs->ibv_create_cq(context, 64, nullptr, nullptr, 0);
    a_ = CreateQp();
    b_ = CreateQp();
    Connect(a_, b_->qp_num);
    Connect(b_, a_->qp_num);
    mr_ = verbs->ibv_reg_mr(pd_, memory_.data(), memory_.size(),
                            IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
    PostReceive(a_, 2);
    PostReceive(b_, 3);
  }
  ~LoopbackPingPong() {
    rdma::IbVerbs* verbs = rdma::IbVerbs::Get();
    verbs->ibv_destroy_qp(a_);
    verbs->ibv_destroy_qp(b_);
    verbs->ibv_dereg_mr(mr_);
    verbs->ibv_destroy_cq(cq_);
  }
  LoopbackPingPong(const LoopbackPingPong&) = delete;
  LoopbackPingPong& operator=(const LoopbackPingPong&) = delete;

  // One round trip; false when a completion is missing or failed.
  bool RoundTrip() { return OneWay(a_, 0, b_, 3) && OneWay(b_, 1, a_, 2); }

 private:
  ibv_qp* CreateQp() {
    ibv_qp_init_attr init{};
    init.send_cq = cq_;
    init.recv_cq = cq_;
    init.qp_type = IBV_QPT_RC;
    init.cap = {16, 16, 1, 1, 0};
    return rdma::IbVerbs::Get()->ibv_create_qp(pd_, &init);
  }
  void Connect(ibv_qp* qp, uint32_t peer) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
    rdma::IbVerbs::Get()->ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS);
    attr.qp_state = IBV_QPS_RTR;
    attr.dest_qp_num = peer;
    rdma::IbVerbs::Get()->ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_DEST_QPN);
    attr.qp_state = IBV_QPS_RTS;
    rdma::IbVerbs::Get()->ibv_modify_qp(qp, &attr, IBV_QP_STATE);
  }
  // Slots: 0 A's send, 1 B's send, 2 A's receive, 3 B's receive.
  ibv_sge Slot(int slot) {
    return ibv_sge{reinterpret_cast<uint64_t>(memory_.data() + slot * kMessageSize), kMessageSize,
                   mr_->lkey};
  }
  void PostReceive(ibv_qp* qp, int slot) {
    ibv_sge sge = Slot(slot);
    ibv_recv_wr wr{};
    wr.wr_id = static_cast<uint64_t>(slot);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ibv_post_recv(qp, &wr, &bad);
  }
  bool OneWay(ibv_qp* from, int send_slot, ibv_qp* to, int receive_slot) {
    ibv_sge sge = Slot(send_slot);
    ibv_send_wr wr{};
    wr.wr_id = static_cast<uint64_t>(send_slot);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = 7;
    ibv_send_wr* bad = nullptr;
    if (ibv_post_send(from, &wr, &bad) != 0) return false;
    ibv_wc wc[4];
    int seen = 0;
    while (seen < 2) {
      const int n = ibv_poll_cq(cq_, 4, wc);
      if (n <= 0) return false;
      for (int i = 0; i < n; ++i) {
        if (wc[i].status != IBV_WC_SUCCESS) return false;
      }
      seen += n;
    }
    PostReceive(to, receive_slot);
    return true;
  }

  ibv_pd* const pd_;
  ibv_cq* cq_ = nullptr;
  ibv_qp* a_ = nullptr;
  ibv_qp* b_ = nullptr;
  ibv_mr* mr_ = nullptr;
  std::array<uint8_t, 4 * kMessageSize> memory_{};
};

}  // namespace kelvane::bench
