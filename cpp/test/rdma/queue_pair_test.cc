// Queue pairs over the loopback verbs provider, loaded by path with shims around it: one
// records every ibv_modify_qp with its attributes, one can report an Ethernet link layer, one
// another vendor id. The
// buffer pool is registered with the provider's device, so sends, ACKs, keep-alives and RDMA
// reads move real bytes between queue pairs of this process. The provider works on the posting
// thread, so every completion is in the queue when the post returns; the tests hand them out
// as completion handling would (HandleCompletions).
#include "rdma/queue_pair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dynamic_library.h"
#include "base/range.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/global_id.h"
#include "rdma/completion_handler.h"
#include "rdma/ib_verbs.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/receive_message_context.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/request_limiter.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"
#include "testing/log_capture.h"
#include "threads/thread_pool_executor.h"

namespace kelvane::rdma::queue_pair_test {
namespace {

// Checks queue pairs by posting through them and looking at what arrives, at the provider's
// recorded calls and at the slots left in use. The fixture loads the shimmed provider, builds the
// buffer pool on it and makes one completion queue; Client() files each queue pair by number so
// that a completion finds its owner. A test posts, then calls either HandleCompletions(), which
// plays completion handling itself and keeps what came in, or Dispatch(), which runs the queue
// pair's own handling up to the transport. Queue pairs have to be closed and drained before the
// completion queue and the pool go.
constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";

// --- the shims around the provider ---------------------------------------------------------

struct ModifyRecord {
  uint32_t qp_num = 0;
  // A copy of the caller's attributes, so a test can look at them long after the caller's own
  // structure is gone.
  ibv_qp_attr attr{};
  // Tells which fields of attr the call meant to set. With IBV_QP_STATE alone, as on the way to
  // ERR, everything but qp_state is to be ignored.
  int mask = 0;
};

// Shims are plain function pointers and cannot carry state, so what they record and obey lives in
// globals. The list is never cleared between tests; readers pick their records by queue pair
// number.
std::mutex records_mutex;
std::vector<ModifyRecord> modify_records;  // guarded by records_mutex
// The provider's own entry points, saved by LoadShimmedProvider(). They are null until it has run,
// and the shims call through them without a check, so no verbs call may go through a shim earlier.
int (*provider_modify_qp)(ibv_qp*, ibv_qp_attr*, int) = nullptr;
int (*provider_query_port)(ibv_context*, uint8_t, ibv_port_attr*) = nullptr;
ibv_qp* (*provider_create_qp)(ibv_pd*, ibv_qp_init_attr*) = nullptr;
int (*provider_query_device)(ibv_context*, ibv_device_attr*) = nullptr;
// Read on every port query. OpenContext() sets it just around the initialisation of one context,
// so that contexts opened otherwise keep the link layer the provider reports.
std::atomic<bool> report_ethernet{false};
// The vendor id the device reports while not negative.
std::atomic<int64_t> report_vendor_id{-1};
// Above this inline size the device refuses a queue pair (-1: no limit).
std::atomic<int> inline_limit{-1};

// Records first and forwards afterwards, so a transition the provider refuses is in the list too.
// The lock covers the list only and is released before the provider is entered.
int RecordingModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    modify_records.push_back({qp->qp_num, *attr, mask});
  }
  return provider_modify_qp(qp, attr, mask);
}

// Changes the answer only after the provider has filled it in successfully; on an error the
// attributes are left alone and the provider's code goes back unchanged.
int EthernetQueryPort(ibv_context* context, uint8_t port, ibv_port_attr* attr) {
  const int rc = provider_query_port(context, port, attr);
  if (rc == 0 && report_ethernet.load()) attr->link_layer = IBV_LINK_LAYER_ETHERNET;
  return rc;
}

// Replaces the vendor id after a successful query. The setting is 64 bits wide so that -1 can mean
// "leave it" while every 32-bit vendor id, zero included, can still be reported.
int VendorQueryDevice(ibv_context* context, ibv_device_attr* attr) {
  const int rc = provider_query_device(context, attr);
  const int64_t vendor_id = report_vendor_id.load();
  if (rc == 0 && vendor_id >= 0) attr->vendor_id = static_cast<uint32_t>(vendor_id);
  return rc;
}

// Refuses as a device would, with a null queue pair and errno set to EINVAL. With a limit of 128 a
// request for 256 inline bytes fails, while one for 128 or fewer goes on to the provider.
ibv_qp* LimitedCreateQp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  const int limit = inline_limit.load();
  if (limit >= 0 && attr->cap.max_inline_data > static_cast<uint32_t>(limit)) {
    errno = EINVAL;
    return nullptr;
  }
  return provider_create_qp(pd, attr);
}

// Runs for each test's pool and works on a freshly built function table. Each entry must be saved
// before it is replaced: saving it afterwards would store the shim's own address, and the shim
// would then call itself without end.
std::unique_ptr<IbVerbs> LoadShimmedProvider() {
  auto verbs = std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath));
  provider_modify_qp = verbs->ibv_modify_qp;
  provider_query_port = verbs->ibv_query_port;
  verbs->ibv_modify_qp = &RecordingModifyQp;
  verbs->ibv_query_port = &EthernetQueryPort;
  provider_query_device = verbs->ibv_query_device;
  verbs->ibv_query_device = &VendorQueryDevice;
  provider_create_qp = verbs->ibv_create_qp;
  verbs->ibv_create_qp = &LimitedCreateQp;
  return verbs;
}

// Returns copies in the order the calls were made. A test that expects an exact count, such as 1
// after creation or 3 after a connect, relies on the number not having been used by an earlier
// queue pair.
std::vector<ModifyRecord> RecordsOf(uint32_t qp_num) {
  std::lock_guard<std::mutex> lock(records_mutex);
  std::vector<ModifyRecord> found;
  for (const ModifyRecord& record : modify_records) {
    if (record.qp_num == qp_num) found.push_back(record);
  }
  return found;
}

// The provider's fault injection, resolved from the loaded library.
struct ProviderControl {
  // Both functions are looked up by name and cast to signatures the compiler cannot check against
  // the library; a change of the provider's declarations has to be repeated here by hand.
  ProviderControl() : library(kProviderPath) {
    fail_posts = reinterpret_cast<void (*)(int, int)>(library.Resolve("loopback_verbs_fail_posts"));
    qp_state = reinterpret_cast<int (*)(uint32_t)>(library.Resolve("loopback_verbs_qp_state"));
  }
  // Held for as long as the two pointers, since addresses taken from a library are only good while
  // it stays loaded.
  DynamicLibrary library;
  void (*fail_posts)(int, int) = nullptr;
  int (*qp_state)(uint32_t) = nullptr;
};

// --- frames ----------------------------------------------------------------------------------

// A frame of registered views: view 0 (`sizes[0]` bytes) holds the marker and the RPC header,
// the others the message; every byte after the marker is `fill` + its offset in its view.
std::vector<BufferView> MakeFrame(const std::vector<int64_t>& sizes, uint8_t fill) {
  // Needs at least one size, and sizes[0] must be no less than the 12 marker bytes, or the header
  // length computed below wraps to a huge unsigned value.
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  std::vector<BufferView> views;
  int64_t rest = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    views.push_back(pool->AllocateView(sizes[i]));
    // The pattern starts again in every view and wraps at 256. A 64-byte view with fill 1 ends in
    // 1 + 63 = 64, which is what the tests compare with.
    for (int64_t b = 0; b < sizes[i]; ++b) views[i].data()[b] = static_cast<uint8_t>(fill + b);
    if (i > 0) rest += sizes[i];
  }
  // Written after the fill, over the first bytes of view 0. For sizes {64, 20000} the marker
  // announces 52 header bytes, which are the 64 less the marker itself, and 20000 message bytes.
  rpc::RecordMarker(static_cast<uint32_t>(sizes[0] - 12), static_cast<uint32_t>(rest), 0)
      .Serialize(views[0].data());
  return views;
}

struct SendOutcome {
  std::mutex mutex;
  // A count rather than a flag, so that a callback run twice fails a test just as one that never
  // ran.
  int calls = 0;
  rpc::TransportInterface::TransportError error = rpc::TransportInterface::TRANSPORT_OK;
  std::string text;
  // Starts at -1, which no queue pair here reports, so generation 0 from a callback can be told
  // from a callback that has not run.
  int64_t generation = -1;
};

// The callback shares ownership of the outcome. A message still waiting when the test body returns
// is ended by the fixture's TearDown(), and its callback then still has a place to write to.
SendMessageContext::Callback Record(std::shared_ptr<SendOutcome> outcome) {
  return [outcome](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                   const std::string& text, int64_t generation) {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    ++outcome->calls;
    outcome->error = error;
    outcome->text = text;
    outcome->generation = generation;
  };
}

// One call of HandleReceivedMessage.
struct Delivered {
  rpc::TransportInterface::TransportError error = rpc::TransportInterface::TRANSPORT_OK;
  std::string text;
  std::string header;
  std::string message;
  std::string data;
  int64_t generation = -1;
  int32_t response_number = 0;
};

// Copies the bytes out, so what a test keeps no longer depends on the receive buffer or its reuse.
std::string Bytes(const BufferView& view) {
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

// Shared by all the queue pairs that Client() makes in one test, so its counts and deliveries are
// sums over both ends of a pair. The tests stay clear because traffic mostly flows one way or just
// one end is closed.
class RecordingTransport : public QueuePairTransportEvents {
 public:
  void NotifyResetComplete() override { resets.fetch_add(1); }
  void NotifyCloseComplete() override { closes.fetch_add(1); }
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                             const std::string& text, const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation, int32_t response_number) override {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back({error, text, Bytes(header), Bytes(message), Bytes(data), generation,
                         response_number});
  }
  // Empties the list while handing it out. Tests that loop over cases can therefore expect exactly
  // one delivery per case instead of keeping a running total.
  std::vector<Delivered> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(delivered, {});
  }
  std::atomic<int> resets{0};
  std::atomic<int> closes{0};
  std::mutex mutex;
  std::vector<Delivered> delivered;  // guarded by mutex
};

// What OnReceived() keeps of one packet. It is filled on the HandleCompletions() path only; after
// Dispatch() the tests look at the transport's deliveries instead.
struct Received {
  uint32_t qp_num = 0;
  bool has_immediate = false;
  // Has meaning only with has_immediate set. A plain message leaves it default-constructed.
  AckId immediate;
  std::string bytes;
};

// An RPC frame of registered views: the checksummed prefix, then `data_views` views of
// `data_size` bytes together, every data byte `fill` + its offset in the data. A request gets
// a request header with `estimate` as its expected response size.
std::vector<BufferView> RpcFrame(pbrpc::MessageType type, uint32_t call_id, int64_t data_size,
                                 int64_t data_views = 1, uint8_t fill = 3, int64_t estimate = 0) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(type);
  // Only a request carries a request header. For the response types the estimate argument is
  // ignored.
  if (type == pbrpc::RPC_REQUEST) {
    header.mutable_request_header()->set_interface_id(30004);
    header.mutable_request_header()->set_proc_id(1);
    header.mutable_request_header()->set_estimated_response_data_size_bytes(estimate);
  }
  pbrpc::RPCHeaderChecksum message;
  message.set_crc_iscsi(0x1234);
  std::vector<BufferView> views(1);
  EXPECT_TRUE(rpc::SerializeRpcMessageToBuffer(header, &message, data_size, &views[0]));
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  int64_t offset = 0;
  // With data_size 0 the loop does not run and the frame is the prefix view alone, whatever
  // data_views says. DirectFrame() relies on this to get the whole frame from views[0].
  for (int64_t i = 0; i < data_views && data_size > 0; ++i) {
    // The last view takes what the division leaves over: 100 bytes in 3 views become 33, 33 and
    // 34. Without this the views would add up to 99 and no longer match data_size.
    const int64_t size = i + 1 == data_views ? data_size - offset : data_size / data_views;
    views.push_back(pool->AllocateView(size));
    for (int64_t b = 0; b < size; ++b) {
      // The offset runs on across the views instead of starting again. With fill 3 and views of
      // 1000 bytes the first starts at 3 and the second at 1003 mod 256 = 235, so neighbours read
      // in the wrong order show up.
      views.back().data()[b] = static_cast<uint8_t>(fill + offset + b);
    }
    offset += size;
  }
  return views;
}

