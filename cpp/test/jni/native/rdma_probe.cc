// Natives of com.kelvane.testing.RdmaProbe: the peers of the RDMA bridge's server inside the
// JVM. A stand-in RPC server plays the Java service's own TCP server: its VerbsService handler
// passes connect requests to the bridge's connect path, as the service would. A C++ RDMA client
// (a channel factory over the buffer pool's device contexts) sends requests to it over queue
// pairs. Plus the frames and buffer references a Java worker needs to answer. Only in the test
// variant of the library; one server and one client at a time, set up and torn down by one
// thread.
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jni_frame.h"
#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/client_request_data.h"
#include "net/ip_address.h"
#include "net/rpc_client.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/request_limiter.h"
#include "rdma/verbs_contexts.h"
#include "rdma_bridge.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"

namespace kelvane {
namespace {

constexpr uint32_t kInterface = 77;
constexpr uint32_t kProc = 1;

// A call's outcome as the client saw it.
class Outcome : public rpc::ClientRequestCallback {
 public:
  void Finish(BufferView*, BufferView* message, BufferView* data, bool) override {
    std::string text = "ok:";
    if (message != nullptr && message->size() > static_cast<int64_t>(rpc::kChecksumRecordSize)) {
      pbrpc::UserCredentials answer;
      answer.ParseFromArray(message->data() + rpc::kChecksumRecordSize,
                            static_cast<int>(message->size() - rpc::kChecksumRecordSize));
      text += answer.username();
    }
    text += ":" + std::to_string(data != nullptr ? data->size() : 0);
    Done(text);
  }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return false;
  }
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool, bool) override {
    Done("error:" + error.error_message());
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_changed_.wait_for(lock, timeout, [&] { return !text_.empty(); });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void Done(std::string text) {
    std::lock_guard lock(mutex_);
    if (text_.empty()) text_ = std::move(text);
    done_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_changed_;
  std::string text_;  // guarded by mutex_
};

struct Call {
  pbrpc::UserCredentials message;
  std::unique_ptr<rpc::ClientRequestData> request_data;
  Outcome outcome;
  std::shared_ptr<rpc::ClientRequest> request;
};

struct Probe {
  std::mutex mutex;
  std::unique_ptr<standin::RpcServer> server;
  std::vector<std::pair<int32_t, uint32_t>> accepted;  // guarded by mutex
  std::unique_ptr<RpcChannelFactory> factory;
  std::unique_ptr<rdma::QueuePairRepository> repository;
  std::unique_ptr<rdma::CompletionHandler> completion_handler;
  std::vector<std::thread> loops;
  std::unique_ptr<rdma::QueuePairClient> client;
  uint16_t port = 0;
  // The address the stand-in server listens on and the client connects to.
  std::string address = "127.0.0.1";
  uint32_t next_call_id = 1;                                   // guarded by mutex
  std::map<int64_t, std::vector<std::unique_ptr<Call>>> batches;  // guarded by mutex
  int64_t next_batch = 1;                                       // guarded by mutex
};

Probe& TheProbe() {
  static Probe* const probe = new Probe();
  return *probe;
}

BufferView PooledCopy(const std::string& bytes) {
  BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(bytes.size()));
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return view;
}

// The whole pool buffer of `view`, for Java, with one reference Java owns.
jobject ToJava(JNIEnv* env, const BufferView& view) {
  Buffer* buffer = view.buffer();
  buffer->AddReference();
  return env->NewDirectByteBuffer(buffer->memory(), view.size());
}

}  // namespace
}  // namespace kelvane

using namespace kelvane;

