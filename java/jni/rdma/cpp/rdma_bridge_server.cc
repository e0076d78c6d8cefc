// The RDMA bridge's server path (see rdma_bridge.h): requests routed to server workers, the
// workers' batches of requests and of send results, responses sent from Java buffers, the
// connect handshake and the server controls.
#include <jni.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "jni_frame.h"
#include "java_byte_range.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/request_limiter.h"
#include "rdma/verbs_contexts.h"
#include "rdma_bridge.h"
#include "util/logging.h"

namespace kelvane::rdma_bridge {

namespace {

// Requests enter through a message callback that either keeps them on the handling thread or
// routes them by shard to a worker's queue; Java workers then wait for work and take requests in
// batches. Responses leave through sendServerResponse, and one sent with a response object reports
// its result through getNextServerSendCompletionBatch: successes over a thread-local list,
// failures over a queue shared in State(). The connect handshake and the controls use the same
// State(). Every export first asks for the server and throws an IllegalStateException without one.
// Shutdown is two steps in fixed order: initiate once, then poll for completion.
void OnServerMessage(rdma::QueuePair* queue_pair, const BufferView& header,
                     const BufferView& message, const BufferView& data, int64_t /*size_hint*/,
                     bool has_shard_id, int64_t shard_id) {
  ReceivedMessage received;
  received.context_id = queue_pair->GetContextId().Get();
  received.qp_num = queue_pair->qp_num();
  received.header_ = header;
  received.message = message;
  received.data = data;
  ThreadState& thread = ThisThread();
  if (!has_shard_id) {
    // To Java with this thread's next batch.
    thread.pending_messages.push_back(std::move(received));
    return;
  }
  // One shard, one worker, in the order of routing.
  Workers& workers = State().server_workers;
  // The unsigned casts keep negative shard ids in range: with 4 workers, shard 10 goes to worker
  // 2, and shard -1 becomes 2^64 - 1 and goes to worker 3, where a signed remainder would give the
  // index -1. The worker count must not be zero.
  const auto worker =
      static_cast<int32_t>(static_cast<uint64_t>(shard_id) % static_cast<uint64_t>(workers.count));
  (*workers.queues)[static_cast<size_t>(worker)]->Push(std::move(received));
  // The worker is only noted here, not woken; the push above comes first, so the message is in the
  // queue before anyone acts on the note.
  thread.workers_to_wake.insert(worker);
}

// The completion of one response sent with a response object: a success goes to the thread
// that handled the completion, a failure to whichever thread asks next.
void OnResponseSent(jobject response, rpc::TransportInterface::TransportError error) {
  // `response` is the global reference made in sendServerResponse. It travels with the completion
  // into either container, and getNextServerSendCompletionBatch deletes it.
  if (error == rpc::TransportInterface::TRANSPORT_OK) {
    ThisThread().pending_send_completions.push_back(SendCompletion{response, true});
  } else {
    State().server_send_completions.Push(SendCompletion{response, false});
  }
}

}  // namespace

void InstallServerMessageCallback(rdma::QueuePairServer* server) {
  server->SetMessageCallback(&OnServerMessage);
}

// Parses the client's request, lets the server accept the connection under the admission key and
// QoS settings it names, and serializes the answer into `response`. Returns the bytes written, or
// 0 for a refusal, which is logged and leaves *context_id as it was.
int32_t ConnectQueuePair(const rpc::IpAddress& peer, const uint8_t* request, size_t request_size,
                         uint8_t* response, size_t response_room, int32_t* context_id) {
  pbrpc::ConnectQueuePairRequest connect;
  if (!connect.ParseFromArray(request, static_cast<int>(request_size))) {
    KLOG_ERROR << "Server received connect request that does not parse (" << request_size
               << " bytes)";
    return 0;
  }
  // Every field the accept needs comes from the client: a missing one refuses the request.
  if (!connect.has_rpc_target() || !connect.has_address() || !connect.has_qos_settings() ||
      !connect.has_priority() || !connect.has_is_fifo() ||
      !connect.qos_settings().has_ib_traffic_class() ||
      !connect.qos_settings().has_ib_service_level() ||
      !connect.qos_settings().has_roce_dscp()) {
    KLOG_ERROR << "Server received connect request that is missing fields";
    return 0;
  }
  rdma::QueuePairServer* server = State().queue_pair_server.get();
  if (server == nullptr) {
    KLOG_ERROR << "Server received connect request without a server";
    return 0;
  }
  rdma::AdmissionKey key;
  key.target = connect.rpc_target();
  key.priority = connect.priority();
  key.is_fifo = connect.is_fifo();
  const QosSettings qos(connect.qos_settings().ib_traffic_class(),
                        connect.qos_settings().ib_service_level(),
                        connect.qos_settings().roce_dscp());
  // Kept local until the answer is serialized, so the caller's context id is set only together
  // with a size to return.
  int accepted_context = 0;
  pbrpc::ConnectQueuePairResponse answer;
  *answer.mutable_address() =
      server->AcceptConnection(peer, connect.address(), key, qos, &accepted_context);
  const size_t size = answer.ByteSizeLong();
  // The size is compared before anything is written: an answer of 120 bytes for a room of 100
  // stops at the first condition and leaves the buffer untouched.
  if (size > response_room || !answer.SerializeToArray(response, static_cast<int>(size))) {
    KLOG_ERROR << "Connect response of " << size << " bytes does not fit " << response_room;
    return 0;
  }
  *context_id = accepted_context;
  return static_cast<int32_t>(size);
}

}  // namespace kelvane::rdma_bridge

