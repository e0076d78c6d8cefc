// The RDMA bridge: the native side of the Java class com.kelvane.rdma.RdmaBridge, through which
// one Java service runs at most one RDMA RPC server (a `QueuePairServer` with its repository and
// completion handler) and at most one RDMA RPC client (a channel factory whose network client
// sends over queue pairs). The bridge starts no thread: every Java worker owns a slot (its
// worker id), an event descriptor and an epoll set, waits there, runs the completion
// processing on its own thread and takes home batches of messages as RdmaBridge$Message
// objects that point into registered memory.
//
// This header holds what the set-up exports (rdma_bridge.cc), the server path
// (rdma_bridge_server.cc) and the client path share: the process-wide state, the messages and
// send results waiting for Java, the per-thread state and the steps both paths run.
//
// Thread safety: the set-up and take-down exports run on one Java thread while no worker calls
// into the same side, and take no lock; the state they write is read by the workers only in
// between. One exception: the client's workers keep polling while stopClient runs, since the
// closes of the client's queue pairs end only as their completions are processed, and the
// bridge has no thread of its own to process them; they stop before deleteClient. Worker
// queues and the send-result queue are concurrent queues; the per-thread state is touched by
// its own thread only. Calling-order mistakes of Java, which the library would treat as fatal,
// leave a Java exception here and change nothing.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "net/ip_address.h"
#include "rdma/concurrent_queue.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::rdma {
class CompletionHandler;
class QueuePairRepository;
class QueuePairServer;
class VerbsContexts;
}  // namespace kelvane::rdma

namespace kelvane::rdma_bridge {

// No batch handed to Java holds more entries.
inline constexpr int32_t kJniRdmaCompletionBatchSize = 1000;

// One message waiting to be handed to Java; moved, never copied.
struct ReceivedMessage {
  int32_t context_id = 0;  // 0 on the client path
  uint32_t qp_num = 0;     // 0 on the client path
  BufferView header_;      // never empty
  BufferView message;
  BufferView data;
  bool send_failed = false;  // client path only
};

// The result of one response Java sent with a response object.
struct SendCompletion {
  jobject response = nullptr;  // a global reference
  bool success = false;
};

using MessageQueue = rdma::ConcurrentQueue<ReceivedMessage>;

// The Java ids `initialize` caches.
struct JavaIds {
  jclass message_class = nullptr;  // global references
  jclass send_completion_class = nullptr;
  jclass message_array_class = nullptr;  // RdmaBridge$Message[]
  jclass send_completion_array_class = nullptr;
  jfieldID context_id = nullptr;
  jfieldID queue_pair_num = nullptr;
  jfieldID send_failed = nullptr;
  jfieldID trace_start_nanos = nullptr;
  jfieldID header_buffer = nullptr;
  jfieldID message_buffer = nullptr;
  jfieldID data_buffer = nullptr;
  jfieldID header_position = nullptr;
  jfieldID header_limit = nullptr;
  jfieldID message_position = nullptr;
  jfieldID message_limit = nullptr;
  jfieldID data_position = nullptr;
  jfieldID data_limit = nullptr;
  jfieldID response_object = nullptr;
  jfieldID success = nullptr;
};

// The server's lifecycle, as the bridge sees it.
enum class ServerState { kAbsent, kRunning, kShuttingDown, kShutDown };

// One side's workers: their queues, event descriptors and epoll sets.
struct Workers {
  int32_t count = 0;
  std::unique_ptr<std::vector<std::unique_ptr<MessageQueue>>> queues;
  std::vector<int> event_fds;
  std::vector<int> epoll_fds;
};

// The process-wide state (never destroyed: workers may still run while the process exits).
struct BridgeState {
  rdma::VerbsContexts* verbs_contexts = nullptr;  // set by a successful initialize
  JavaIds ids;
  std::unique_ptr<rdma::QueuePairRepository> queue_pair_repository;
  std::unique_ptr<rdma::CompletionHandler> server_completion_handler;
  std::unique_ptr<rdma::QueuePairServer> queue_pair_server;
  ServerState server_state = ServerState::kAbsent;
  Workers server_workers;
  std::unique_ptr<RpcChannelFactory> client_channel_factory;
  // stopClient ran; only deleteClient may follow. Read by the client workers, which keep
  // polling while stopClient waits for the queue pairs' closes.
  std::atomic<bool> client_stopped{false};
  Workers client_workers;
  rdma::ConcurrentQueue<SendCompletion> server_send_completions;