extern "C" {

JNIEXPORT void JNICALL Java_com_kelvane_testing_RdmaProbe_useAddress(JNIEnv* env, jclass,
                                                                      jstring address) {
  TheProbe().address = JStringToString(env, address).value_or("127.0.0.1");
}

JNIEXPORT jint JNICALL Java_com_kelvane_testing_RdmaProbe_startServer(JNIEnv*, jclass) {
  Probe& probe = TheProbe();
  standin::RpcServerOptions options;
  options.address = probe.address;
  // The bridge's server is the RDMA side; this one only carries the handshakes.
  options.rdma = false;
  probe.server = std::make_unique<standin::RpcServer>(options);
  probe.server->SetHandler(2, 1, [&probe](const standin::ReceivedRequest& request) {
    std::string response(1024, '\0');
    int32_t context_id = -1;
    const int32_t size = rdma_bridge::ConnectQueuePair(
        rpc::IpAddress(probe.address),
        reinterpret_cast<const uint8_t*>(request.message.data()), request.message.size(),
        reinterpret_cast<uint8_t*>(response.data()), response.size(), &context_id);
    if (size <= 0) {
      return standin::ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "connect refused");
    }
    response.resize(static_cast<size_t>(size));
    pbrpc::ConnectQueuePairResponse answer;
    answer.ParseFromString(response);
    {
      std::lock_guard lock(probe.mutex);
      probe.accepted.emplace_back(context_id, answer.address().qpn());
    }
    return standin::ScriptedReply::Answer(response);
  });
  probe.port = probe.server->port();
  return probe.port;
}

JNIEXPORT void JNICALL Java_com_kelvane_testing_RdmaProbe_stopServer(JNIEnv*, jclass) {
  TheProbe().server.reset();
}

JNIEXPORT jintArray JNICALL Java_com_kelvane_testing_RdmaProbe_acceptedQueuePairs(JNIEnv* env,
                                                                                 jclass) {
  Probe& probe = TheProbe();
  std::vector<jint> flat;
  {
    std::lock_guard lock(probe.mutex);
    for (const auto& [context, qp_num] : probe.accepted) {
      flat.push_back(context);
      flat.push_back(static_cast<jint>(qp_num));
    }
  }
  jintArray result = env->NewIntArray(static_cast<jsize>(flat.size()));
  env->SetIntArrayRegion(result, 0, static_cast<jsize>(flat.size()), flat.data());
  return result;
}

JNIEXPORT void JNICALL Java_com_kelvane_testing_RdmaProbe_startClient(JNIEnv*, jclass) {
  Probe& probe = TheProbe();
  // The factory carries the handshakes; the queue pairs are those of a client of the probe's
  // own, without an endpoint monitor: the stand-in answers no pings, and calls held for long
  // by a test must not make its endpoint look dead.
  probe.factory.reset(CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts{5, 600}, {},
                                                        nullptr));
  probe.factory->Start();
  rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
  probe.repository = std::make_unique<rdma::QueuePairRepository>(contexts);
  probe.completion_handler =
      std::make_unique<rdma::CompletionHandler>(contexts, probe.repository.get());
  probe.completion_handler->Initialize();
  for (int i = 0; i < 2; ++i) {
    probe.loops.emplace_back([&probe] { probe.completion_handler->Run(); });
  }
  probe.client = std::make_unique<rdma::QueuePairClient>(
      contexts, probe.completion_handler.get(), probe.repository.get(), nullptr);
  probe.client->SetRpcChannelFactory(probe.factory.get());
  probe.client->Start();
}

JNIEXPORT void JNICALL Java_com_kelvane_testing_RdmaProbe_stopClient(JNIEnv*, jclass) {
  Probe& probe = TheProbe();
  probe.client->Stop();
  probe.client.reset();
  probe.completion_handler->TakeWakeupFlag();
  for (std::thread& loop : probe.loops) loop.join();
  probe.loops.clear();
  probe.completion_handler->DestroyQueues();
  probe.completion_handler.reset();
  probe.repository.reset();
  probe.factory->Stop();
  probe.factory.reset();
  std::lock_guard lock(probe.mutex);
  probe.batches.clear();
}