// Has to use the same formula as RpcFrame(): fill plus the offset in the whole data. It does not
// describe frames of MakeFrame(), whose pattern starts again in each view.
std::string Expected(int64_t data_size, uint8_t fill = 3) {
  std::string bytes(static_cast<size_t>(data_size), '\0');
  for (int64_t b = 0; b < data_size; ++b) bytes[b] = static_cast<char>(fill + b);
  return bytes;
}

// A verbs queue pair of the test's own, connected to one of ours: it sends whatever bytes and
// immediate data a test gives it, as a broken or hostile peer would. Its completions go to a
// queue of its own.
class RawPeer {
 public:
  // Creates the queue pair with bare verbs calls, past all the checks and bookkeeping of
  // QueuePair, and leaves it in INIT. It posts no receives of its own, so it can send and be read
  // from, but has nowhere to put a message.
  explicit RawPeer(VerbsContext* context) : context_(context) {
    IbVerbs* verbs = IbVerbs::Get();
    // Apart from the fixture's queue, because HandleCompletions() and Dispatch() report a
    // completion whose queue pair was not made through the fixture as a test failure.
    cq_ = verbs->ibv_create_cq(context->context(), 100, nullptr, nullptr, 0);
    ibv_qp_init_attr init{};
    init.send_cq = cq_;
    init.recv_cq = cq_;
    init.qp_type = IBV_QPT_RC;
    init.cap.max_send_wr = 16;
    init.cap.max_recv_wr = 16;
    init.cap.max_send_sge = 1;
    init.cap.max_recv_sge = 1;
    // Goes through the table and so through LimitedCreateQp(). No inline data is asked for, so a
    // limit of zero or more never refuses this queue pair.
    qp_ = verbs->ibv_create_qp(context->pd(), &init);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    // Lets our side issue RDMA reads against memory this peer offers. Without this right every
    // read would be refused, and tests about what the read brings in could not get that far.
    attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
    EXPECT_EQ(verbs->ibv_modify_qp(
                  qp_, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
              0);
  }
  ~RawPeer() {
    // The queue pair goes first: verbs refuse to destroy a completion queue that a queue pair
    // still uses.
    IbVerbs::Get()->ibv_destroy_qp(qp_);
    IbVerbs::Get()->ibv_destroy_cq(cq_);
  }

  // Connects both ways: `ours` to this peer and this peer to `ours`.
  void ConnectWith(QueuePair* ours) {
    // Our own address serves as the template for the peer's. Both ends sit on the same port, so
    // LID and GID hold for either; only number and PSN are replaced, and ours are saved before
    // that.
    QueuePairAddress address = ours->GetAddress();
    const uint32_t our_qpn = address.qpn();
    const uint32_t our_psn = address.psn();
    address.set_qpn(qp_->qp_num);
    // The PSN our side will expect from this peer. It must equal the send PSN set in the move to
    // RTS below, where the zeroed attributes leave sq_psn at 0.
    address.set_psn(0);
    // Passes the queue pair's current generation, since a connect with an older one is answered
    // with SUPERSEDED.
    ASSERT_EQ(ours->Connect(address, ours->generation().generation_id()),
              QueuePair::ConnectResult::SUCCESS);
    IbVerbs* verbs = IbVerbs::Get();
    ibv_qp_attr attr{};
    // Verbs demand the order INIT, RTR, RTS: first how to receive, with our number and our PSN as
    // the expected one, and then how to send.
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_4096;
    attr.dest_qp_num = our_qpn;
    attr.rq_psn = our_psn;
    attr.ah_attr.dlid = static_cast<uint16_t>(address.lid());
    attr.ah_attr.port_num = 1;
    ASSERT_EQ(verbs->ibv_modify_qp(qp_, &attr,
                                   IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                       IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                       IBV_QP_MIN_RNR_TIMER),
              0);
    // Cleared so that nothing of the RTR step is carried over. The mask names timeout and retry
    // fields too, and they are meant to be zero here, as is the send PSN.
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    ASSERT_EQ(verbs->ibv_modify_qp(qp_, &attr,
                                   IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                       IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC),
              0);
  }

  // One send of `bytes`, with `immediate` (host order) when it is not negative.
  void Send(const std::string& bytes, int64_t immediate) {
    // The view is kept in sent_ because a posted send refers to its memory until it completes. An
    // empty message still gets a view of one byte, so that there is an address and a key to fill
    // in.
    sent_.push_back(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        std::max<int64_t>(static_cast<int64_t>(bytes.size()), 1)));
    std::memcpy(sent_.back().data(), bytes.data(), bytes.size());
    ibv_sge element{reinterpret_cast<uint64_t>(sent_.back().data()),
                    static_cast<uint32_t>(bytes.size()),
                    RegisteredBufferAllocator::GetLocalKey(sent_.back(), context_->id())};
    ibv_send_wr work_request{};
    work_request.sg_list = &element;
    // An empty message is sent with no scatter element at all. The element is still filled in,
    // with length 0, but is not looked at.
    work_request.num_sge = bytes.empty() ? 0 : 1;
    // A negative value selects a plain send. It cannot be zero for that, because immediate data of
    // 0 is a keep-alive.
    work_request.opcode = immediate < 0 ? IBV_WR_SEND : IBV_WR_SEND_WITH_IMM;
    // Verbs carry immediate data in network byte order. Callers pass host order: a 3 reaches the
    // receiver as ID 3.
    if (immediate >= 0) work_request.imm_data = htonl(static_cast<uint32_t>(immediate));
    work_request.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(ibv_post_send(qp_, &work_request, &bad), 0);
  }

  // Registered memory of `size` bytes that our queue pairs may read, and its remote key.
  BufferView Memory(int64_t size, uint32_t* remote_key) {
    // The peer keeps a reference of its own, so the memory stays there to be read even if the
    // caller drops the returned view.
    sent_.push_back(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(size));
    *remote_key = RegisteredBufferAllocator::GetRemoteKey(sent_.back(), context_->id());
    return sent_.back();
  }

 private:
  VerbsContext* const context_;
  ibv_cq* cq_ = nullptr;
  ibv_qp* qp_ = nullptr;
  // Members are released after the destructor's body, so these buffers outlive the queue pair that
  // may refer to them.
  std::vector<BufferView> sent_;
};

// A packet header with `parts` entries (address, length, rkey each) and `direct` after it.
std::string Packet(uint32_t packet_id, int32_t response_number,
                   const std::vector<MessageFormatRdmaEntry>& parts, uint64_t total,
                   const std::string& direct) {
  // The total is taken as given and never compared with the parts. That lets a test build a packet
  // that contradicts itself, such as two parts of 100 bytes under a total of 150.
  MessageFormat header;
  SetVersion(&header, 1);
  header.num_rdma_parts = static_cast<uint16_t>(parts.size());
  header.packet_id = packet_id;
  header.response_number = response_number;
  header.total_rdma_data_size = total;
  // Layout is header, then the entries, then the direct bytes. The string is sized for the first
  // two before anything is written, because WriteTo() writes in place.
  std::string bytes(static_cast<size_t>(kMessageFormatSize + kRdmaEntrySize * parts.size()), '\0');
  header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].WriteTo(reinterpret_cast<uint8_t*>(bytes.data()) + kMessageFormatSize +
                     i * kRdmaEntrySize);
  }
  return bytes + direct;
}

// The direct part of a frame: marker, header and message (no data).
std::string DirectFrame(pbrpc::MessageType type, uint32_t call_id) {
  // Without data the frame is a single view, so its bytes are complete.
  const std::vector<BufferView> views = RpcFrame(type, call_id, 0);
  return Bytes(views[0]);
}

// --- the fixture ------------------------------------------------------------------------------

class QueuePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The option belongs to the process, so its value is put back in TearDown().
    saved_memlock_ = kMemlockLimitCheckBytes.Get();
    kMemlockLimitCheckBytes.Set(0);
    VerbsHostAccess host;
    host.load_verbs = &LoadShimmedProvider;
    // An empty list keeps the machine's real network interfaces out of the test.
    host.read_interfaces = [] { return std::vector<NetworkInterface>{}; };
    pool_ = std::make_unique<ScopedGlobalBufferPool>(
        RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig{}), host);
    VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
    ASSERT_NE(contexts, nullptr);
    context_ = contexts->GetContext(VerbsContextId(0));
    // One queue for every queue pair made by Client(). Nothing is taken out until a test asks, so
    // it must hold all that gathers between two polls, including the flushed receives of several
    // queue pairs.
    cq_ = IbVerbs::Get()->ibv_create_cq(context_->context(), 40000, nullptr, nullptr, 0);
    ASSERT_NE(cq_, nullptr);
    control_ = std::make_unique<ProviderControl>();
  }

  void TearDown() override {
    // Passes true because many tests have already closed their queue pairs, and a second close
    // without it ends the process.
    for (auto& [number, queue_pair] : queue_pairs_) queue_pair->Close(true);
    // Closing flushes what is still posted, and a drain ends only when those completions are
    // handled. Without this pass IsFullyClosed() would not hold below.
    HandleCompletions();
    for (auto& [number, queue_pair] : queue_pairs_) {
      EXPECT_TRUE(queue_pair->IsFullyClosed()) << queue_pair->ToString();
    }
    // Drops the fixture's references before the completion queue goes; verbs refuse to destroy a
    // queue that is still in use, and the check below would fail.
    queue_pairs_.clear();
    received_.clear();
    if (cq_ != nullptr) {
      EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq_), 0);
    }
    // Extra contexts are shut down only when the queue pairs on them are gone, and before the pool
    // that holds the verbs is given up.
    for (auto& context : extra_contexts_) context->Shutdown();
    extra_contexts_.clear();
    pool_.reset();
    kMemlockLimitCheckBytes.Set(saved_memlock_);
    // Put back here as well as where they were set, so a test that stopped early does not hand its
    // pretended device to the next one.
    report_ethernet.store(false);
    report_vendor_id.store(-1);
    inline_limit.store(-1);
  }

  // Returns null when creation fails, and then files nothing. Otherwise the map becomes a second
  // owner, so dropping the returned pointer does not destroy a queue pair whose completions are
  // still to come.
  std::shared_ptr<QueuePair> Client(const std::string& target, const QosSettings& qos = {},
                                    VerbsContext* context = nullptr, bool fifo = false) {
    auto queue_pair = QueuePair::CreateClientQueuePair(context != nullptr ? context : context_, cq_,
                                                       target, fifo, qos);
    if (queue_pair != nullptr) {
      queue_pair->SetTransport(&transport_);
      std::lock_guard<std::mutex> lock(mutex_);
      queue_pairs_[queue_pair->qp_num()] = queue_pair;
    }
    return queue_pair;
  }

  // Two client queue pairs connected to each other (each posts its own receives).
  std::pair<std::shared_ptr<QueuePair>, std::shared_ptr<QueuePair>> ConnectedPair(
      bool fifo = false) {
    // The PSNs are set before the addresses are exchanged because GetAddress() hands them out.
    // Both differ from zero and from each other, so a mix-up of the two ends would show.
    auto a = Client("b-side", {}, nullptr, fifo);
    auto b = Client("a-side", {}, nullptr, fifo);
    a->SetPsn(11);
    b->SetPsn(22);
    // Generation 0 is that of a queue pair which has not been reset.
    EXPECT_EQ(a->Connect(b->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    EXPECT_EQ(b->Connect(a->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    return {a, b};
  }

  // Another context on the same device: with its own flow-label setting, reporting an
  // Ethernet link layer as a RoCE port would, or another vendor id (unless negative).
  VerbsContext* OpenContext(FlowLabelConfig flow_label, bool ethernet, int64_t vendor_id = -1) {
    int count = 0;
    ibv_device** devices = IbVerbs::Get()->ibv_get_device_list(&count);
    EXPECT_GE(count, 1);
    // The context is given a bare pointer to the configuration, so it is kept on the heap: growing
    // the vector then moves the owning pointers but not the object.
    flow_labels_.push_back(std::make_unique<FlowLabelConfig>(std::move(flow_label)));
    extra_contexts_.push_back(
        std::make_unique<VerbsContext>(VerbsContextId(0), "extra", flow_labels_.back().get()));
    // The pretended port and vendor apply just during Initialize(), which asks the device. They
    // are switched off straight after, so later contexts see the provider as it is.
    report_ethernet.store(ethernet);
    report_vendor_id.store(vendor_id);
    GlobalIdSelection::ChosenConfiguration chosen;
    chosen.device = devices[0];
    chosen.port = 1;
    chosen.gid_index = 0;
    EXPECT_TRUE(extra_contexts_.back()->Initialize(chosen));
    report_ethernet.store(false);
    report_vendor_id.store(-1);
    // Freed after Initialize(), since the chosen device pointer comes from this list.
    IbVerbs::Get()->ibv_free_device_list(devices);
    return extra_contexts_.back().get();
  }
  VerbsContext* EthernetContext() { return OpenContext(FlowLabelConfig{}, true); }

  // Returns an owning pointer taken under the lock, so the queue pair stays alive while its
  // completion is handled, even if the map is cleared meanwhile. Null means the number is not
  // filed.
  std::shared_ptr<QueuePair> Find(uint32_t qp_num) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = queue_pairs_.find(qp_num);
    return found == queue_pairs_.end() ? nullptr : found->second;
  }

  // Hands out every completion in the queue as the completion handling does: sends complete
  // their message (or wait for its ACK), slots go back, operations end, receives are kept;
  // multi-part packets start their reads; ACKs complete their message. Returns the count.
  int HandleCompletions() {
    // Goes on until the queue is empty, not just through what was there at the start. Handling a
    // receive may post RDMA reads, whose completions land in the same queue at once and are
    // handled and counted in the same call.
    int handled = 0;
    ibv_wc completion{};
    while (true) {
      int polled;
      {
        // The lock covers the poll alone. Several threads can thus handle different completions at
        // the same time, which the concurrency test wants.
        std::lock_guard<std::mutex> lock(poll_mutex_);
        polled = ibv_poll_cq(cq_, 1, &completion);
      }
      if (polled != 1) break;
      ++handled;
      Handle(completion);
    }
    return handled;
  }

  // Hands every completion in the queue to its queue pair, as the completion loop does.
  int Dispatch() {
    int handled = 0;
    ibv_wc completion{};
    while (true) {
      int polled;
      {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        polled = ibv_poll_cq(cq_, 1, &completion);
      }
      if (polled != 1) break;
      ++handled;
      std::shared_ptr<QueuePair> queue_pair = Find(completion.qp_num);
      if (queue_pair == nullptr) {
        // A completion without an owner fails the test but does not end the loop, so the rest of
        // the queue is still emptied.
        ADD_FAILURE() << "completion for unknown qp=" << completion.qp_num;
        continue;
      }
      // Immediate data goes on as it came, in network order. A missing value needs a marker of its
      // own because 0 is a keep-alive.
      queue_pair->HandleMessageCompletion(
          WorkRequestId(completion.wr_id), completion.status, completion.opcode,
          (completion.wc_flags & IBV_WC_WITH_IMM) != 0 ? int64_t{completion.imm_data}
                                                       : QueuePair::kNoImmediateData,
          completion.byte_len);
    }
    return handled;
  }

  // Does by hand the bookkeeping the queue pair expects for each completion: ending the owner of
  // the work request, then giving back its registration and its slot. A type that skipped one of
  // these would leave the drain open or the in-flight count too high.
  void Handle(const ibv_wc& completion) {
    std::shared_ptr<QueuePair> queue_pair = Find(completion.qp_num);
    ASSERT_NE(queue_pair, nullptr) << completion.qp_num;
    QueuePairGeneration& generation = queue_pair->generation();
    const bool success = completion.status == IBV_WC_SUCCESS;
    const WorkRequestId id(completion.wr_id);
    switch (id.GetType()) {
      case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA: {
        // Takes over the message whose pointer travelled in the work request id. It must be
        // handled once per completion, or the message would be deleted twice or leaked.
        std::unique_ptr<SendMessageContext> message(id.GetSendMessageContext());
        if (success) {
          message->Complete(generation.generation_id());
        } else {
          message->Fail("flushed", generation.generation_id());
        }
        // The message is destroyed before its registration is given back, because giving back the
        // last one may end the drain and with it the generation.
        message.reset();
        generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
        queue_pair->send_verb_queue().OnVerbCompleted();
        break;
      }
      case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
      case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
        // The completion of such a send frees the slot but ends no message: one with RDMA parts
        // goes on waiting for its ACK, and ACKs and keep-alives have nobody to tell. Keep-alives
        // are counted here whether or not the send succeeded.
        if (id.IsKeepAlive()) keep_alives_sent_.fetch_add(1);
        generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
        queue_pair->send_verb_queue().OnVerbCompleted();
        break;
      case WorkRequestId::Type::CLIENT_RECEIVE: {
        ClientReceiveBuffer* entry = id.GetClientReceiveBuffer();
        // The buffer is taken out of the entry and the entry left empty. No new receive is posted,
        // unlike on the Dispatch() path, so each packet handled here uses up one of the receives
        // posted at connect.
        BufferView view = std::move(entry->view);
        entry->view.Reset();
        // A flushed receive holds no message. Its registration is still given back below, or the
        // drain would never end.
        if (success) OnReceived(queue_pair.get(), completion, std::move(view));
        generation.Unregister(QueuePairGeneration::kReceiveVerbsPosted);
        break;
      }
      case WorkRequestId::Type::RDMA_DATA_READ:
      case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ: {
        ReceiveMessageContext* context = id.GetReceiveMessageContext();
        // One part missing means this read is the last outstanding one, so the data buffer is
        // complete. The bytes are copied before RecordReadFailure() below, after which the context
        // may no longer be there.
        if (context->missing_parts() == 1 && success) {
          const BufferView& data = context->GetDataBuffer();
          read_data_.assign(reinterpret_cast<const char*>(data.data()),
                            static_cast<size_t>(data.size()));
        }
        // Routing the finished message is not the queue pair's posting: end the context as a
        // failed read, which neither routes nor acknowledges.
        context->RecordReadFailure(false);
        queue_pair->rdma_read_queue().OnVerbCompleted();
        break;
      }
      default:
        ADD_FAILURE() << id.ToString();
    }
  }

  // Sorts a packet by its immediate data: a nonzero ACK ends the message it names, a message ID
  // starts the reads of its parts, and anything else, such as a plain message or a keep-alive, is
  // just kept for the test.
  void OnReceived(QueuePair* queue_pair, const ibv_wc& completion, BufferView view) {
    Received received;
    received.qp_num = completion.qp_num;
    received.has_immediate = (completion.wc_flags & IBV_WC_WITH_IMM) != 0;
    if (received.has_immediate) received.immediate = AckId::FromImmediateData(completion.imm_data);
    received.bytes.assign(reinterpret_cast<const char*>(view.data()), completion.byte_len);
    // Zero is left out because it marks a keep-alive and names no message.
    if (received.has_immediate && received.immediate.IsAck() && received.immediate.value() != 0) {
      // The peer acknowledged a multi-part message.
      SendMessageContext* message = queue_pair->multi_part_registry().Remove(received.immediate);
      if (message != nullptr) {
        // Removal from the registry made this code the owner, so it has to end the registration,
        // complete and delete the message, and free its place in the window. An ID that is not
        // waiting gives null and changes nothing.
        message->GetQueuePairGeneration()->UnregisterNonOwning(
            QueuePairGeneration::kSendWithRdmaInProgress);
        message->Complete(queue_pair->generation().generation_id());
        delete message;
        queue_pair->rdma_message_window().OnVerbCompleted();
      }
    } else if (received.has_immediate && received.immediate.IsMessage()) {
      std::string error;
      // The view is cut to the bytes that arrived, as the receive buffer may be larger than the
      // packet and its tail holds nothing of this message.
      std::unique_ptr<ReceiveMessageContext> context =
          ReceiveMessageContext::Create(&queue_pair->generation(), received.immediate,
                                        view.CreateView(Range(0, completion.byte_len)), &error);
      ASSERT_NE(context, nullptr) << error;
      std::vector<MessageFormatRdmaEntry> parts;
      for (int32_t i = 0; i < context->num_rdma_parts(); ++i) parts.push_back(context->GetPart(i));
      auto reads = queue_pair->PrepareRemoteDataReads(context.get(), context->num_rdma_parts(),
                                                      parts.data());
      // From here the context belongs to the reads: their completions, or a refused post, end it.
      // Ownership is given up before posting, so that it is not deleted a second time here.
      ReceiveMessageContext* owned_by_reads = context.release();
      static_cast<void>(owned_by_reads);
      queue_pair->PostRdmaReads(reads.get(), static_cast<int32_t>(parts.size()));
    }
    // Taken only now, because the queue pair is called above and the lists need no protection
    // until the packet is stored.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(received));
  }

  // Copies without removing. Counts therefore add up over a test: the third message of a queue
  // pair is element 2, even after a reset.
  std::vector<Received> ReceivedBy(uint32_t qp_num) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> found;
    for (const Received& received : received_) {
      if (received.qp_num == qp_num) found.push_back(received);
    }
    return found;
  }

  unsigned long saved_memlock_ = 0;
  std::unique_ptr<ScopedGlobalBufferPool> pool_;
  VerbsContext* context_ = nullptr;
  // Declared before the contexts that point to these, so that they are destroyed after them.
  std::vector<std::unique_ptr<FlowLabelConfig>> flow_labels_;
  std::vector<std::unique_ptr<VerbsContext>> extra_contexts_;
  ibv_cq* cq_ = nullptr;
  std::unique_ptr<ProviderControl> control_;
  RecordingTransport transport_;
  // Separate from mutex_, so a thread waiting on the queue does not hold up another that looks up
  // a queue pair or stores a packet.
  std::mutex poll_mutex_;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<QueuePair>> queue_pairs_;  // guarded by mutex_
  std::vector<Received> received_;                              // guarded by mutex_
  std::atomic<int> keep_alives_sent_{0};
  // The data of the last message whose reads all succeeded. A failed read leaves the old contents,
  // so a test that expects no data clears it first.
  std::string read_data_;
};

// --- texts -----------------------------------------------------------------------------------

TEST(QueuePairAddressTest, TextNamesTheFieldsThatAreSet) {
  GlobalId::Bytes gid{};
  gid[0] = 0xfe;
  gid[1] = 0x80;
  gid[15] = 1;
  const std::string gid_bytes(reinterpret_cast<const char*>(gid.data()), gid.size());
  // Each case fills the address itself, so fields a case does not touch are unset rather than
  // zero. The text tells those two apart.
  const struct {
    const char* name;
    std::function<void(QueuePairAddress*)> fill;
    std::string expected;
  } kCases[] = {
      {"empty", [](QueuePairAddress*) {}, "QueuePairAddress()"},
      {"qpn and psn",
       [](QueuePairAddress* a) {
         a->set_qpn(7);
         a->set_psn(5);
       },
       "QueuePairAddress(qp_num=7 psn= 5)"},
      {"15-byte gid", [](QueuePairAddress* a) { a->set_gid(std::string(15, 'x')); },
       "QueuePairAddress( gid=invalid)"},
      {"all fields",
       [&gid_bytes](QueuePairAddress* a) {
         a->set_qpn(9);
         a->set_gid(gid_bytes);
         a->set_lid(3);
         // A PSN of 0 that was set is still printed as "psn= 0": the text goes by presence and not
         // by value.
         a->set_psn(0);
       },
       "QueuePairAddress(qp_num=9 gid=" + GlobalId(gid).ToString() + " lid=3 psn= 0)"},
  };
  for (const auto& c : kCases) {
    QueuePairAddress address;
    c.fill(&address);
    EXPECT_EQ(QueuePairAddressToString(address), c.expected) << c.name;
  }
}

// --- creation and connection -----------------------------------------------------------------

TEST_F(QueuePairTest, CreationMovesToInitWithRemoteReadOnlyAndCountsTheQueuePair) {
  // The metric is shared by the whole process, so the test compares with the value before instead
  // of expecting an absolute count.
  const int64_t before = GetQueuePairMetrics(false).queue_pairs.Get();
  auto queue_pair = Client("target");
  ASSERT_NE(queue_pair, nullptr);
  EXPECT_EQ(GetQueuePairMetrics(false).queue_pairs.Get(), before + 1);
  const std::vector<ModifyRecord> records = RecordsOf(queue_pair->qp_num());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].mask, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  EXPECT_EQ(records[0].attr.qp_state, IBV_QPS_INIT);
  // Peers may read from our memory but not write to it: large messages are fetched by their
  // receiver, so no other remote right is needed.
  EXPECT_EQ(records[0].attr.qp_access_flags, IBV_ACCESS_REMOTE_READ);
  EXPECT_EQ(records[0].attr.port_num, context_->ib_port());
  EXPECT_EQ(queue_pair->GetState(), QueuePair::State::INIT);
  EXPECT_EQ(queue_pair->GetConnectionName(),
            "->target(qp=" + std::to_string(queue_pair->qp_num()) + ")");
}

