// The queue pair over the loopback verbs provider (cpp/test/rdma/loopback_verbs), loaded by
// path into the verbs table, with the process's buffer pool registered on its device:
// - BM_QueuePairSendMessage64: QueuePair::SendMessage of a frame with 64 bytes after its marker
//   plus the handling of its send completion, against BM_BareSend64: ibv_post_send of the same
//   packet bytes plus ibv_poll_cq of its completion. Both feed the same raw peer, which takes
//   and re-posts one receive per message. Target: at most 3x the bare post.
//   Under load, compare instruction counts: run the /iterations:2000 and /iterations:12000
//   forms under callgrind and divide the difference by 10000.
// - BM_ResetDrain: a reset of a queue pair with 500 messages in flight (held by the provider)
//   and 16 waiting for their ACK, timed from Reset until NotifyResetComplete, with the flushed
//   completions handled on the timing thread.
#include <benchmark/benchmark.h>
#include <infiniband/verbs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/dynamic_library.h"
#include "base/global_constant.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"

namespace kelvane::rdma::queue_pair_bench {
namespace {

constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";
constexpr int kPeerReceives = 1024;

struct Provider {
  Provider() : library(kProviderPath) {
    hold = reinterpret_cast<void (*)(int)>(library.Resolve("loopback_verbs_hold"));
  }
  DynamicLibrary library;
  void (*hold)(int) = nullptr;
};

Provider* provider = nullptr;
VerbsContext* context = nullptr;

class Transport : public QueuePairTransportEvents {
 public:
  void NotifyResetComplete() override { ++resets; }
  void NotifyCloseComplete() override {}
  // The bench's queue pairs only send: nothing is routed back to them.
  void HandleReceivedMessage(rpc::TransportInterface::TransportError, const std::string&,
                             const BufferView&, const BufferView&, const BufferView&, int64_t,
                             int32_t) override {}
  int resets = 0;
};

// A frame: the 12-byte marker and `payload` bytes of RPC header.
std::vector<BufferView> Frame(int64_t payload, int64_t rdma_part = 0) {
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  std::vector<BufferView> views;
  views.push_back(pool->AllocateView(12 + payload));
  std::memset(views[0].data() + 12, 7, static_cast<size_t>(payload));
  if (rdma_part > 0) views.push_back(pool->AllocateView(rdma_part));
  rpc::RecordMarker(static_cast<uint32_t>(payload), static_cast<uint32_t>(rdma_part), 0)
      .Serialize(views[0].data());
  return views;
}

// A queue pair sending to a raw verbs queue pair that re-posts its receives.
class Bench {
 public:
  Bench() {
    IbVerbs* verbs = IbVerbs::Get();
    cq_ = verbs->ibv_create_cq(context->context(), 8192, nullptr, nullptr, 0);
    peer_cq_ = verbs->ibv_create_cq(context->context(), 8192, nullptr, nullptr, 0);
    ibv_qp_init_attr init{};
    init.send_cq = peer_cq_;
    init.recv_cq = peer_cq_;
    init.qp_type = IBV_QPT_RC;
    init.cap = {16, kPeerReceives, 1, 1, 0};
    peer_ = verbs->ibv_create_qp(context->pd(), &init);
    queue_pair_ = QueuePair::CreateClientQueuePair(context, cq_, "peer", false, QosSettings());
    queue_pair_->SetTransport(&transport_);
    receive_buffer_ = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kVerbsPacketSize);
    ConnectPeer();
    Connect(0);
  }
  ~Bench() {
    queue_pair_->Close(true);
    while (Handle() > 0) {
    }
    queue_pair_.reset();
    IbVerbs::Get()->ibv_destroy_qp(peer_);
    ibv_wc completion{};
    while (ibv_poll_cq(peer_cq_, 1, &completion) == 1) {
    }
    IbVerbs::Get()->ibv_destroy_cq(peer_cq_);
    IbVerbs::Get()->ibv_destroy_cq(cq_);
  }