  BridgeState();
};

BridgeState& State();

// What one thread took and has not yet handed to Java; shared by both paths of the thread.
struct ThreadState {
  std::vector<ReceivedMessage> pending_messages;
  std::vector<SendCompletion> pending_send_completions;
  std::set<int32_t> workers_to_wake;
};

ThreadState& ThisThread();

// Ten stripes per usable CPU.
std::unique_ptr<MessageQueue> NewMessageQueue();
std::unique_ptr<std::vector<std::unique_ptr<MessageQueue>>> NewWorkerQueues(int32_t count);

// Makes `count` event descriptors and epoll sets, each set holding its worker's descriptor and
// every completion channel of `handler`. Fatal when the kernel refuses.
void CreateWorkerDescriptors(rdma::CompletionHandler* handler, int32_t count, Workers* workers);
// Closes every descriptor, then every set; drops the queues with their messages.
void DestroyWorkers(Workers* workers);

// The worker wait step of `worker_id`: one cycle of completion handling on its epoll set, its
// event descriptor reset, its queue moved into this thread's pending messages, and the workers
// this thread routed messages to woken.
// `read_failure` starts the message of the fatal failure to read the event descriptor.
void WaitForWork(rdma::CompletionHandler* handler, Workers* workers, int32_t worker_id,
                 const char* read_failure);
// Writes at most kJniRdmaCompletionBatchSize pending messages of this thread into the Java
// objects of `batch` (each part's buffer gets one reference that Java then owns); the count.
// A null element stops it there with an IllegalArgumentException; the messages not handed
// out stay pending.
int32_t GetNextMessageBatchCommon(JNIEnv* env, jobjectArray batch);
// Counts one call that found more waiting than a batch holds
// ("/rpc_client/rdma/completion_larger_than_jni_batch").
void CountLargerThanBatch();
// False, and an IllegalArgumentException, unless `batch` is an array of `array_class` (so
// every element is null or of the element class) with at least kJniRdmaCompletionBatchSize
// elements. Elements are checked for null as they are used.
bool CheckBatch(JNIEnv* env, jobjectArray batch, jclass array_class);

// Views of Java's buffers: [positions[k], limits[k]) of each buffer, which must be a direct
// buffer starting at a registered pool buffer. With `consume` the reference Java owned moves
// into the view. Every buffer is checked before any reference moves: a refusal consumes
// nothing and leaves an exception pending, IOException "RDMA convertBuffers: not RDMA-capable
// buffer" (slices, heap buffers, foreign memory; kNotRdmaCapable) or IllegalArgumentException
// for arrays that do not match, a null buffer or a range outside the buffer (kBadArguments).
enum class Conversion { kConverted, kNotRdmaCapable, kBadArguments };
Conversion ConvertBuffers(JNIEnv* env, jobjectArray buffers, jintArray positions,
                          jintArray limits, bool consume, std::vector<BufferView>* views);

// True when the non-empty `views` hold exactly one RPC frame: a record marker of our version at
// the start of the first, and as many bytes behind it as the marker counts. Otherwise an
// IllegalArgumentException: the queue pairs build their packets from the marker and would
// stop the process on a frame that lies about its length.
bool CheckFrame(JNIEnv* env, const std::vector<BufferView>& views);

// Caches the Java classes and field ids and keeps `contexts` as the bridge's contexts: the
// part of initialize that the test bridge runs on its own. False with a Java error pending
// when a class or field is missing.
bool InitializeJniIds(JNIEnv* env, rdma::VerbsContexts* contexts);

// Installs the server path's routing of received requests (rdma_bridge_server.cc).
void InstallServerMessageCallback(rdma::QueuePairServer* server);

// The connect handshake of the server: parses a ConnectQueuePairRequest from `request`,
// accepts it from `peer` and serialises the ConnectQueuePairResponse into `response`. 0 (and an
// Error line) when the request does not parse or lacks a field, sub-fields included, or the
// response does not fit `response_room`; otherwise the response's size, with the queue pair's
// context id in *context_id. Only called by the server's own authenticated RPC path: whoever
// may send it may hold a queue pair.
int32_t ConnectQueuePair(const rpc::IpAddress& peer, const uint8_t* request, size_t request_size,
                         uint8_t* response, size_t response_room, int32_t* context_id);

}  // namespace kelvane::rdma_bridge