TEST_F(QueuePairTest, ReceiveDepthAboveTheDeviceLimitIsHeldToItWithAWarning) {
  const int saved = RdmaRxDepth().Get();
  // A warning is given once per value: each run of the test uses a new one.
  static int run = 0;
  // Starts at 1048576 and grows by one with each run in this process, for example under a repeat
  // flag. A fixed value would warn in the first run only.
  const int depth = (1 << 20) + run++;
  RdmaRxDepth().Set(depth);
  testing::LogCapture log;
  auto queue_pair = Client("target");
  // Put back before the first assertion, so that a failure does not leave the huge depth to later
  // tests.
  RdmaRxDepth().Set(saved);
  ASSERT_NE(queue_pair, nullptr);
  EXPECT_EQ(log.Count("rdma.rx_depth " + std::to_string(depth) + " exceeds the device's limit"), 1);
}

TEST_F(QueuePairTest, AnInlineSizeTheDeviceRefusesIsDroppedWithAWarning) {
  const unsigned int saved = RdmaMaxInlineData().Get();
  // A warning is given once per value: each run of the test uses a new one.
  static unsigned int run = 0;
  const unsigned int inline_size = 256 + run++;
  RdmaMaxInlineData().Set(inline_size);
  // The order matters: the accepting case gives no warning and so leaves the once-per-value
  // warning for the refusing one. There a request of at least 256 bytes meets a limit of 128.
  const struct {
    const char* name;
    int device_limit;
    int warnings;
    int64_t inline_sends;
  } kCases[] = {
      {"the device takes it", -1, 0, 1},
      {"the device refuses it", 128, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    inline_limit.store(c.device_limit);
    testing::LogCapture log;
    // Both queue pairs are refused at first and then created without inline data, yet one warning
    // is expected, since it is given per value and not per queue pair.
    auto [a, b] = ConnectedPair();
    inline_limit.store(-1);
    EXPECT_EQ(log.Count("rdma.max_inline_data " + std::to_string(inline_size) +
                        " is refused by the device"),
              c.warnings);
    const int64_t before = GetQueuePairMetrics(false).inline_messages.Get();
    auto outcome = std::make_shared<SendOutcome>();
    // Small enough to go inline when the device allows it, so the metric rises by 1 in the first
    // case and not at all in the second. The message arrives either way.
    a->SendMessage(MakeFrame({64}, 0), 1, -1, Record(outcome));
    HandleCompletions();
    EXPECT_EQ(outcome->error, rpc::TransportInterface::TRANSPORT_OK);
    EXPECT_EQ(GetQueuePairMetrics(false).inline_messages.Get() - before, c.inline_sends);
    a->Close(false);
    b->Close(false);
    HandleCompletions();
  }
  RdmaMaxInlineData().Set(saved);
}

TEST_F(QueuePairTest, AServerQueuePairSitsOnItsLimitersQueueWithARandomPsn) {
  auto limiter = std::make_unique<RequestLimiter>(
      context_->pd(), 4, AdmissionKey{"volume-service", 2, true}, VerbsContextId(0), false);
  // The limiter's text counts its posted slots: let the background posts end first.
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  const int64_t before = GetQueuePairMetrics(true).queue_pairs.Get();
  auto server = QueuePair::CreateServerQueuePair(nullptr, context_, cq_, limiter->srq(),
                                                 AdmissionKey{"volume-service", 2, true}, true,
                                                 QosSettings(1, 2, 3), limiter.get(), "192.0.2.7");
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->IsServer());
  EXPECT_EQ(server->peer_text(), "192.0.2.7");
  EXPECT_EQ(server->GetConnectionName(),
            "volume-service->(qp=" + std::to_string(server->qp_num()) + ")");
  // A PSN has 24 bits, so the top 8 of the 32 must be clear whatever was drawn.
  EXPECT_EQ(server->psn() & ~0xffffffu, 0u);
  EXPECT_EQ(server->GetAddress().psn(), server->psn());
  EXPECT_EQ(GetQueuePairMetrics(true).queue_pairs.Get(), before + 1);
  EXPECT_NE(server->ToString().find(" (" + limiter->ToString() + ")"), std::string::npos);
  // Nothing posted of its own: the close drain ends at once.
  server->Close(false);
  EXPECT_TRUE(server->IsFullyClosed());
  // Released before the limiter, whose shared receive queue it was created on.
  server.reset();
  EXPECT_EQ(GetQueuePairMetrics(true).queue_pairs.Get(), before);
  limiter.reset();
}