// `count` requests to the bridge's server over RDMA: shard id `shard` unless negative, a
// message naming the call ("m" + call id) or no message area at all, `data_size` bytes, and
// with `in_order` all on the one in-order queue pair, in the order of the call ids.
JNIEXPORT jlong JNICALL Java_com_kelvane_testing_RdmaProbe_send(JNIEnv*, jclass, jint count,
                                                               jlong shard, jint data_size,
                                                               jboolean with_message,
                                                               jboolean in_order) {
  Probe& probe = TheProbe();
  const rpc::TargetDescriptor target(
      probe.address, probe.port, "rdma:" + probe.address + ":" + std::to_string(probe.port), false,
      true);
  std::vector<std::unique_ptr<Call>> calls;
  for (jint i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    uint32_t call_id = 0;
    {
      std::lock_guard lock(probe.mutex);
      call_id = probe.next_call_id++;
    }
    std::vector<BufferView> frame;
    if (with_message == JNI_TRUE) {
      call->message.set_username("m" + std::to_string(call_id));
      std::vector<BufferView> data;
      if (data_size > 0) data.push_back(PooledCopy(std::string(static_cast<size_t>(data_size), 'd')));
      call->request_data = std::make_unique<rpc::ClientRequestData>(
          kInterface, kProc, call_id, call_id, nullptr, &call->message, data, 0, false, 0);
      if (shard >= 0) call->request_data->header()->mutable_request_header()->set_shard_id(shard);
      call->request_data->SerializeToInternalBuffer();
      frame = call->request_data->GetSendBuffers();
    } else {
      pbrpc::RPCHeader header = standin::RequestHeader(call_id, kInterface, kProc);
      if (shard >= 0) header.mutable_request_header()->set_shard_id(shard);
      frame.push_back(PooledCopy(standin::BuildFramePrefix(header, "", 0,
                                                           /*with_message_area=*/false)));
    }
    call->request = std::make_shared<rpc::ClientRequest>(
        target, call_id, 0, in_order == JNI_TRUE, frame, 60'000, &call->outcome, nullptr);
    calls.push_back(std::move(call));
  }
  for (const auto& call : calls) probe.client->SendRequest(call->request);
  std::lock_guard lock(probe.mutex);
  const int64_t handle = probe.next_batch++;
  probe.batches[handle] = std::move(calls);
  return handle;
}

// The outcomes of a batch, in order, once all came (each "ok:<message>:<data size>" or
// "error:<text>"); null when they did not come within `timeout_ms`.
JNIEXPORT jobjectArray JNICALL Java_com_kelvane_testing_RdmaProbe_await(JNIEnv* env, jclass,
                                                                       jlong handle,
                                                                       jint timeout_ms) {
  Probe& probe = TheProbe();
  std::vector<Call*> calls;
  {
    std::lock_guard lock(probe.mutex);
    for (const auto& call : probe.batches[handle]) calls.push_back(call.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (Call* call : calls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!call->outcome.Wait(std::max(left, std::chrono::milliseconds(0)))) return nullptr;
  }
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray result = env->NewObjectArray(static_cast<jsize>(calls.size()), string_class, nullptr);
  for (size_t i = 0; i < calls.size(); ++i) {
    jstring text = NewJavaString(env, calls[i]->outcome.text());
    env->SetObjectArrayElement(result, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }
  return result;
}

// {call id, shard id or -1} of a request's header part.
JNIEXPORT jlongArray JNICALL Java_com_kelvane_testing_RdmaProbe_requestHeader(JNIEnv* env, jclass,
                                                                             jobject buffer,
                                                                             jint position,
                                                                             jint limit) {
  auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  pbrpc::RPCHeader header;
  // The header part starts with its checksum record.
  const bool parsed = base != nullptr && limit - position > static_cast<jint>(rpc::kChecksumRecordSize) &&
                      header.ParseFromArray(base + position + rpc::kChecksumRecordSize,
                                            limit - position - static_cast<jint>(rpc::kChecksumRecordSize));
  const jlong values[2] = {
      parsed ? static_cast<jlong>(header.call_id()) : -1,
      parsed && header.request_header().has_shard_id() ? header.request_header().shard_id() : -1};
  jlongArray result = env->NewLongArray(2);
  env->SetLongArrayRegion(result, 0, 2, values);
  return result;
}

// A response frame to `call_id` carrying "r" + call id and `data_size` bytes, in one new pool
// buffer whose reference Java owns; the buffer's capacity is the frame's length.
JNIEXPORT jobject JNICALL Java_com_kelvane_testing_RdmaProbe_responseFrame(JNIEnv* env, jclass,
                                                                          jint call_id,
                                                                          jint data_size) {
  pbrpc::UserCredentials message;
  message.set_username("r" + std::to_string(call_id));
  const std::string frame =
      standin::BuildFrame(standin::SuccessHeader(static_cast<uint32_t>(call_id)),
                          message.SerializeAsString(), std::string(static_cast<size_t>(data_size), 'a'));
  const BufferView view = PooledCopy(frame);
  return ToJava(env, view);
}

// Gives back one reference Java owns of the pool buffer that starts at `buffer`.
JNIEXPORT void JNICALL Java_com_kelvane_testing_RdmaProbe_releaseBuffer(JNIEnv* env, jclass,
                                                                       jobject buffer) {
  Buffer* handle = rdma::RegisteredBufferAllocator::GetBufferHandleForBuffer(
      env->GetDirectBufferAddress(buffer), rdma::VerbsContexts::Get());
  if (handle == nullptr) {
    ThrowIllegalArgumentException(env, "not the start of a registered buffer");
    return;
  }
  handle->Release();
}

JNIEXPORT jint JNICALL Java_com_kelvane_testing_RdmaProbe_blockCount(JNIEnv* env, jclass,
                                                                    jstring target, jint priority,
                                                                    jboolean is_fifo) {
  rdma::QueuePairServer* server = rdma_bridge::State().queue_pair_server.get();
  if (server == nullptr) return -1;
  rdma::AdmissionKey key;
  key.target = JStringToString(env, target).value_or("");
  key.priority = priority;
  key.is_fifo = is_fifo == JNI_TRUE;
  return server->GetOrCreateRequestLimiters(key)->block_count();
}

}  // extern "C"

extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_testing_RdmaProbe_workerQueueSize(
    JNIEnv*, jclass, jint worker_id) {
  rdma_bridge::Workers& workers = rdma_bridge::State().server_workers;
  if (workers.queues == nullptr || worker_id < 0 || worker_id >= workers.count) return -1;
  return (*workers.queues)[static_cast<size_t>(worker_id)]->size();
}

namespace kelvane {
namespace {

// The frames of the bridge's Java peers: kind 0 a request to the probe's procedure (message
// "m" + call id), 1 a response ("r" + call id), 2 an interim response, 3 an error response
// (ERRNO, "refused " + call id); `data_size` data bytes 'd'.
std::string ProbeFrame(jint kind, jint call_id, jint data_size) {
  const auto id = static_cast<uint32_t>(call_id);
  const std::string data(static_cast<size_t>(std::max(data_size, 0)), 'd');
  pbrpc::UserCredentials message;
  switch (kind) {
    case 0:
      message.set_username("m" + std::to_string(call_id));
      return standin::BuildFrame(standin::RequestHeader(id, kInterface, kProc),
                                 message.SerializeAsString(), data);
    case 1:
    case 2:
      message.set_username("r" + std::to_string(call_id));
      return standin::BuildFrame(standin::SuccessHeader(id, /*interim=*/kind == 2),
                                 message.SerializeAsString(), data);
    default: {
      pbrpc::RPCHeader::ErrorResponse error;
      error.set_error_type(pbrpc::ERRNO);
      error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
      error.set_error_message("refused " + std::to_string(call_id));
      return standin::BuildFrame(standin::ErrorHeader(id, error), "", "");
    }
  }
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_kelvane_testing_RdmaProbe_frameBytes(
    JNIEnv* env, jclass, jint kind, jint call_id, jint data_size) {
  const std::string frame = ProbeFrame(kind, call_id, data_size);
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(frame.size()));
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(frame.size()),
                          reinterpret_cast<const jbyte*>(frame.data()));
  return bytes;
}

// Writes the frame at `position` of the direct buffer; its length, or -1 when it does not fit.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_RdmaProbe_writeFrame(
    JNIEnv* env, jclass, jobject buffer, jint position, jint kind, jint call_id, jint data_size) {
  const std::string frame = ProbeFrame(kind, call_id, data_size);
  auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (base == nullptr || position < 0 ||
      position + static_cast<jlong>(frame.size()) > capacity) {
    return -1;
  }
  std::memcpy(base + position, frame.data(), frame.size());
  return static_cast<jint>(frame.size());
}