  void ConnectPeer() {
    IbVerbs* verbs = IbVerbs::Get();
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RESET;
    verbs->ibv_modify_qp(peer_, &attr, IBV_QP_STATE);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
    verbs->ibv_modify_qp(peer_, &attr,
                         IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.dest_qp_num = queue_pair_->qp_num();
    verbs->ibv_modify_qp(peer_, &attr, IBV_QP_STATE | IBV_QP_DEST_QPN);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    verbs->ibv_modify_qp(peer_, &attr, IBV_QP_STATE);
    for (int i = 0; i < kPeerReceives; ++i) PostPeerReceive();
  }

  bool Connect(int64_t generation) {
    QueuePairAddress peer;
    peer.set_qpn(peer_->qp_num);
    peer.set_lid(1);
    return queue_pair_->Connect(peer, generation) == QueuePair::ConnectResult::SUCCESS;
  }

  void PostPeerReceive() {
    // Every receive lands in the same buffer: the bytes are not looked at.
    ibv_sge element{reinterpret_cast<uint64_t>(receive_buffer_.data()),
                    static_cast<uint32_t>(kVerbsPacketSize),
                    RegisteredBufferAllocator::GetLocalKey(receive_buffer_, VerbsContextId(0))};
    ibv_recv_wr work_request{};
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ibv_post_recv(peer_, &work_request, &bad);
  }

  // The peer takes what arrived and re-posts as many receives.
  int DrainPeer() {
    ibv_wc completions[16];
    int total = 0;
    int n;
    while ((n = ibv_poll_cq(peer_cq_, 16, completions)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (completions[i].status == IBV_WC_SUCCESS) PostPeerReceive();
      }
      total += n;
    }
    return total;
  }

  // The queue pair's completions, handled as the completion handling does; the count.
  int Handle() {
    ibv_wc completions[16];
    int total = 0;
    int n;
    while ((n = ibv_poll_cq(cq_, 16, completions)) > 0) {
      for (int i = 0; i < n; ++i) HandleOne(completions[i]);
      total += n;
    }
    return total;
  }

  void HandleOne(const ibv_wc& completion) {
    QueuePairGeneration& generation = queue_pair_->generation();
    const WorkRequestId id(completion.wr_id);
    switch (id.GetType()) {
      case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA: {
        std::unique_ptr<SendMessageContext> message(id.GetSendMessageContext());
        if (completion.status == IBV_WC_SUCCESS) {
          message->Complete(generation.generation_id());
        } else {
          message->Fail("flushed", generation.generation_id());
        }
        message.reset();
        generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
        queue_pair_->send_verb_queue().OnVerbCompleted();
        break;
      }
      case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
      case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
        generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
        queue_pair_->send_verb_queue().OnVerbCompleted();
        break;
      case WorkRequestId::Type::CLIENT_RECEIVE: {
        ClientReceiveBuffer* entry = id.GetClientReceiveBuffer();
        entry->view.Reset();
        generation.Unregister(QueuePairGeneration::kReceiveVerbsPosted);
        break;
      }
      default:
        break;
    }
  }

  QueuePair& queue_pair() { return *queue_pair_; }
  ibv_qp* peer() const { return peer_; }
  ibv_cq* cq() const { return cq_; }
  Transport& transport() { return transport_; }

 private:
  ibv_cq* cq_ = nullptr;
  ibv_cq* peer_cq_ = nullptr;
  ibv_qp* peer_ = nullptr;
  std::shared_ptr<QueuePair> queue_pair_;
  Transport transport_;
  BufferView receive_buffer_;
};

void BM_QueuePairSendMessage64(benchmark::State& state) {
  Bench bench;
  const std::vector<BufferView> frame = Frame(52);  // 64 bytes with the marker
  int64_t completed = 0;
  auto callback = [&completed](const std::vector<uint32_t>&,
                               rpc::TransportInterface::TransportError, const std::string&,
                               int64_t) { ++completed; };
  for (auto _ : state) {
    bench.queue_pair().SendMessage(frame, 1, -1, callback);
    bench.Handle();
    bench.DrainPeer();
  }
  if (completed != static_cast<int64_t>(state.iterations())) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePairSendMessage64);
// Fixed lengths for instruction counts under callgrind: (Ir(12000) - Ir(2000)) / 10000.
BENCHMARK(BM_QueuePairSendMessage64)->Iterations(2000);
BENCHMARK(BM_QueuePairSendMessage64)->Iterations(12000);

void BM_BareSend64(benchmark::State& state) {
  Bench bench;
  // The same 83 packet bytes (19-byte header and the 64-byte frame), on a raw queue pair that
  // sends to the same peer.
  IbVerbs* verbs = IbVerbs::Get();
  ibv_qp_init_attr init{};
  init.send_cq = bench.cq();
  init.recv_cq = bench.cq();
  init.qp_type = IBV_QPT_RC;
  init.cap = {16, 1, 1, 1, 0};
  ibv_qp* qp = verbs->ibv_create_qp(context->pd(), &init);
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.port_num = 1;
  verbs->ibv_modify_qp(qp, &attr,
                       IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  attr = ibv_qp_attr{};
  attr.qp_state = IBV_QPS_RTR;
  attr.dest_qp_num = bench.peer()->qp_num;
  verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_DEST_QPN);
  attr = ibv_qp_attr{};
  attr.qp_state = IBV_QPS_RTS;
  verbs->ibv_modify_qp(qp, &attr, IBV_QP_STATE);
  BufferView packet = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(83);
  std::memset(packet.data(), 7, 83);
  ibv_sge element{reinterpret_cast<uint64_t>(packet.data()), 83,
                  RegisteredBufferAllocator::GetLocalKey(packet, VerbsContextId(0))};
  bool failed = false;
  for (auto _ : state) {
    ibv_send_wr work_request{};
    work_request.wr_id = 1;
    work_request.sg_list = &element;
    work_request.num_sge = 1;
    work_request.opcode = IBV_WR_SEND;
    work_request.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad = nullptr;
    failed |= ibv_post_send(qp, &work_request, &bad) != 0;
    ibv_wc completion{};
    failed |= ibv_poll_cq(bench.cq(), 1, &completion) != 1 || completion.status != IBV_WC_SUCCESS;
    bench.DrainPeer();
  }
  if (failed) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations());
  verbs->ibv_destroy_qp(qp);
}
BENCHMARK(BM_BareSend64);
BENCHMARK(BM_BareSend64)->Iterations(2000);
BENCHMARK(BM_BareSend64)->Iterations(12000);

void BM_ResetDrain(benchmark::State& state) {
  Bench bench;
  int64_t generation = 0;
  int64_t ended = 0;
  auto callback = [&ended](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                           const std::string&, int64_t) { ++ended; };
  for (auto _ : state) {
    // 16 messages with an RDMA part, sent and waiting for the ACK that never comes.
    for (int i = 0; i < 16; ++i) bench.queue_pair().SendMessage(Frame(52, 16384), i, -1, callback);
    bench.Handle();
    bench.DrainPeer();
    // 500 direct messages that the provider holds in flight.
    provider->hold(1);
    for (int i = 0; i < 500; ++i) bench.queue_pair().SendMessage(Frame(52), i, -1, callback);
    const int resets = bench.transport().resets;
    const auto start = std::chrono::steady_clock::now();
    bench.queue_pair().Reset(&generation);
    while (bench.transport().resets == resets) {
      if (bench.Handle() == 0 && bench.transport().resets == resets) {
        state.SkipWithError("the drain did not end");
        break;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    provider->hold(0);
    bench.DrainPeer();
    bench.ConnectPeer();
    if (!bench.Connect(generation)) state.SkipWithError("reconnect failed");
  }
  state.counters["messages_failed_per_reset"] =
      static_cast<double>(ended) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResetDrain)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::rdma::queue_pair_bench

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::rdma;
  using namespace kelvane::rdma::queue_pair_bench;
  kMemlockLimitCheckBytes.Set(0);
  VerbsHostAccess host;
  host.load_verbs = [] {
    return std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath));
  };
  host.read_interfaces = [] { return std::vector<NetworkInterface>{}; };
  // Lives for the program: benchmark threads may still hold buffers at exit.
  auto* pool = new ScopedGlobalBufferPool(
      RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig{}), host);
  VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  if (contexts == nullptr) {
    std::fprintf(stderr, "loopback provider not started\n");
    return 1;
  }
  static_cast<void>(pool);
  context = contexts->GetContext(VerbsContextId(0));
  provider = new Provider();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