TEST_F(QueuePairTest, ConnectSetsTheAttributesOfTheLinkLayer) {
  const unsigned short saved_hop_limit = RdmaHopLimit().Get();
  // Above what the 8-bit field can hold: 300 is 0x12c and its low 8 bits are 44, the hop limit
  // expected below.
  RdmaHopLimit().Set(300);
  GlobalId::Bytes ipv4_mapped{};
  ipv4_mapped[10] = 0xff;
  ipv4_mapped[11] = 0xff;
  ipv4_mapped[12] = 10;
  ipv4_mapped[15] = 2;
  // Fills only the first half of the GID. The last 8 bytes, the interface id, stay zero, which is
  // what turns the global route off in the third case.
  GlobalId::Bytes prefix_only{};
  prefix_only[0] = 0xfe;
  prefix_only[1] = 0x80;
  prefix_only[7] = 0x33;
  // One QoS setting (9, 3, 46) serves all cases and the link layer picks from it. Ethernet shifts
  // DSCP 46 left by two bits, giving 184, and leaves the service level 0; InfiniBand takes class 9
  // and level 3 as they are.
  const struct {
    const char* name;
    bool ethernet;
    GlobalId::Bytes gid;
    int is_global;
    int traffic_class;
    int service_level;
  } kCases[] = {
      {"Ethernet: DSCP 46 is class 184, no service level", true, ipv4_mapped, 1, 184, 0},
      {"InfiniBand: the IB class and level", false, ipv4_mapped, 1, 9, 3},
      {"interface id zero: no global route", false, prefix_only, 0, 0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VerbsContext* context = c.ethernet ? EthernetContext() : context_;
    ASSERT_EQ(context->link_layer() == IBV_LINK_LAYER_ETHERNET, c.ethernet);
    auto queue_pair = Client("peer", QosSettings(9, 3, 46), context);
    ASSERT_NE(queue_pair, nullptr);
    // Wider than 24 bits on purpose: the top digit is cut off and 0x234567 must reach the provider
    // as the send PSN.
    queue_pair->SetPsn(0x1234567);
    QueuePairAddress remote;
    remote.set_gid(std::string(reinterpret_cast<const char*>(c.gid.data()), c.gid.size()));
    remote.set_lid(17);
    remote.set_qpn(queue_pair->qp_num());  // any number: the provider connects to itself
    remote.set_psn(99);
    ASSERT_EQ(queue_pair->Connect(remote, 0), QueuePair::ConnectResult::SUCCESS);

    const std::vector<ModifyRecord> records = RecordsOf(queue_pair->qp_num());
    // One record each for INIT at creation and RTR and RTS at connect; the indexes below depend on
    // this order.
    ASSERT_EQ(records.size(), 3u);
    const ibv_qp_attr& rtr = records[1].attr;
    EXPECT_EQ(records[1].mask, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                   IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                   IBV_QP_MIN_RNR_TIMER);
    EXPECT_EQ(rtr.qp_state, IBV_QPS_RTR);
    EXPECT_EQ(rtr.path_mtu, context->active_mtu());
    EXPECT_EQ(rtr.dest_qp_num, queue_pair->qp_num());
    EXPECT_EQ(rtr.rq_psn, 99u);
    EXPECT_EQ(rtr.max_dest_rd_atomic, 16);
    EXPECT_EQ(rtr.min_rnr_timer, 15);
    EXPECT_EQ(rtr.ah_attr.dlid, 17);
    EXPECT_EQ(rtr.ah_attr.port_num, context->ib_port());
    EXPECT_EQ(rtr.ah_attr.sl, c.service_level);
    EXPECT_EQ(rtr.ah_attr.is_global, c.is_global);
    // The route header is filled in for a global route only. Without one the hop limit stays 0,
    // although the option is set.
    if (c.is_global == 1) {
      EXPECT_EQ(rtr.ah_attr.grh.traffic_class, c.traffic_class);
      EXPECT_EQ(rtr.ah_attr.grh.hop_limit, 44);
      EXPECT_EQ(rtr.ah_attr.grh.sgid_index, context->gid_index());
      EXPECT_EQ(0, std::memcmp(rtr.ah_attr.grh.dgid.raw, c.gid.data(), 16));
      EXPECT_EQ(rtr.ah_attr.grh.flow_label, queue_pair->flow_label());
    } else {
      EXPECT_EQ(rtr.ah_attr.grh.hop_limit, 0);
    }
    const ibv_qp_attr& rts = records[2].attr;
    EXPECT_EQ(records[2].mask, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                   IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    EXPECT_EQ(rts.qp_state, IBV_QPS_RTS);
    EXPECT_EQ(rts.timeout, 12);
    EXPECT_EQ(rts.retry_cnt, 7);
    EXPECT_EQ(rts.rnr_retry, 7);
    EXPECT_EQ(rts.sq_psn, 0x234567u);
    EXPECT_EQ(rts.max_rd_atomic, 16);
    EXPECT_EQ(queue_pair->GetState(), QueuePair::State::CONNECTED);
    // Connect has posted the full set of client receives, so the close below has that many flushed
    // completions to drain.
    EXPECT_EQ(
        queue_pair->generation().operations_in_progress(QueuePairGeneration::kReceiveVerbsPosted),
        QueuePairGeneration::kNumClientReceiveBuffers);
    queue_pair->Close(false);
    HandleCompletions();
    EXPECT_TRUE(queue_pair->IsFullyClosed());
  }
  RdmaHopLimit().Set(saved_hop_limit);
}

TEST_F(QueuePairTest, SoftRoceConnectsWithSixRetriesWhereSevenWouldMeanForEver) {
  const unsigned short saved_retries = RdmaNoAnswerRetries().Get();
  const std::string why = "with 6 transport retries instead of rdma.no_answer_retries=7";
  // The option is read by its low 8 bits, so 0x107 counts as 7 and is lowered to 6 with the reason
  // logged. A 5 stays as it is, without a log line, and so does a 7 on another vendor's device.
  const struct {
    const char* name;
    int64_t vendor_id;
    unsigned short option;
    int retry_cnt;
    int explained;
  } kCases[] = {
      {"soft-RoCE at the default", VerbsContext::kSoftRoceVendorId, 7, 6, 1},
      {"soft-RoCE below 7", VerbsContext::kSoftRoceVendorId, 5, 5, 0},
      {"another vendor at the default", 0x02c9, 7, 7, 0},
      {"only the low 8 bits count", VerbsContext::kSoftRoceVendorId, 0x107, 6, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RdmaNoAnswerRetries().Set(c.option);
    VerbsContext* context = OpenContext(FlowLabelConfig{}, false, c.vendor_id);
    testing::LogCapture log;
    // Two queue pairs of one context: the reason is told once.
    for (int i = 0; i < 2; ++i) {
      auto queue_pair = Client("peer", {}, context);
      ASSERT_NE(queue_pair, nullptr);
      // The queue pair connects to itself. That is enough here, as just the attributes handed to
      // the provider are looked at.
      QueuePairAddress remote = queue_pair->GetAddress();
      ASSERT_EQ(queue_pair->Connect(remote, 0), QueuePair::ConnectResult::SUCCESS);
      const std::vector<ModifyRecord> records = RecordsOf(queue_pair->qp_num());
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[2].attr.retry_cnt, c.retry_cnt);
      EXPECT_EQ(context->NoAnswerRetries(), c.retry_cnt);
      queue_pair->Close(false);
      HandleCompletions();
      EXPECT_TRUE(queue_pair->IsFullyClosed());
    }
    EXPECT_EQ(log.Count(why), c.explained);
  }
  RdmaNoAnswerRetries().Set(saved_retries);
}

TEST_F(QueuePairTest, ARemoteGidOfAnotherLengthFailsTheConnect) {
  auto queue_pair = Client("peer");
  QueuePairAddress remote;
  remote.set_gid(std::string(15, '\1'));
  // A valid number is given so that the 15-byte GID is the only thing wrong with the address.
  remote.set_qpn(queue_pair->qp_num());
  EXPECT_EQ(queue_pair->Connect(remote, 0), QueuePair::ConnectResult::FAILED);
  EXPECT_EQ(queue_pair->GetState(), QueuePair::State::NOT_CONNECTED);
}

TEST_F(QueuePairTest, RandomFlowLabelsAreMaskedTo20Bits) {
  FlowLabelConfig random;
  random.mode_ = FlowLabelMode::RANDOM;
  VerbsContext* context = OpenContext(random, false);
  // Draws of this seed exceed 20 bits, so an unmasked label would show.
  srand48(7);
  // A dry run of the draws. The assertion after it makes sure at least one is wider than 20 bits;
  // otherwise the test would pass without any masking.
  std::vector<long> draws;
  bool wide = false;
  for (int i = 0; i < 8; ++i) {
    draws.push_back(lrand48());
    wide = wide || draws.back() > static_cast<long>(FlowLabelConfig::kFlowLabelMask);
  }
  ASSERT_TRUE(wide);
  // The same seed again, so queue pair i gets the value draws[i]. This holds only while each
  // creation takes exactly one lrand48() value and nothing else in the process draws in between.
  srand48(7);
  for (int i = 0; i < 8; ++i) {
    auto queue_pair = Client("target", {}, context);
    ASSERT_NE(queue_pair, nullptr);
    EXPECT_EQ(queue_pair->flow_label(),
              static_cast<uint32_t>(draws[i]) & FlowLabelConfig::kFlowLabelMask)
        << i;
  }
}

TEST_F(QueuePairTest, ListedFlowLabelsAreTakenInTurn) {
  FlowLabelConfig list;
  list.mode_ = FlowLabelMode::LIST;
  list.labels_ = {10, 20, 30};
  VerbsContext* context = OpenContext(list, false);
  std::vector<uint32_t> labels;
  // Four labels from a list of three, so the turn has to wrap around once.
  for (int i = 0; i < 4; ++i) labels.push_back(Client("target", {}, context)->flow_label());
  // The turn counter is the process's: the first label depends on earlier queue pairs.
  const auto first = std::find(list.labels_.begin(), list.labels_.end(), labels[0]);
  ASSERT_NE(first, list.labels_.end());
  const size_t start = static_cast<size_t>(first - list.labels_.begin());
  for (size_t i = 0; i < labels.size(); ++i) {
    // If the first label is 20, start is 1 and the expected labels are 20, 30, 10, 20.
    EXPECT_EQ(labels[i], list.labels_[(start + i) % 3]) << i;
  }
  EXPECT_EQ(Client("target")->flow_label(), 0u);  // the pool's context: disabled
}

// --- the state table -------------------------------------------------------------------------

TEST_F(QueuePairTest, ConnectDuringAResetDrainOrWithAnOlderGenerationIsSuperseded) {
  auto [a, b] = ConnectedPair();
  int64_t next_generation = -1;
  a->Reset(&next_generation);
  EXPECT_EQ(next_generation, 1);
  // The flushed receives are still in the completion queue: the drain has not ended.
  EXPECT_EQ(a->GetState(), QueuePair::State::DRAIN_FOR_RESET);
  // Refused although the generation is the right one: during a drain the queue pair cannot take a
  // new connection.
  EXPECT_EQ(a->Connect(b->GetAddress(), 1), QueuePair::ConnectResult::SUPERSEDED);
  // Handling the flushed receives ends the drain. Only then do the generation move on and the
  // transport hear of the reset.
  HandleCompletions();
  EXPECT_EQ(a->GetState(), QueuePair::State::INIT);
  EXPECT_EQ(transport_.resets.load(), 1);
  EXPECT_EQ(a->generation().generation_id(), 1);
  EXPECT_EQ(a->Connect(b->GetAddress(), 0), QueuePair::ConnectResult::SUPERSEDED);
  EXPECT_EQ(a->GetState(), QueuePair::State::INIT);
  // The verbs queue pair went ERR, RESET and back to INIT as at creation.
  const std::vector<ModifyRecord> records = RecordsOf(a->qp_num());
  // At least six: INIT, RTR and RTS from the first connection, then ERR, RESET and INIT. The
  // refused connects may not touch the verbs queue pair, so INIT has to be the last.
  ASSERT_GE(records.size(), 6u);
  const size_t last = records.size() - 1;
  EXPECT_EQ(records[last - 2].attr.qp_state, IBV_QPS_ERR);
  EXPECT_EQ(records[last - 2].mask, IBV_QP_STATE);
  EXPECT_EQ(records[last - 1].attr.qp_state, IBV_QPS_RESET);
  EXPECT_EQ(records[last].attr.qp_state, IBV_QPS_INIT);
  EXPECT_EQ(records[last].mask,
            IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
}

TEST_F(QueuePairTest, CloseDuringAResetDrainEndsClosedWithACloseNotice) {
  auto [a, b] = ConnectedPair();
  int64_t next_generation = -1;
  a->Reset(&next_generation);
  // The close overrides the reset that is under way. One drain then ends in the closed state, and
  // the transport hears of the close alone.
  a->Close(false);
  EXPECT_EQ(a->GetState(), QueuePair::State::DRAIN_FOR_CLOSE);
  HandleCompletions();
  EXPECT_TRUE(a->IsFullyClosed());
  EXPECT_EQ(transport_.closes.load(), 1);
  EXPECT_EQ(transport_.resets.load(), 0);
}

TEST_F(QueuePairTest, ResetAfterCloseIsDiscardedAndLeavesTheGenerationVariable) {
  auto a = Client("peer");
  a->Close(false);
  EXPECT_TRUE(a->IsFullyClosed());  // nothing was posted: the drain ended at once
  EXPECT_EQ(transport_.closes.load(), 1);
  testing::LogCapture log;
  // A value that Reset() would not hand out here, so an unwanted write to the variable shows.
  int64_t next_generation = 42;
  a->Reset(&next_generation);
  EXPECT_EQ(next_generation, 42);
  EXPECT_EQ(log.Count("qp=" + std::to_string(a->qp_num()) + " Discarding Reset() after Close()"),
            1);
  a->Close(true);  // a second Close that allows it changes nothing
  EXPECT_TRUE(a->IsFullyClosed());
  // Closed is final, so the answer is FAILED; SUPERSEDED is for a connect that a reset has
  // overtaken.
  EXPECT_EQ(a->Connect(QueuePairAddress(), 0), QueuePair::ConnectResult::FAILED);
}

TEST_F(QueuePairTest, ASecondCloseWithoutAllowingItIsFatal) {
  auto a = Client("peer");
  a->Close(false);
  // The statement runs in a child process. In this one the queue pair stays closed just once, and
  // TearDown() can go on as usual.
  EXPECT_DEATH(a->Close(false), "allow_already_closed");
}

// --- posting ---------------------------------------------------------------------------------

TEST_F(QueuePairTest, MessagesMoveBytesAndPacketIdsRestartAtOneAfterAReset) {
  auto [a, b] = ConnectedPair();
  auto first = std::make_shared<SendOutcome>();
  // Both messages travel whole in one packet without immediate data. The second comes in two
  // views, which the receiver sees as one run of bytes.
  a->SendMessage(MakeFrame({64}, 1), 5, -1, Record(first));
  auto second = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({40, 24}, 2), 6, -1, Record(second));
  HandleCompletions();
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(first->error, rpc::TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(second->calls, 1);
  std::vector<Received> received = ReceivedBy(b->qp_num());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].has_immediate);
  ASSERT_EQ(received[0].bytes.size(), static_cast<size_t>(kMessageFormatSize + 64));
  EXPECT_EQ(
      MessageFormat::ReadFrom(reinterpret_cast<const uint8_t*>(received[0].bytes.data())).packet_id,
      1u);
  EXPECT_EQ(static_cast<uint8_t>(received[0].bytes.back()), static_cast<uint8_t>(1 + 63));
  EXPECT_EQ(
      MessageFormat::ReadFrom(reinterpret_cast<const uint8_t*>(received[1].bytes.data())).packet_id,
      2u);

  int64_t next_generation = -1;
  a->Reset(&next_generation);
  int64_t b_generation = -1;
  b->Reset(&b_generation);
  HandleCompletions();
  // Each end connects with the generation its own Reset() handed out; generation 0 would now be
  // refused as older.
  ASSERT_EQ(a->Connect(b->GetAddress(), next_generation), QueuePair::ConnectResult::SUCCESS);
  ASSERT_EQ(b->Connect(a->GetAddress(), b_generation), QueuePair::ConnectResult::SUCCESS);
  auto third = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({64}, 3), 7, -1, Record(third));
  HandleCompletions();
  EXPECT_EQ(third->generation, 1);
  received = ReceivedBy(b->qp_num());
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(
      MessageFormat::ReadFrom(reinterpret_cast<const uint8_t*>(received[2].bytes.data())).packet_id,
      1u);
}

