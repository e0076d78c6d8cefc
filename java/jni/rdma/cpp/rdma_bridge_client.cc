// The RDMA bridge's client path (see rdma_bridge.h): requests whose frames Java built in
// registered buffers go to a target through the client's network client, and every result of a
// request (interim responses, the final response, a failure) comes back as a message in the
// batch of a client worker.
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jni_frame.h"
#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/rpc_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "rdma_bridge.h"
#include "rpc/rpc_channel_factory.h"
#include "util/logging.h"

namespace kelvane::rdma_bridge {

namespace {

constexpr int32_t kClientRequestTimeoutMs = 600000;

// The results of one request, routed to the client workers. Owned by its request (freed with
// it, after the request's Finish or Fail). Called on the thread that processes the request's
// completions, or on the sending thread when the request fails at once.
class ClientRequestCallbackBridge : public rpc::ClientRequestCallback {
 public:
  ClientRequestCallbackBridge(uint32_t call_id, bool is_fifo, uint64_t worker_key)
      : call_id_(call_id), is_fifo_(is_fifo), worker_key_(worker_key) {}
  ~ClientRequestCallbackBridge() override = default;

  void Finish(BufferView* header, BufferView* message, BufferView* data,
              bool /*inline_completion*/) override {
    Route(header, message, data);
  }

  bool HandleInterimResponse(BufferView* header, BufferView* message, BufferView* data,
                             bool /*inline_completion*/) override {
    // The rest of the request's results follow through one queue, in order.
    use_first_worker_.store(true, std::memory_order_relaxed);
    Route(header, message, data);
    return true;
  }

  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool /*inline_completion*/,
            bool from_server) override {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id_);
    header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
    *header.mutable_error_response() = error;
    const std::string header_string = header.SerializeAsString();
    KCHECK_AS(!header_string.empty(), "!header_string.empty()");
    BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        static_cast<int64_t>(header_string.size()));
    KCHECK_AS(view.buffer() != nullptr, "reg_buffer != nullptr");
    std::memcpy(view.data(), header_string.data(), header_string.size());
    // A failure of this side may come on any thread, the sending one among them.
    if (!from_server) use_first_worker_.store(true, std::memory_order_relaxed);
    ReceivedMessage received;
    received.header_ = std::move(view);
    received.send_failed = !from_server;
    OnClientResult(std::move(received));
  }

 private:
  void Route(BufferView* header, BufferView* message, BufferView* data) {
    KCHECK_AS(header != nullptr && !header->empty(), "!header.empty()");
    ReceivedMessage received;
    received.header_ = *header;
    if (message != nullptr) received.message = *message;
    if (data != nullptr) received.data = *data;
    OnClientResult(std::move(received));
  }

  void OnClientResult(ReceivedMessage received) {
    Workers& workers = State().client_workers;
    ThreadState& thread = ThisThread();
    int32_t worker = -1;
    if (is_fifo_) {
      worker = static_cast<int32_t>(worker_key_ % static_cast<uint64_t>(workers.count));
    } else if (use_first_worker_.load(std::memory_order_relaxed)) {
      worker = 0;
    }
    if (worker < 0) {
      // This thread is the client worker processing the completion.
      thread.pending_messages.push_back(std::move(received));
      return;
    }
    (*workers.queues)[static_cast<size_t>(worker)]->Push(std::move(received));
    thread.workers_to_wake.insert(worker);
  }

  const uint32_t call_id_;
  const bool is_fifo_;
  const uint64_t worker_key_;
  // Only ever turns from false to true.
  std::atomic<bool> use_first_worker_{false};
};

// The client, stopped or not, until deleteClient; otherwise an IllegalStateException and null.
RpcChannelFactory* ExistingClient(JNIEnv* env) {
  BridgeState& state = State();
  if (state.client_channel_factory == nullptr) {
    ThrowIllegalStateException(env, "client_channel_factory != nullptr");
    return nullptr;
  }
  return state.client_channel_factory.get();
}