namespace {

using namespace kelvane;
using namespace kelvane::rdma_bridge;

// The server when there is one; otherwise an IllegalStateException and null.
rdma::QueuePairServer* RunningServer(JNIEnv* env) {
  // Only the pointer counts, not server_state, so a server that is shutting down still passes
  // here; the shutdown exports check the state themselves.
  rdma::QueuePairServer* server = State().queue_pair_server.get();
  if (server == nullptr) ThrowIllegalStateException(env, "queue_pair_server != nullptr");
  return server;
}

// With 2 contexts, 0 and 1 pass while -1 and 2 do not. This dereferences verbs_contexts, and its
// callers ask RunningServer first.
bool IsContextId(jint context_id) {
  return context_id >= 0 && context_id < State().verbs_contexts->count();
}

// A Java buffer's [position, limit).
bool BufferBounds(JNIEnv* env, jobject buffer, jlong* position, jlong* limit) {
  // A failed lookup or call leaves its Java exception pending, so false means that Java already
  // has the reason and the caller must not throw another.
  jclass buffer_class = env->FindClass("java/nio/Buffer");
  if (buffer_class == nullptr) return false;
  jmethodID position_method = env->GetMethodID(buffer_class, "position", "()I");
  jmethodID limit_method = env->GetMethodID(buffer_class, "limit", "()I");
  // The method ids outlive this local reference: they stay valid as long as the class is loaded,
  // and java.nio.Buffer is a core class that is not unloaded.
  env->DeleteLocalRef(buffer_class);
  if (position_method == nullptr || limit_method == nullptr) return false;
  *position = env->CallIntMethod(buffer, position_method);
  // `limit` must not be called with an exception pending from `position`.
  if (env->ExceptionCheck()) return false;
  *limit = env->CallIntMethod(buffer, limit_method);
  return !env->ExceptionCheck();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBridge_getNextServerMessageBatch(
    JNIEnv* env, jclass, jobjectArray batch, jint worker_id) {
  return RunJniExport("RdmaBridge.getNextServerMessageBatch", 0, [&]() -> jint {
    BridgeState& state = State();
    if (RunningServer(env) == nullptr) return 0;
    // Worker id and batch are both checked before the wait, so a wrong argument throws at once
    // instead of after work has arrived. With 4 workers the valid ids are 0 to 3.
    if (worker_id < 0 || worker_id >= state.server_workers.count) {
      ThrowIllegalArgumentException(env, "worker id " + std::to_string(worker_id) +
                                             " outside [0, " +
                                             std::to_string(state.server_workers.count) + ")");
      return 0;
    }
    if (!CheckBatch(env, batch, state.ids.message_array_class)) return 0;
    WaitForWork(state.server_completion_handler.get(), &state.server_workers, worker_id,
                "Failed to read from Server Event File Descriptor: ");
    return GetNextMessageBatchCommon(env, batch);
  });
}

// Fills the batch's existing elements with send results and returns how many it filled. What does
// not fit stays in the calling thread's list for its next call.
JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBridge_getNextServerSendCompletionBatch(
    JNIEnv* env, jclass, jobjectArray batch) {
  return RunJniExport("RdmaBridge.getNextServerSendCompletionBatch", 0, [&]() -> jint {
    BridgeState& state = State();
    if (RunningServer(env) == nullptr) return 0;
    if (!CheckBatch(env, batch, state.ids.send_completion_array_class)) return 0;
    // The list belongs to this thread and needs no lock. Failures from the shared queue are
    // appended behind the thread's own successes, so whichever thread calls first takes over all
    // failures queued at that moment.
    std::vector<SendCompletion>& pending = ThisThread().pending_send_completions;
    SendCompletion completion;
    while (state.server_send_completions.TryPop(&completion)) pending.push_back(completion);
    int32_t i = 0;
    for (; i < static_cast<int32_t>(pending.size()) && i < kJniRdmaCompletionBatchSize; ++i) {
      jobject element = env->GetObjectArrayElement(batch, i);
      KCHECK_AS(!env->ExceptionOccurred(), "!env->ExceptionOccurred()")
          << "Exception during GetObjectArrayElement " << i;
      // The break leaves entry `i` and its global reference in the list; only the entries before
      // it are erased below.
      if (element == nullptr) {
        ThrowIllegalArgumentException(env, "batch element " + std::to_string(i) + " is null");
        break;
      }
      const SendCompletion& result = pending[static_cast<size_t>(i)];
      env->SetObjectField(element, state.ids.response_object, result.response);
      env->SetBooleanField(element, state.ids.success, result.success ? JNI_TRUE : JNI_FALSE);
      // The order matters: the element refers to the response object by now, so the object stays
      // reachable once the global reference is gone.
      env->DeleteGlobalRef(result.response);
      // Without this, each turn would leave one more local reference alive until the native call
      // returns.
      env->DeleteLocalRef(element);
    }
    if (i == static_cast<int32_t>(pending.size())) {
      pending.clear();
    } else {
      // A null element also ends the loop early, with its exception pending and `i` below the
      // batch size, so the check on a full batch applies only without an exception.
      if (!env->ExceptionCheck()) {
        KCHECK_AS(i == kJniRdmaCompletionBatchSize,
                  "send_completion_index == kJniRdmaCompletionBatchSize");
        CountLargerThanBatch();
      }
      // If the batch size were 8 and 10 results were pending, the first 8 go and the other 2 move
      // to the front.
      pending.erase(pending.begin(), pending.begin() + i);
    }
    return i;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_sendServerResponse(
    JNIEnv* env, jclass, jint context_id, jlong qp_num, jobjectArray buffers, jintArray positions,
    jintArray limits, jobject response_object, jint response_number) {
  RunJniExport("RdmaBridge.sendServerResponse", [&] {
    if (RunningServer(env) == nullptr) return;
    std::vector<BufferView> views;
    if (ConvertBuffers(env, buffers, positions, limits, /*consume=*/true, &views) !=
        Conversion::kConverted) {
      return;
    }
    // A refused frame's views are dropped with the buffers Java handed over.
    if (!CheckFrame(env, views)) return;
    // Stays null when Java passed no response object; the result of such a send is then not
    // reported to Java.
    jobject response = nullptr;
    if (response_object != nullptr) {
      // The completion comes after this call and perhaps on another thread, where a local
      // reference is not valid. It is made after the checks on buffers and frame, so their early
      // returns have no reference to free.
      response = env->NewGlobalRef(response_object);
      KCHECK_AS(response != nullptr, "object_for_callback != nullptr");
    }
    const auto number = static_cast<uint32_t>(qp_num);
    // A context id out of range is treated like a closed queue pair: it gives a failed completion
    // or a log line, not an exception.
    std::shared_ptr<rdma::QueuePair> queue_pair =
        IsContextId(context_id)
            ? State().queue_pair_repository->GetQueuePair(rdma::VerbsContextId(context_id), number)
            : nullptr;
    if (queue_pair == nullptr) {
      if (response != nullptr) {
        KLOG_INFO << "qp=" << number << ": failing response for closed queue pair";
        // The failure takes the same way back as a failed send, so Java handles both in one place,
        // and the global reference is deleted there.
        State().server_send_completions.Push(SendCompletion{response, false});
      } else {
        KLOG_INFO << "qp=" << number << ": dropping response for closed queue pair";
      }
      return;
    }
    rdma::SendMessageContext::Callback callback;
    if (response != nullptr) {
      // Each run of this callback hands on one completion, and each completion deletes the
      // reference, so it must run exactly once per send: twice would delete the reference twice,
      // and not at all would leak it.
      callback = [response](const std::vector<uint32_t>&,
                            rpc::TransportInterface::TransportError error, const std::string&,
                            int64_t) { OnResponseSent(response, error); };
    }
    queue_pair->SendMessage(std::move(views), /*call_id=*/0, response_number, std::move(callback));
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBridge_connectQueuePair(
    JNIEnv* env, jclass, jbyteArray peer_address, jobject request, jobject response,
    jintArray context_id_out) {
  return RunJniExport("RdmaBridge.connectQueuePair", 0, [&]() -> jint {
    if (RunningServer(env) == nullptr) return 0;
    // A null array gets length -1 and so falls under the same refusal as a wrong length. The check
    // also keeps the copy below within the 16 bytes of `peer_bytes`.
    const jsize peer_length = peer_address != nullptr ? env->GetArrayLength(peer_address) : -1;
    if (peer_length != 4 && peer_length != 16) {
      ThrowIllegalArgumentException(env, "a peer address has 4 or 16 bytes");
      return 0;
    }
    if (context_id_out == nullptr || env->GetArrayLength(context_id_out) != 1) {
      ThrowIllegalArgumentException(env, "the context id goes into an array of one element");
      return 0;
    }
    uint8_t peer_bytes[16];
    env->GetByteArrayRegion(peer_address, 0, peer_length, reinterpret_cast<jbyte*>(peer_bytes));
    jlong request_position = 0;
    jlong request_limit = 0;
    jlong response_position = 0;
    jlong response_limit = 0;
    if (request == nullptr || response == nullptr ||
        !BufferBounds(env, request, &request_position, &request_limit) ||
        !BufferBounds(env, response, &response_position, &response_limit)) {
      // Two cases end here: a null buffer, which has raised nothing yet, and a failed
      // BufferBounds, whose pending exception is kept.
      if (!env->ExceptionCheck()) ThrowIllegalArgumentException(env, "null request or response");
      return 0;
    }
    std::optional<JavaByteRange> request_bytes =
        DirectBufferRange(env, request, request_position, request_limit);
    if (!request_bytes.has_value()) return 0;
    std::optional<JavaByteRange> response_room =
        DirectBufferRange(env, response, response_position, response_limit);
    if (!response_room.has_value()) return 0;
    int32_t context_id = 0;
    const int32_t size = ConnectQueuePair(
        rpc::IpAddress(peer_bytes, static_cast<size_t>(peer_length)), request_bytes->data,
        request_bytes->length, const_cast<uint8_t*>(response_room->data), response_room->length,
        &context_id);
    // After a refusal Java's array keeps its old value, so the context id means something only
    // when the returned size is above 0.
    if (size > 0) env->SetIntArrayRegion(context_id_out, 0, 1, &context_id);
    return size;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_setTargetBlocked(
    JNIEnv* env, jclass, jstring target, jint priority, jboolean is_fifo, jboolean blocked) {
  RunJniExport("RdmaBridge.setTargetBlocked", [&] {
    rdma::QueuePairServer* server = RunningServer(env);
    if (server == nullptr) return;
    std::optional<std::string> name = JStringToString(env, target);
    if (!name.has_value()) {
      ThrowIllegalArgumentException(env, "target is null");
      return;
    }
    // These are the three fields ConnectQueuePair takes from the client's request; all of them
    // must match for a block to reach the same limiters.
    rdma::AdmissionKey key;
    key.target = std::move(*name);
    key.priority = priority;
    key.is_fifo = is_fifo == JNI_TRUE;
    rdma::AdmissionKeyRequestLimiters* limiters = server->GetOrCreateRequestLimiters(key);
    // An unblock needs a block before it: with a block count of 0 it throws and leaves the
    // limiters' blocking unchanged.
    if (blocked != JNI_TRUE && limiters->block_count() <= 0) {
      ThrowIllegalStateException(env, "unblocking " + key.ToString() + ", which is not blocked");
      return;
    }
    limiters->SetTargetBlocked(blocked == JNI_TRUE);
  });
}

JNIEXPORT jstring JNICALL Java_com_kelvane_rdma_RdmaBridge_getQueuePairStatus(JNIEnv* env, jclass,
                                                                              jint context_id,
                                                                              jint qp_num) {
  return RunJniExport("RdmaBridge.getQueuePairStatus", static_cast<jstring>(nullptr),
                      [&]() -> jstring {
                        rdma::QueuePairServer* server = RunningServer(env);
                        if (server == nullptr) return nullptr;
                        // Java's int carries the unsigned queue pair number bit for bit: -1 stands
                        // for 4294967295.
                        return NewJavaString(
                            env, server->GetQueuePairStatus(rdma::VerbsContextId(context_id),
                                                            static_cast<uint32_t>(qp_num)));
                      });
}

JNIEXPORT jboolean JNICALL Java_com_kelvane_rdma_RdmaBridge_removeQueuePairIfDead(
    JNIEnv* env, jclass, jint context_id, jint qp_num) {
  return RunJniExport("RdmaBridge.removeQueuePairIfDead", JNI_FALSE, [&]() -> jboolean {
    // An unknown context id gives a plain false, the same answer as for a queue pair that was not
    // removed; only the lack of a server throws.
    if (RunningServer(env) == nullptr || !IsContextId(context_id)) return JNI_FALSE;
    return State().queue_pair_repository->RemoveQueuePairIfDead(
               rdma::VerbsContextId(context_id), static_cast<uint32_t>(qp_num))
               ? JNI_TRUE
               : JNI_FALSE;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_initiateServerShutdown(JNIEnv* env,
                                                                               jclass) {
  RunJniExport("RdmaBridge.initiateServerShutdown", [&] {
    rdma::QueuePairServer* server = RunningServer(env);
    if (server == nullptr) return;
    // The state moves from kRunning to kShuttingDown to kShutDown. Any state but the first throws,
    // so a second call does not reach InitiateShutdown.
    if (State().server_state != ServerState::kRunning) {
      ThrowIllegalStateException(env, "the server's shutdown was initiated already");
      return;
    }
    server->InitiateShutdown();
    State().server_state = ServerState::kShuttingDown;
  });
}

JNIEXPORT jboolean JNICALL Java_com_kelvane_rdma_RdmaBridge_checkServerShutdownComplete(
    JNIEnv* env, jclass) {
  return RunJniExport("RdmaBridge.checkServerShutdownComplete", JNI_FALSE, [&]() -> jboolean {
    rdma::QueuePairServer* server = RunningServer(env);
    if (server == nullptr) return JNI_FALSE;
    // Meant for polling after initiateServerShutdown: false means ask again. The call that returns
    // true moves the state on, so a further call throws.
    if (State().server_state != ServerState::kShuttingDown) {
      ThrowIllegalStateException(env, "the server is not shutting down");
      return JNI_FALSE;
    }
    if (!server->CheckShutdownComplete()) return JNI_FALSE;
    State().server_state = ServerState::kShutDown;
    return JNI_TRUE;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_sendKeepAlive(JNIEnv* env, jclass,
                                                                      jint context_id,
                                                                      jint qp_num) {
  RunJniExport("RdmaBridge.sendKeepAlive", [&] {
    if (RunningServer(env) == nullptr || !IsContextId(context_id)) return;
    std::shared_ptr<rdma::QueuePair> queue_pair = State().queue_pair_repository->GetQueuePair(
        rdma::VerbsContextId(context_id), static_cast<uint32_t>(qp_num));
    // A queue pair that is already gone is skipped silently. The shared pointer keeps a found one
    // alive during the call, even if it is removed from the repository meanwhile.
    if (queue_pair != nullptr) queue_pair->SendKeepAlive();
  });
}

}  // extern "C"