TEST_F(QueuePairTest, AMessageToAnUnconnectedQueuePairFailsAtOnceAndGivesItsSlotsBack) {
  auto a = Client("peer");
  const struct {
    const char* name;
    std::vector<int64_t> sizes;
  } kCases[] = {{"direct", {64}}, {"with an RDMA part", {64, 20000}}};
  // The failure is told before SendMessage() returns, so no completions are handled here. The
  // second case has also taken a place in the RDMA window, and this must come back along with the
  // send slot.
  for (const auto& c : kCases) {
    auto outcome = std::make_shared<SendOutcome>();
    a->SendMessage(MakeFrame(c.sizes, 0), 1, -1, Record(outcome));
    EXPECT_EQ(outcome->calls, 1) << c.name;
    EXPECT_EQ(outcome->error, rpc::TransportInterface::CONNECTION_FAILED) << c.name;
    EXPECT_EQ(outcome->text, "Could not post send") << c.name;
    EXPECT_EQ(outcome->generation, 0) << c.name;
    EXPECT_EQ(a->send_verb_queue().in_flight(), 0) << c.name;
    EXPECT_EQ(a->rdma_message_window().in_flight(), 0) << c.name;
  }
}

TEST_F(QueuePairTest, AMultiPartMessageIsReadByThePeerAndCompletesWithItsAck) {
  auto [a, b] = ConnectedPair();
  auto outcome = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({64, 20000}, 7), 9, -1, Record(outcome));
  HandleCompletions();
  // The packet carried the message's ACK id; the peer read the part into its data buffer.
  std::vector<Received> received = ReceivedBy(b->qp_num());
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received[0].has_immediate);
  EXPECT_TRUE(received[0].immediate.IsMessage());
  ASSERT_EQ(read_data_.size(), 20000u);
  // Looks at every 997th byte; the step is no divisor or multiple of 256, so the samples fall on
  // different places of the repeating pattern.
  for (size_t i = 0; i < read_data_.size(); i += 997) {
    ASSERT_EQ(static_cast<uint8_t>(read_data_[i]), static_cast<uint8_t>(7 + i)) << i;
  }
  EXPECT_EQ(outcome->calls, 0);  // waits for the ACK
  EXPECT_EQ(a->rdma_message_window().in_flight(), 1);

  // Sent by hand because Handle() ends the read context as a failed read, which acknowledges
  // nothing. The state before the ACK can thus be looked at first.
  b->SendAck(AckId::CreateForAck(received[0].immediate), b->generation().generation_id());
  HandleCompletions();
  received = ReceivedBy(a->qp_num());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].immediate.IsAck());
  EXPECT_EQ(received[0].bytes.size(), 0u);
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->error, rpc::TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(a->rdma_message_window().in_flight(), 0);
}

TEST_F(QueuePairTest, AnAckOfAnOlderGenerationIsDroppedAndANewerOneIsFatal) {
  auto [a, b] = ConnectedPair();
  int64_t next_generation = -1;
  a->Reset(&next_generation);
  HandleCompletions();
  ASSERT_EQ(a->Connect(b->GetAddress(), next_generation), QueuePair::ConnectResult::SUCCESS);
  // The queue pair is now in generation 1, so an ACK for generation 0 is dropped before it takes a
  // send slot. A generation of 2 has not begun yet, and asking to acknowledge it ends the process.
  a->SendAck(AckId::CreateForAck(AckId::CreateForMessage(3)), 0);
  EXPECT_EQ(a->send_verb_queue().in_flight(), 0);
  HandleCompletions();
  EXPECT_TRUE(ReceivedBy(b->qp_num()).empty());
  EXPECT_DEATH(a->SendAck(AckId::CreateForAck(AckId::CreateForMessage(3)), 2),
               "generation_.generation_id\\(\\) > generation_id_to_ack");
}

TEST_F(QueuePairTest, KeepAlivesCarryZeroAndGoOnlyAfterASecondWithoutSends) {
  auto [a, b] = ConnectedPair();
  const int64_t last = a->GetLastSendTime();
  // The time is an argument, so the limit can be tried to the nanosecond without waiting: exactly
  // one interval after the last send posts nothing, one nanosecond more does.
  a->MaybeSendKeepAlive(last + QueuePair::kKeepAliveIntervalNanos);  // not more than a second
  EXPECT_EQ(HandleCompletions(), 0);
  a->MaybeSendKeepAlive(last + QueuePair::kKeepAliveIntervalNanos + 1);
  // Sends without looking at the time, which makes two keep-alives in all.
  a->SendKeepAlive();
  HandleCompletions();
  EXPECT_EQ(keep_alives_sent_.load(), 2);
  const std::vector<Received> received = ReceivedBy(b->qp_num());
  ASSERT_EQ(received.size(), 2u);
  for (const Received& r : received) {
    EXPECT_TRUE(r.has_immediate);
    EXPECT_EQ(r.immediate.value(), 0u);
    EXPECT_TRUE(r.bytes.empty());
  }
  // Not connected: nothing is posted and the slot comes back.
  a->Close(false);
  HandleCompletions();
  a->SendKeepAlive();
  EXPECT_EQ(a->send_verb_queue().in_flight(), 0);
}

TEST_F(QueuePairTest, ARefusedPostFailsItsMessageAndTheConnectionWithoutEndingTheProcess) {
  const struct {
    const char* name;
    int error;
  } kCases[] = {{"queue full", ENOMEM}, {"device error", EIO}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = ConnectedPair();
    testing::LogCapture log;
    // Makes one post fail. It is set after the pair is connected, so that the send hits it and not
    // one of the receives posted at connect.
    control_->fail_posts(1, c.error);
    auto outcome = std::make_shared<SendOutcome>();
    a->SendMessage(MakeFrame({64}, 0), 1, -1, Record(outcome));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->text, "Could not post send");
    EXPECT_EQ(
        log.Count("qp=" + std::to_string(a->qp_num()) + ": Could not post send WR (message): "), 1);
    // A single refused post takes the whole connection down: the queue pair goes to ERR, which
    // flushes its receives.
    EXPECT_EQ(a->GetQueuePairState(), IBV_QPS_ERR);
    EXPECT_EQ(a->send_verb_queue().in_flight(), 0);
    EXPECT_EQ(a->generation().operations_in_progress(QueuePairGeneration::kSendVerbsPosted), 0);
    // The client's receives flush: that is how its transport learns of the failure.
    EXPECT_EQ(HandleCompletions(), QueuePairGeneration::kNumClientReceiveBuffers);
    a->Close(false);
    b->Close(false);
    HandleCompletions();
    EXPECT_TRUE(a->IsFullyClosed());
  }
}

TEST_F(QueuePairTest, ARefusedReadFailsItsReceiveContextAndGivesTheSlotBack) {
  auto [a, b] = ConnectedPair();
  auto outcome = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({64, 20000}, 1), 1, -1, Record(outcome));
  // Sent and received; the read went out at the receive and was handled in this pass.
  HandleCompletions();
  ASSERT_EQ(read_data_.size(), 20000u);
  // Cleared so that the emptiness checked further down proves the second message's data was not
  // read.
  read_data_.clear();
  auto second = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({64, 20000}, 2), 2, -1, Record(second));
  // The send itself goes through; fail the peer's read that its receive starts.
  testing::LogCapture log;
  // The send of this message is already posted, so the next post is the peer's read, made inside
  // HandleCompletions() when the packet is handled.
  control_->fail_posts(1, ENOMEM);
  HandleCompletions();
  EXPECT_TRUE(read_data_.empty());
  EXPECT_EQ(log.Count("qp=" + std::to_string(b->qp_num()) + ": Could not post RDMA READ WR: "), 1);
  EXPECT_EQ(b->GetQueuePairState(), IBV_QPS_ERR);
  // With its post refused the read has no completion to come. The slot and the registration must
  // have been given back on the spot, or a later close would never finish draining.
  EXPECT_EQ(b->rdma_read_queue().in_flight(), 0);
  EXPECT_EQ(
      b->generation().operations_in_progress(QueuePairGeneration::kReceiveWithRdmaPartsInProgress),
      0);
}

TEST_F(QueuePairTest, CloseFailsMessagesWaitingForTheirAck) {
  auto [a, b] = ConnectedPair();
  auto outcome = std::make_shared<SendOutcome>();
  a->SendMessage(MakeFrame({64, 20000}, 1), 1, -1, Record(outcome));
  HandleCompletions();
  ASSERT_EQ(outcome->calls, 0);
  // The peer has read the data but sent no ACK, so the message is still registered. Ending the
  // generation fails it; otherwise its sender would wait for ever.
  a->Close(false);
  HandleCompletions();
  EXPECT_TRUE(a->IsFullyClosed());
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->text, "Request was waiting for ACK when QueuePair Generation ended");
  EXPECT_EQ(a->rdma_message_window().in_flight(), 0);
}

TEST_F(QueuePairTest, TheTextShowsBothEndsAndTheQueues) {
  auto [a, b] = ConnectedPair();
  const std::string text = a->ToString();
  const std::string n = std::to_string(a->qp_num());
  // Searching backwards from position 0 finds a match only at the very start, so this checks how
  // the text begins.
  EXPECT_EQ(text.rfind("qp=" + n + " type=client state=RTS b-side (QueuePairAddress(qp_num=" +
                           std::to_string(b->qp_num()),
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" lid=1 psn= 22) qp=" + std::to_string(b->qp_num()) + " psn="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(") <- (QueuePairAddress(qp_num=" + n), std::string::npos) << text;
  // With nothing under way the in-flight counts are zero. The 16 of the read queue is the same
  // bound the connect gives the provider for outstanding reads.
  EXPECT_NE(text.find(", send verb queue (in flight: 0/500, queued: 0), rdma read queue "
                      "(in flight: 0/16, queued: 0), last message sent: 0 secs ago"),
            std::string::npos)
      << text;
}

// --- concurrency -----------------------------------------------------------------------------

// Eight threads send while the queue pair resets under them: every message ends exactly once,
// either sent or failed, and the drain ends with the queue pair in INIT.
TEST_F(QueuePairTest, PostingFromEightThreadsWhileAResetDrains) {
  auto [a, b] = ConnectedPair();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<int> ended{0};
  std::atomic<int> ok{0};
  auto callback = [&ended, &ok](const std::vector<uint32_t>&,
                                rpc::TransportInterface::TransportError error, const std::string&,
                                int64_t) {
    if (error == rpc::TransportInterface::TRANSPORT_OK) ok.fetch_add(1);
    ended.fetch_add(1);
  };
  // Eight senders, the poller and this thread wait for each other, so that the reset falls among
  // the sends and not before or after them.
  std::latch start(kThreads + 2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Depending on the moment, the message is sent, flushed by the reset or refused as not
        // connected. In each case the callback has to run, and it writes to locals of this
        // function, so all must have ended before it returns.
        a->SendMessage(MakeFrame({64}, static_cast<uint8_t>(t)), i, -1, callback);
        // The senders take completions too, so messages end on several threads at once while
        // others are being posted.
        if (i % 8 == 7) HandleCompletions();
      }
    });
  }
  std::thread poller([&] {
    start.arrive_and_wait();
    while (!stop.load()) HandleCompletions();
  });
  start.arrive_and_wait();
  int64_t next_generation = -1;
  a->Reset(&next_generation);
  // Senders end first and the poller after them. The last pass by this thread then picks up what
  // was posted after the poller's final look, and nothing new can follow.
  for (std::thread& thread : threads) thread.join();
  stop.store(true);
  poller.join();
  HandleCompletions();
  // Eight threads with 40 messages each make 320. Fewer would mean a lost callback and more a
  // message ended twice.
  EXPECT_EQ(ended.load(), kThreads * kPerThread);
  EXPECT_EQ(a->GetState(), QueuePair::State::INIT);
  EXPECT_EQ(transport_.resets.load(), 1);
  EXPECT_EQ(a->send_verb_queue().in_flight(), 0);
  // A send reported as successful must have arrived, and one reported as failed must not have: the
  // peer's packets equal the successes.
  EXPECT_EQ(static_cast<int>(ReceivedBy(b->qp_num()).size()), ok.load());
}