// The running client; otherwise an IllegalStateException and null.
RpcChannelFactory* RunningClient(JNIEnv* env) {
  BridgeState& state = State();
  if (ExistingClient(env) == nullptr) return nullptr;
  if (state.client_stopped.load()) {
    ThrowIllegalStateException(env, "JNI client was stopped");
    return nullptr;
  }
  return state.client_channel_factory.get();
}

}  // namespace

}  // namespace kelvane::rdma_bridge

namespace {

using namespace kelvane;
using namespace kelvane::rdma_bridge;

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_sendRequest(
    JNIEnv* env, jclass, jstring address, jint port, jint ib_traffic_class, jint ib_service_level,
    jint roce_dscp, jstring target, jint call_id, jint priority, jboolean is_fifo,
    jlong worker_key, jobjectArray buffers, jintArray positions, jintArray limits) {
  RunJniExport("RdmaBridge.sendRequest", [&] {
    RpcChannelFactory* factory = RunningClient(env);
    if (factory == nullptr) return;
    std::optional<std::string> address_text = JStringToString(env, address);
    std::optional<std::string> target_text = JStringToString(env, target);
    if (!address_text.has_value() || !target_text.has_value()) {
      ThrowIllegalArgumentException(env, "address and target must not be null");
      return;
    }
    if (port < 0 || port > 65535) {
      ThrowIllegalArgumentException(env, "port " + std::to_string(port) + " outside 0 to 65535");
      return;
    }
    auto callback = std::make_unique<ClientRequestCallbackBridge>(
        static_cast<uint32_t>(call_id), is_fifo == JNI_TRUE, static_cast<uint64_t>(worker_key));
    std::vector<BufferView> views;
    switch (ConvertBuffers(env, buffers, positions, limits, /*consume=*/false, &views)) {
      case Conversion::kConverted:
        break;
      case Conversion::kNotRdmaCapable:
        // The IOException stays pending; the request's result says the same.
        callback->Fail(rpc::MakeClientError(pbrpc::NOT_ENOUGH_RESOURCES, "Could not convert buffers"),
                       /*inline_completion=*/false, /*from_server=*/false);
        return;
      case Conversion::kBadArguments:
        return;
    }
    if (!CheckFrame(env, views)) return;
    const rpc::TargetDescriptor descriptor(
        std::move(*address_text), static_cast<uint16_t>(port), std::move(*target_text),
        /*use_encryption=*/false, /*use_rdma=*/true,
        QosSettings(ib_traffic_class, ib_service_level, roce_dscp));
    ClientRequestCallbackBridge* owned = callback.release();
    // The request owns its callback: both go when the network client lets the request go,
    // after its Finish or Fail.
    std::shared_ptr<rpc::ClientRequest> request(
        new rpc::ClientRequest(descriptor, static_cast<uint32_t>(call_id), priority,
                               is_fifo == JNI_TRUE, views, kClientRequestTimeoutMs, owned,
                               nullptr),
        [owned](rpc::ClientRequest* sent) {
          delete sent;
          delete owned;
        });
    factory->client()->SendRequest(request);
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBridge_getNextClientMessageBatch(
    JNIEnv* env, jclass, jobjectArray batch, jint worker_id) {
  return RunJniExport("RdmaBridge.getNextClientMessageBatch", 0, [&]() -> jint {
    // Also while and after stopClient runs: its closes end through these polls.
    RpcChannelFactory* factory = ExistingClient(env);
    if (factory == nullptr) return 0;
    BridgeState& state = State();
    if (worker_id < 0 || worker_id >= state.client_workers.count) {
      ThrowIllegalArgumentException(env, "worker id " + std::to_string(worker_id) +
                                             " outside [0, " +
                                             std::to_string(state.client_workers.count) + ")");
      return 0;
    }
    if (!CheckBatch(env, batch, state.ids.message_array_class)) return 0;
    WaitForWork(factory->completion_handler(), &state.client_workers, worker_id,
                "Failed to read from Client Event File Descriptor: ");
    return GetNextMessageBatchCommon(env, batch);
  });
}

}  // extern "C"