// --- completions and routing of received messages ------------------------------------------

TEST_F(QueuePairTest, ResponsesReachTheTransportByteEqualAndTheirSendersComplete) {
  // One case for each way a message can travel: no data, all in the packet, parts listed in the
  // packet, and more parts than the packet can list. The last is 699 views of 1000 bytes.
  const struct {
    const char* name;
    int64_t data_size;
    int64_t data_views;
    bool with_rdma;
  } kCases[] = {
      {"empty", 0, 1, false},
      {"8 KiB in one packet", 8192, 1, false},
      {"1 MiB through RDMA reads", 1 << 20, 4, true},
      {"699 parts through an extended table", 699 * 1000, 699, true},
  };
  auto [a, b] = ConnectedPair();
  for (const auto& c : kCases) {
    const int64_t bytes_rx = GetQueuePairMetrics(false).bytes_rx.Get();
    auto outcome = std::make_shared<SendOutcome>();
    a->SendMessage(RpcFrame(pbrpc::RPC_RESPONSE_SUCCESS, 42, c.data_size, c.data_views), 42, 0,
                   Record(outcome));
    // One call is enough even for the large cases: the reads, the delivery and the ACK each put
    // their completions in the queue before the loop finds it empty.
    Dispatch();
    const std::vector<Delivered> delivered = transport_.Take();
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].error, rpc::TransportInterface::TRANSPORT_OK) << c.name;
    EXPECT_EQ(delivered[0].response_number, 0) << c.name;
    EXPECT_EQ(delivered[0].generation, 0) << c.name;
    EXPECT_TRUE(delivered[0].data == Expected(c.data_size)) << c.name;
    // The header view still starts with its checksum record.
    EXPECT_GT(delivered[0].header.size(), rpc::kChecksumRecordSize) << c.name;
    // The sender hears of success once the packet (or, with RDMA parts, its ACK) is through.
    EXPECT_EQ(outcome->calls, 1) << c.name;
    EXPECT_EQ(outcome->error, rpc::TransportInterface::TRANSPORT_OK) << c.name;
    EXPECT_EQ(a->rdma_message_window().in_flight(), 0) << c.name;
    EXPECT_EQ(a->send_verb_queue().in_flight(), 0) << c.name;
    EXPECT_EQ(b->send_verb_queue().in_flight(), 0) << c.name;
    EXPECT_EQ(b->rdma_read_queue().in_flight(), 0) << c.name;
    EXPECT_GT(GetQueuePairMetrics(false).bytes_rx.Get(), bytes_rx) << c.name;
    EXPECT_EQ(b->generation().operations_in_progress(
                  QueuePairGeneration::kReceiveWithRdmaPartsInProgress),
              0)
        << c.name;
  }
  // Every receive was posted again.
  EXPECT_EQ(b->generation().operations_in_progress(QueuePairGeneration::kReceiveVerbsPosted),
            QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST_F(QueuePairTest, AKeepAliveReachesAClientsTransportAsAnEmptyMessage) {
  auto [a, b] = ConnectedPair();
  const int64_t before = GetQueuePairMetrics(false).keep_alive_received.Get();
  a->SendKeepAlive();
  Dispatch();
  const std::vector<Delivered> delivered = transport_.Take();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].error, rpc::TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(delivered[0].text, "");
  EXPECT_EQ(delivered[0].header + delivered[0].message + delivered[0].data, "");
  // No data and no response number: this is how a transport tells a sign of life from a response.
  EXPECT_EQ(delivered[0].response_number, rpc::NO_RESPONSE_NUMBER);
  EXPECT_EQ(GetQueuePairMetrics(false).keep_alive_received.Get(), before + 1);
  EXPECT_EQ(a->send_verb_queue().in_flight(), 0);
}

TEST_F(QueuePairTest, OnAFifoQueuePairAMessageWaitsForTheMultiPartMessageBeforeIt) {
  // The small message's packet arrives while the large one is still being read.
  const struct {
    bool fifo;
    std::vector<int64_t> order;
  } kCases[] = {{true, {1 << 20, 100}}, {false, {100, 1 << 20}}};
  // The large message is sent first in both cases. With FIFO it is also delivered first; without
  // it the 100-byte message, complete in its packet, overtakes the 1 MiB whose reads are still
  // under way.
  for (const auto& c : kCases) {
    auto [a, b] = ConnectedPair(c.fifo);
    a->SendMessage(RpcFrame(pbrpc::RPC_RESPONSE_SUCCESS, 1, 1 << 20, 2), 1, 0,
                   Record(std::make_shared<SendOutcome>()));
    a->SendMessage(RpcFrame(pbrpc::RPC_RESPONSE_SUCCESS, 2, 100), 2, 0,
                   Record(std::make_shared<SendOutcome>()));
    Dispatch();
    const std::vector<Delivered> delivered = transport_.Take();
    ASSERT_EQ(delivered.size(), 2u) << c.fifo;
    EXPECT_EQ(static_cast<int64_t>(delivered[0].data.size()), c.order[0]) << c.fifo;
    EXPECT_EQ(static_cast<int64_t>(delivered[1].data.size()), c.order[1]) << c.fifo;
  }
}

TEST_F(QueuePairTest, AnAckForAnIdNotWaitingIsOnlyLogged) {
  auto [a, b] = ConnectedPair();
  testing::LogCapture log;
  // No message waits under this ID. That can be logged and ignored, as there is nothing to
  // complete and the connection is otherwise in order.
  b->SendAck(AckId(5), b->generation().generation_id());
  Dispatch();
  EXPECT_EQ(log.Count("qp=" + std::to_string(a->qp_num()) +
                      ": received ACK packet for invalid ID 5"),
            1);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_EQ(a->GetState(), QueuePair::State::CONNECTED);
}

TEST_F(QueuePairTest, FlushedCompletionsOnlyCountAndNeverFailTheConnection) {
  auto [a, b] = ConnectedPair();
  const int64_t flushed = GetQueuePairMetrics(false).flushed_errors.Get();
  // Only this end is closed, so the metric rises by one set of receives; the other end keeps its
  // own posted.
  a->Close(false);
  Dispatch();
  EXPECT_TRUE(a->IsFullyClosed());
  EXPECT_EQ(transport_.closes.load(), 1);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_EQ(GetQueuePairMetrics(false).flushed_errors.Get(),
            flushed + QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST_F(QueuePairTest, BrokenPacketsFailTheConnectionWithAnErrorLineAndAreNeverDelivered) {
  const std::string response = DirectFrame(pbrpc::RPC_RESPONSE_SUCCESS, 7);
  std::string corrupt = response;
  // Changes a byte just after the marker and the checksum record. Lengths and framing stay right,
  // and it is the check of the RPC header that has to catch it.
  corrupt[rpc::RecordMarker::kSize + rpc::kChecksumRecordSize + 1] ^= 0x55;
  // Each packet breaks one rule and keeps to the others, so the failure text shows which check
  // caught it. In the last one the two parts of 100 bytes sum to 200 while the header says 150.
  const struct {
    const char* name;
    std::string bytes;
    int64_t immediate;
    std::string failure;  // the transport's text after "qp=N"
  } kCases[] = {
      {"too short", "abcde", -1, "Packet too short qp="},
      {"request on a client", Packet(1, -1, {}, 0, DirectFrame(pbrpc::RPC_REQUEST, 5)), -1,
       ": received a request for call id 5 on a client queue pair"},
      {"response without response number",
       Packet(1, -1, {}, 0, response), -1, ": received a response for call id 7 with response number -1"},
      {"RPC header that does not check", Packet(1, 0, {}, 0, corrupt), -1,
       "Could not parse RPC header"},
      {"byte count beyond the record marker", Packet(1, 0, {}, 0, response + "xy"), -1,
       " bytes whose record marker announces "},
      {"message without parts carrying an ACK id", Packet(1, 0, {}, 0, response),
       AckId::CreateForMessage(3).value(), ": received a message without RDMA parts carrying"},
      {"parts without an ACK id", Packet(1, 0, {{4096, 100, 1}}, 100, response), -1,
       ": received a message with RDMA parts without an ACK id"},
      {"ACK carrying bytes", "xyz", 3, ": received an ACK for ID 3 carrying 3 bytes"},
      {"forged parts table", Packet(1, 0, {{4096, 100, 1}, {8192, 100, 1}}, 150, response),
       AckId::CreateForMessage(2).value(), ": RDMA parts sum to 200 of total 150"},
  };
  for (const auto& c : kCases) {
    // Every case gets a fresh pair, since the packet before has ended the connection it came over.
    auto b = Client("raw-side");
    RawPeer peer(context_);
    peer.ConnectWith(b.get());
    testing::LogCapture log;
    peer.Send(c.bytes, c.immediate);
    Dispatch();
    const std::vector<Delivered> delivered = transport_.Take();
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].error, rpc::TransportInterface::CONNECTION_FAILED) << c.name;
    EXPECT_NE(delivered[0].text.find(c.failure), std::string::npos)
        << c.name << ": " << delivered[0].text;
    int errors = 0;
    // Counts error-level lines that name this queue pair, so a line about another one does not
    // pass for the report.
    for (const std::string& line : log.lines()) {
      if (line.find("[ E ") != std::string::npos &&
          line.find("qp=" + std::to_string(b->qp_num())) != std::string::npos) {
        ++errors;
      }
    }
    EXPECT_GE(errors, 1) << c.name;
    // A header that fails its check is never dumped: it may hold credentials.
    EXPECT_EQ(log.Count("data: "), 0) << c.name;
    // The failure may already have led to a close, so a second one is allowed. The drain is
    // finished here, while the peer still exists.
    b->Close(true);
    Dispatch();
  }
}

TEST_F(QueuePairTest, ARefusedRdmaReadFailsTheConnectionAndSendsNoAck) {
  auto b = Client("raw-side");
  RawPeer peer(context_);
  peer.ConnectWith(b.get());
  const int64_t unknown = GetQueuePairMetrics(false).closed_connection_unknown_error.Get();
  // A part the peer never registered: the read comes back with an access error.
  peer.Send(Packet(1, 0, {{4096, 100, 77777}}, 100,
                   DirectFrame(pbrpc::RPC_RESPONSE_SUCCESS, 9)),
            AckId::CreateForMessage(1).value());
  // The packet itself is in order; the failure comes from the completion of the read. The
  // transport must hear of it once, and the message must not be acknowledged as received.
  Dispatch();
  const std::vector<Delivered> delivered = transport_.Take();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].error, rpc::TransportInterface::CONNECTION_FAILED);
  EXPECT_EQ(delivered[0].text.rfind("Received ", 0), 0u) << delivered[0].text;
  EXPECT_NE(delivered[0].text.find(" qp=" + std::to_string(b->qp_num())), std::string::npos);
  EXPECT_EQ(GetQueuePairMetrics(false).closed_connection_unknown_error.Get(), unknown + 1);
  EXPECT_EQ(b->send_verb_queue().in_flight(), 0);
  EXPECT_EQ(b->rdma_read_queue().in_flight(), 0);
  EXPECT_EQ(
      b->generation().operations_in_progress(QueuePairGeneration::kReceiveWithRdmaPartsInProgress),
      0);
}


// A transport that counts what reaches it and lets a test wait for counts.
class CountingTransport : public QueuePairTransportEvents {
 public:
  void NotifyResetComplete() override {}
  void NotifyCloseComplete() override { Bump(&closes); }
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error, const std::string&,
                             const BufferView&, const BufferView&, const BufferView& data,
                             int64_t, int32_t) override {
    // Failures are counted apart, so that the byte total covers delivered messages only.
    if (error != rpc::TransportInterface::TRANSPORT_OK) {
      Bump(&failures);
      return;
    }
    // Added before the message is counted: a test that has waited for the last message can then
    // rely on the byte total being complete.
    data_bytes.fetch_add(data.size());
    Bump(&messages);
  }
  // False when `counter` has not reached `value` within a generous bound (a hang fails).
  bool WaitFor(const std::atomic<int>& counter, int value) {
    // Waits for "at least", so a count that has already gone past the value does not hang. The
    // caller checks separately for anything extra.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(2),
                            [&] { return counter.load() >= value; });
  }
  // Adds 1 to `counter` and wakes the waiters.
  void Bump(std::atomic<int>* counter) {
    // Counting under the lock keeps a waiter from looking at the old value and falling asleep just
    // after the wake-up has passed.
    std::lock_guard<std::mutex> lock(mutex);
    counter->fetch_add(1);
    changed.notify_all();
  }
  std::atomic<int> messages{0};
  std::atomic<int> failures{0};
  std::atomic<int> closes{0};
  std::atomic<int> sends_completed{0};
  std::atomic<int> sends_failed{0};
  std::atomic<int64_t> data_bytes{0};

 private:
  std::mutex mutex;
  std::condition_variable changed;
};

TEST_F(QueuePairTest, FourCompletionLoopsCarryTheMessagesOfEightSenders) {
  VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  QueuePairRepository repo(contexts);
  // The handler finds queue pairs through the repository, so both must be added there before
  // anything is posted. Its own completion queue is used instead of the fixture's, and Find()
  // never sees these two.
  CompletionHandler handler(contexts, &repo);
  ASSERT_TRUE(handler.Initialize());
  CountingTransport transport;
  ibv_cq* cq = handler.GetCompletionQueue(VerbsContextId(0));
  auto a = QueuePair::CreateClientQueuePair(context_, cq, "b-side", false, {});
  auto b = QueuePair::CreateClientQueuePair(context_, cq, "a-side", false, {});
  ASSERT_TRUE(a != nullptr && b != nullptr);
  a->SetTransport(&transport);
  b->SetTransport(&transport);
  repo.Add(a);
  repo.Add(b);
  ASSERT_EQ(a->Connect(b->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
  ASSERT_EQ(b->Connect(a->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);

  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) loops.emplace_back([&handler] { handler.Run(); });
  constexpr int kSenders = 8;
  constexpr int kPerSender = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerSender; ++i) {
        // Every fourth message goes through RDMA reads and an ACK.
        const int64_t size = i % 4 == 0 ? 30000 : 200;
        // Alternates the direction by message and by thread, so that both queue pairs send,
        // receive, read and acknowledge at the same time.
        QueuePair* from = (t + i) % 2 == 0 ? a.get() : b.get();
        from->SendMessage(RpcFrame(pbrpc::RPC_RESPONSE_SUCCESS, static_cast<uint32_t>(i), size,
                                   2),
                          i, 0,
                          [&](const std::vector<uint32_t>&,
                              rpc::TransportInterface::TransportError error, const std::string&,
                              int64_t) {
                            transport.Bump(error == rpc::TransportInterface::TRANSPORT_OK
                                               ? &transport.sends_completed
                                               : &transport.sends_failed);
                          });
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(transport.WaitFor(transport.messages, kSenders * kPerSender))
      << transport.messages.load();
  EXPECT_EQ(transport.failures.load(), 0);
  // For every four messages there is one of 30000 bytes and three of 200. That makes 8 * 10 *
  // 30600 = 2448000 bytes.
  EXPECT_EQ(transport.data_bytes.load(), kSenders * (kPerSender / 4) * (30000 + 3 * 200));

  // Multi-part messages complete with their ACK, after the peer delivered them.
  ASSERT_TRUE(transport.WaitFor(transport.sends_completed, kSenders * kPerSender))
      << transport.sends_completed.load() << " " << transport.sends_failed.load();
  EXPECT_EQ(transport.sends_failed.load(), 0);

  a->Close(false);
  b->Close(false);
  // The loops must still be running here: it is their handling of the flushed completions that
  // ends both drains.
  ASSERT_TRUE(transport.WaitFor(transport.closes, 2));
  handler.TakeWakeupFlag();
  for (std::thread& loop : loops) loop.join();
  // All owners let go before the queues are destroyed, as a completion queue cannot go while a
  // queue pair uses it.
  repo.Clear();
  a.reset();
  b.reset();
  handler.DestroyQueues();
}


TEST_F(QueuePairTest, AServerHandsRequestsToItsHandlerAndFailsOnWhatOnlyAClientMayReceive) {
  struct Request {
    // The defaults are values the request should not have, so a callback that passed nothing
    // useful would fail the checks.
    int64_t size = -1;
    bool has_shard_id = true;
    std::string data;
  };
  const struct {
    const char* name;
    std::function<void(QueuePair*)> send;
    std::string error;  // empty: the request reaches the handler
  } kCases[] = {
      {"request",
       [](QueuePair* client) {
         // 4096 bytes of data in one view with fill 3, and 1000 as the expected response size; the
         // handler is to be told the sum of the two.
         client->SendMessage(RpcFrame(pbrpc::RPC_REQUEST, 5, 4096, 1, 3, 1000), 5,
                             rpc::NO_RESPONSE_NUMBER, Record(std::make_shared<SendOutcome>()));
       },
       ""},
      {"keep-alive", [](QueuePair* client) { client->SendKeepAlive(); },
       "received a keep-alive on a server queue pair"},
      {"response",
       [](QueuePair* client) {
         client->SendMessage(RpcFrame(pbrpc::RPC_RESPONSE_SUCCESS, 7, 10), 7, 0,
                             Record(std::make_shared<SendOutcome>()));
       },
       "received a response for call id 7 on a server queue pair"},
  };
  VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  QueuePairRepository repo(contexts);
  CompletionHandler handler(contexts, &repo);
  QueuePairServer server(contexts, &handler, &repo);
  std::vector<Request> requests;
  server.SetMessageCallback([&requests](QueuePair*, const BufferView&, const BufferView&,
                                        const BufferView& data, int64_t size, bool has_shard_id,
                                        int64_t) {
    requests.push_back({size, has_shard_id, Bytes(data)});
  });
  auto limiter = std::make_unique<RequestLimiter>(
      context_->pd(), 4, AdmissionKey{"volume-service", 0, false}, VerbsContextId(0), false);
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  for (const auto& c : kCases) {
    auto a = Client("server-side");
    // Not made by Client(), so it is filed by hand below; otherwise Dispatch() would report its
    // completions as belonging to no one.
    auto s = QueuePair::CreateServerQueuePair(&server, context_, cq_, limiter->srq(),
                                              AdmissionKey{"volume-service", 0, false}, false,
                                              QosSettings(), limiter.get(), "192.0.2.7");
    ASSERT_NE(s, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_pairs_[s->qp_num()] = s;
    }
    ASSERT_EQ(s->Connect(a->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    ASSERT_EQ(a->Connect(s->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    testing::LogCapture log;
    c.send(a.get());
    Dispatch();
    if (c.error.empty()) {
      ASSERT_EQ(requests.size(), 1u) << c.name;
      // 4096 bytes received plus the estimated 1000 of the response: 5096 in all.
      EXPECT_EQ(requests[0].size, 4096 + 1000) << c.name;
      EXPECT_FALSE(requests[0].has_shard_id) << c.name;
      EXPECT_TRUE(requests[0].data == Expected(4096)) << c.name;
      EXPECT_EQ(control_->qp_state(s->qp_num()), IBV_QPS_RTS) << c.name;
    } else {
      EXPECT_EQ(log.Count("qp=" + std::to_string(s->qp_num()) + ": " + c.error), 1) << c.name;
      // The repository closes a server queue pair in ERR; the process goes on.
      EXPECT_EQ(control_->qp_state(s->qp_num()), IBV_QPS_ERR) << c.name;
    }
    // Every receive slot went back to the shared queue.
    GetBackgroundPostReceiveExecutor().WaitUntilIdle();
    // The slots belong to the limiter and are shared by all its queue pairs. One not given back
    // after a refused message would be missing for the others, so the count must be 4 after every
    // case.
    EXPECT_EQ(limiter->posted_receives(), 4) << c.name;
    // In the failing cases the queue pair may have been closed already, so a second close is
    // allowed.
    s->Close(true);
    a->Close(true);
    Dispatch();
    EXPECT_TRUE(s->IsFullyClosed()) << c.name;
  }
  // Still the one from the first case: neither the keep-alive nor the response got as far as the
  // handler.
  EXPECT_EQ(requests.size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map holds the last references of this test to the server queue pairs. They go before the
    // limiter whose receive queue they use and before the server is asked whether its shutdown is
    // complete.
    queue_pairs_.clear();
  }
  server.InitiateShutdown();
  EXPECT_TRUE(server.CheckShutdownComplete());
  limiter.reset();
}


TEST_F(QueuePairTest, AForgedExtendedPartsTableFailsTheConnectionAfterItIsRead) {
  auto b = Client("raw-side");
  RawPeer peer(context_);
  peer.ConnectWith(b.get());
  uint32_t data_key = 0;
  BufferView data = peer.Memory(4096, &data_key);
  uint32_t table_key = 0;
  BufferView table = peer.Memory(2 * kRdmaEntrySize, &table_key);
  // The table's entries add up, but one is empty.
  MessageFormatRdmaEntry{reinterpret_cast<uint64_t>(data.data()), 0, data_key}.WriteTo(
      table.data());
  MessageFormatRdmaEntry{reinterpret_cast<uint64_t>(data.data()), 100, data_key}.WriteTo(
      table.data() + kRdmaEntrySize);
  std::vector<MessageFormatRdmaEntry> parts;
  // In an extended packet the first entry describes the table instead of data. The other entries
  // each read one byte of the same buffer, enough to make them valid.
  parts.push_back({reinterpret_cast<uint64_t>(table.data()), 2 * kRdmaEntrySize, table_key});
  for (int i = 1; i < kMaxNumRdmaEntriesInHeader; ++i) {
    parts.push_back({reinterpret_cast<uint64_t>(data.data()), 1, data_key});
  }
  // The total is one byte for each header entry but the first, plus 0 and 100 from the table.
  // There are no direct bytes, since the entries fill the packet.
  std::string packet = Packet(1, 0, parts, kMaxNumRdmaEntriesInHeader - 1 + 100, "");
  MessageFormat header = MessageFormat::ReadFrom(reinterpret_cast<const uint8_t*>(packet.data()));
  SetFlags(&header, kFlagExtendedPartsTable);
  // Packet() wrote the number of entries it was given. The two in the table have to be counted
  // too, so the header is read back, changed and written again.
  header.num_rdma_parts = kMaxNumRdmaEntriesInHeader + 2;
  header.WriteTo(reinterpret_cast<uint8_t*>(packet.data()));
  ASSERT_EQ(static_cast<int64_t>(packet.size()), kExtendedTablePacketSize);
  testing::LogCapture log;
  peer.Send(packet, AckId::CreateForMessage(1).value());
  Dispatch();
  const std::vector<Delivered> delivered = transport_.Take();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].error, rpc::TransportInterface::CONNECTION_FAILED);
  // The part number counts on from the header's entries into the table, so 638 is the table's
  // first entry. This can be found only after the table has been read, which is why reads were
  // under way at all.
  EXPECT_EQ(delivered[0].text, "Malformed message qp=" + std::to_string(b->qp_num()) +
                                   ": RDMA part 638 has length 0");
  EXPECT_EQ(log.Count("qp=" + std::to_string(b->qp_num()) + ": refused extended parts table"), 1);
  // The header's reads all ended; nothing was acknowledged.
  EXPECT_EQ(b->rdma_read_queue().in_flight(), 0);
  EXPECT_EQ(b->send_verb_queue().in_flight(), 0);
  EXPECT_EQ(
      b->generation().operations_in_progress(QueuePairGeneration::kReceiveWithRdmaPartsInProgress),
      0);
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_test
