// The RDMA bridge's shared state and steps, and its set-up exports: initialize,
// createAndStartServer, createAndStartClient, stopClient, deleteClient, deleteServer,
// getNumberOfVerbsContexts and getContextInfo (see rdma_bridge.h).
#include "rdma_bridge.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/cpu_set.h"
#include "base/string_util.h"
#include "bridge_buffer_pool.h"
#include "jni_frame.h"
#include "metrics/counter_metric.h"
#include "net/buffer.h"
#include "net/multi_client.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_context.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel_factory.h"
#include "util/logging.h"

namespace kelvane::rdma_bridge {

namespace {

// Made on first call and not destroyed, so a thread still counting while the process exits finds a
// live metric.
CounterMetric& LargerThanBatchMetric() {
  static auto* const metric = new CounterMetric(
      "/rpc_client/rdma/completion_larger_than_jni_batch",
      "Number of times a completion handler got more completed messages than what can fit "
      "into the fixed size JNI bridge batch");
  return *metric;
}

// Makes the metric when the library is loaded, so it exists before the first oversized batch.
// CountLargerThanBatch still reaches it through the function, which works whichever of the two
// comes first.
[[maybe_unused]] CounterMetric& kLargerThanBatchAtLoad = LargerThanBatchMetric();

// Ten stripes per usable CPU, for example 80 on 8 CPUs. A CPU count of zero or below is taken as
// one, so the result is at least 10.
int64_t Stripes() { return 10 * static_cast<int64_t>(std::max(GetNumberOfUsableCpus(), 1)); }

// A part of a message as Java sees it: a direct buffer over the whole registered buffer and
// the part's range in it; Java owns one reference of the buffer from here on.
void SetPart(JNIEnv* env, jobject element, const BufferView& part, jfieldID buffer_field,
             jfieldID position_field, jfieldID limit_field) {
  // Java reuses its elements from batch to batch, so an absent part is written out as null and an
  // empty range; otherwise the previous message's buffer would still show. No reference is taken
  // here.
  if (part.empty()) {
    env->SetObjectField(element, buffer_field, nullptr);
    env->SetIntField(element, position_field, 0);
    env->SetIntField(element, limit_field, 0);
    return;
  }
  Buffer* buffer = part.buffer();
  // The part's offset from the start of the buffer. A part of 40 bytes that begins 128 bytes in
  // gets position 128 and limit 168.
  const auto position = static_cast<jint>(part.data() - buffer->memory());
  // The direct buffer starts at the buffer's own memory and not at the part, so the positions and
  // limits that come back through ConvertBuffers count from the same start.
  jobject direct = env->NewDirectByteBuffer(buffer->memory(), buffer->allocated_size());
  // Java's reference, taken while the message's view still holds the buffer.
  // GetNextMessageBatchCommon resets that view right afterwards, and without this line the memory
  // could go back while Java reads it.
  buffer->AddReference();
  env->SetObjectField(element, buffer_field, direct);
  env->SetIntField(element, position_field, position);
  env->SetIntField(element, limit_field, position + static_cast<jint>(part.size()));
  // One native call can set up to three parts for each message of a batch, so local references are
  // dropped at once instead of piling up until the call returns.
  env->DeleteLocalRef(direct);
}

}  // namespace

void CountLargerThanBatch() { LargerThanBatchMetric().Increment(); }

BridgeState::BridgeState() : server_send_completions(Stripes()) {}

// One state for the process, shared by the server and client sides and not destroyed, because Java
// threads may still be inside an export while the process exits.
BridgeState& State() {
  static BridgeState* const state = new BridgeState();
  return *state;
}

// What a polling thread carries from one call to the next: the messages it took but has not handed
// to Java, and the workers it has to wake. Messages left over from a full batch are seen only by
// this thread, so the same thread has to come back for them.
ThreadState& ThisThread() {
  thread_local ThreadState state;
  return state;
}

std::unique_ptr<MessageQueue> NewMessageQueue() { return std::make_unique<MessageQueue>(Stripes()); }

// One queue per worker, at the index that is its worker id; CreateWorkerDescriptors fills its
// vectors by the same index, and WaitForWork relies on the two agreeing.
std::unique_ptr<std::vector<std::unique_ptr<MessageQueue>>> NewWorkerQueues(int32_t count) {
  auto queues = std::make_unique<std::vector<std::unique_ptr<MessageQueue>>>();
  for (int32_t i = 0; i < count; ++i) queues->push_back(NewMessageQueue());
  return queues;
}

// Gives each worker an event descriptor and an epoll set that holds it together with the handler's
// completion channels. One wait therefore ends either for a completion or because another worker
// left a message. The server initializes its handler before it calls this.
void CreateWorkerDescriptors(rdma::CompletionHandler* handler, int32_t count, Workers* workers) {
  workers->event_fds.resize(static_cast<size_t>(count));
  workers->epoll_fds.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // Non-blocking, because WaitForWork reads it after every wait, also when a completion channel
    // ended the wait and the counter is still zero. A blocking read would hang the worker there.
    const int event_fd = eventfd(0, EFD_NONBLOCK);
    KCHECK_AS(event_fd >= 0, "event_fd >= 0")
        << "Failed to create Event File Descriptor: " << ErrnoToString(errno);
    const int epoll_fd = epoll_create1(0);
    KCHECK_AS(epoll_fd >= 0, "epoll_fd >= 0")
        << "Failed to create EPoll File Descriptor: " << ErrnoToString(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, event_fd, &event);
    KCHECK_AS(result == 0, "result == 0")
        << "Failed add Event File Descriptor to EPoll set: " << ErrnoToString(errno);
    handler->AddCompletionChannelsToEPoll(epoll_fd);
    workers->event_fds[static_cast<size_t>(i)] = event_fd;
    workers->epoll_fds[static_cast<size_t>(i)] = epoll_fd;
  }
}

// To be called only when no thread is in WaitForWork any more: that thread would use the freed
// queues, and a closed descriptor's number may soon belong to something else. Messages still
// queued are dropped with the queues.
void DestroyWorkers(Workers* workers) {
  workers->count = 0;
  workers->queues.reset();
  for (const int fd : workers->event_fds) close(fd);
  for (const int fd : workers->epoll_fds) close(fd);
  workers->event_fds.clear();
  workers->epoll_fds.clear();
}

// One round of a worker: wait and handle completions, clear its own wake-up, move its queue into
// the thread's pending messages, then wake the workers noted on this thread.
// GetNextMessageBatchCommon hands the pending messages to Java afterwards, so both have to run on
// the same thread.
void WaitForWork(rdma::CompletionHandler* handler, Workers* workers, int32_t worker_id,
                 const char* read_failure) {
  const auto w = static_cast<size_t>(worker_id);
  // OnServerMessage and the send callbacks run on this thread meanwhile.
  handler->HandleCompletionsOnce(workers->epoll_fds[w]);
  // A successful read answers 8 bytes and sets the counter back to zero, so three wake-ups since
  // the last round cost one read. Nothing to read is the normal case after a completion, hence the
  // accepted errno values.
  uint64_t count = 0;
  const ssize_t read_result = read(workers->event_fds[w], &count, sizeof(count));
  KCHECK_AS(read_result == sizeof(int64_t) || errno == EAGAIN || errno == EWOULDBLOCK ||
                errno == EINTR,
            "read_result == sizeof(int64_t) || errno == EAGAIN || errno == EWOULDBLOCK || "
            "errno == EINTR")
      << read_failure << ErrnoToString(errno);
  // The queue is emptied after the counter was cleared. A message queued in between is taken now
  // and its wake-up merely causes an empty round; in the opposite order the read could swallow the
  // wake-up of a message that is still queued.
  ThreadState& thread = ThisThread();
  ReceivedMessage message;
  while ((*workers->queues)[w]->TryPop(&message)) {
    thread.pending_messages.push_back(std::move(message));
  }
  // This worker is skipped because its own queue was emptied just above. A worker listed twice is
  // written to twice, which only raises its counter to 2 and is cleared by one read.
  for (const int32_t other : thread.workers_to_wake) {
    if (other == worker_id) continue;
    const uint64_t one = 1;
    const ssize_t write_result =
        write(workers->event_fds[static_cast<size_t>(other)], &one, sizeof(one));
    KCHECK_AS(write_result == sizeof(int64_t), "write_result == sizeof(int64_t)");
  }
  // The list belongs to the thread and outlives this call; left filled, it would wake the same
  // workers again in every later round.
  thread.workers_to_wake.clear();
}

// Has to pass before GetNextMessageBatchCommon, which writes to the elements without checking the
// array's class or length. Null is tested separately because JNI's IsInstanceOf answers true for
// it. Longer arrays are accepted. On false a Java exception is pending, so the caller must return.
bool CheckBatch(JNIEnv* env, jobjectArray batch, jclass array_class) {
  // One class check covers every element: the array's stores admit nothing else.
  if (batch == nullptr || !env->IsInstanceOf(batch, array_class) ||
      env->GetArrayLength(batch) < kJniRdmaCompletionBatchSize) {
    ThrowIllegalArgumentException(env, "a batch needs at least " +
                                           std::to_string(kJniRdmaCompletionBatchSize) +
                                           " elements of its class");
    return false;
  }
  return true;
}

// Moves the thread's pending messages, oldest first, into the elements from index 0 and answers
// how many were filled, 0 when nothing is pending. What does not fit stays pending for the next
// call.
int32_t GetNextMessageBatchCommon(JNIEnv* env, jobjectArray batch) {
  const JavaIds& ids = State().ids;
  std::vector<ReceivedMessage>& pending = ThisThread().pending_messages;
  int32_t i = 0;
  for (; i < static_cast<int32_t>(pending.size()) && i < kJniRdmaCompletionBatchSize; ++i) {
    ReceivedMessage& message = pending[static_cast<size_t>(i)];
    jobject element = env->GetObjectArrayElement(batch, i);
    KCHECK_AS(!env->ExceptionOccurred(), "!env->ExceptionOccurred()")
        << "Exception during GetObjectArrayElement " << i;
    // Stops before this message is touched, so it remains pending together with those behind it.
    // The earlier ones are already in their elements and are removed from the pending list below.
    if (element == nullptr) {
      ThrowIllegalArgumentException(env, "batch element " + std::to_string(i) + " is null");
      break;
    }
    env->SetIntField(element, ids.context_id, message.context_id);
    env->SetLongField(element, ids.queue_pair_num, static_cast<jlong>(message.qp_num));
    env->SetLongField(element, ids.trace_start_nanos, 0);
    env->SetBooleanField(element, ids.send_failed, message.send_failed ? JNI_TRUE : JNI_FALSE);
    // A message without a header cannot be handed over; the message and data parts may be empty,
    // and SetPart then writes them as null.
    KCHECK_AS(!message.header_.empty(), "!message.header_.empty()");
    SetPart(env, element, message.header_, ids.header_buffer, ids.header_position,
            ids.header_limit);
    SetPart(env, element, message.message, ids.message_buffer, ids.message_position,
            ids.message_limit);
    SetPart(env, element, message.data, ids.data_buffer, ids.data_position, ids.data_limit);
    env->DeleteLocalRef(element);
    // The views are released only after SetPart took Java's references. Released first, they could
    // give up the last reference to a buffer that Java is about to receive.
    message.header_.Reset();
    message.message.Reset();
    message.data.Reset();
  }
  // Also the way out when nothing was pending, since both sides are then 0.
  if (i == static_cast<int32_t>(pending.size())) {
    pending.clear();
  } else {
    // More than a batch, or a null element (then the exception is pending).
    if (!env->ExceptionCheck()) {
      KCHECK_AS(i == kJniRdmaCompletionBatchSize,
                "received_message_index == kJniRdmaCompletionBatchSize");
      CountLargerThanBatch();
    }
    // Removes just the messages handed over. With three more pending than a batch holds, those
    // three move to the front; with a null element at index 0 nothing is removed.
    pending.erase(pending.begin(), pending.begin() + i);
  }
  return i;
}

// The way back from SetPart: turns Java's direct buffers and ranges into views. With `consume` the
// reference Java owned for each buffer is given up as well, but only when all of them were
// accepted. Every result other than kConverted leaves a Java exception pending and `views`
// unchanged.
Conversion ConvertBuffers(JNIEnv* env, jobjectArray buffers, jintArray positions,
                          jintArray limits, bool consume, std::vector<BufferView>* views) {
  if (buffers == nullptr || positions == nullptr || limits == nullptr) {
    ThrowIllegalArgumentException(env, "buffers, positions and limits must not be null");
    return Conversion::kBadArguments;
  }
  const jsize count = env->GetArrayLength(buffers);
  // Longer arrays are fine; the entries beyond the number of buffers are not read.
  if (env->GetArrayLength(positions) < count || env->GetArrayLength(limits) < count) {
    ThrowIllegalArgumentException(env, "fewer positions or limits than buffers");
    return Conversion::kBadArguments;
  }
  // The ranges are copied once, and the copies are both checked and used. A Java thread that
  // changes its arrays meanwhile cannot slip in a range that was not checked.
  std::vector<jint> starts(static_cast<size_t>(count));
  std::vector<jint> ends(static_cast<size_t>(count));
  env->GetIntArrayRegion(positions, 0, count, starts.data());
  env->GetIntArrayRegion(limits, 0, count, ends.data());
  // Every buffer is checked before any reference moves, so that a refusal consumes nothing.
  std::vector<Buffer*> found(static_cast<size_t>(count), nullptr);
  for (jsize k = 0; k < count; ++k) {
    jobject buffer = env->GetObjectArrayElement(buffers, k);
    if (buffer == nullptr) {
      ThrowIllegalArgumentException(env, "buffer " + std::to_string(k) + " is null");
      return Conversion::kBadArguments;
    }
    // Null for a ByteBuffer on the Java heap, which therefore ends as not RDMA-capable, just like
    // direct memory the allocator does not know.
    void* address = env->GetDirectBufferAddress(buffer);
    env->DeleteLocalRef(buffer);
    Buffer* handle = address != nullptr ? rdma::RegisteredBufferAllocator::GetBufferHandleForBuffer(
                                              address, State().verbs_contexts)
                                        : nullptr;
    if (handle == nullptr) {
      KLOG_ERROR << "Not RDMA-capable buffer in sendRequest bridge";
      jclass io_exception = env->FindClass("java/io/IOException");
      // When even the class cannot be found, FindClass has left its own exception pending, so the
      // result still comes with one.
      if (io_exception != nullptr) {
        env->ThrowNew(io_exception, "RDMA convertBuffers: not RDMA-capable buffer");
      }
      return Conversion::kNotRdmaCapable;
    }
    const jint start = starts[static_cast<size_t>(k)];
    const jint end = ends[static_cast<size_t>(k)];
    // Checked against the whole buffer, whatever part of it Java was once given. For a buffer of
    // 4096 bytes [100, 4096) passes, [100, 4097) is refused and [100, 100) is an empty view. With
    // 0 <= start <= end the length computed below can neither be negative nor overflow.
    if (start < 0 || end < start || end > handle->allocated_size()) {
      ThrowIllegalArgumentException(env, "range [" + std::to_string(start) + ", " +
                                             std::to_string(end) + ") outside buffer " +
                                             std::to_string(k) + " of " +
                                             std::to_string(handle->allocated_size()) +
                                             " bytes");
      return Conversion::kBadArguments;
    }
    found[static_cast<size_t>(k)] = handle;
  }
  views->clear();
  views->reserve(static_cast<size_t>(count));
  for (jsize k = 0; k < count; ++k) {
    Buffer* handle = found[static_cast<size_t>(k)];
    const jint start = starts[static_cast<size_t>(k)];
    // The view is made before Java's reference is released, so the buffer is not left without a
    // holder in between. A buffer listed twice is released twice and needs two references on the
    // Java side.
    views->push_back(handle->CreateView(start, ends[static_cast<size_t>(k)] - start));
    if (consume) handle->Release();
  }
  return Conversion::kConverted;
}

// Checks that the views together are exactly one frame: a record marker of the expected version
// followed by as many bytes as it announces. A marker that announces 100 bytes needs a total of
// its own size plus 100; one byte more or less is refused.
bool CheckFrame(JNIEnv* env, const std::vector<BufferView>& views) {
  int64_t total = 0;
  const BufferView* first = nullptr;
  for (const BufferView& view : views) {
    // Empty views are passed over, so `first` is the view that holds the frame's first byte, even
    // when the list begins with empty ones.
    if (view.empty()) continue;
    if (first == nullptr) first = &view;
    total += view.size();
  }
  std::string fault;
  if (first == nullptr) {
    fault = "no bytes";
  } else if (first->size() < static_cast<int64_t>(rpc::RecordMarker::get_size())) {
    fault = "the first part is shorter than a record marker";
  } else {
    // Parsed only after the length check above, because the marker is read from one contiguous
    // view and may not be split over two.
    rpc::RecordMarker marker;
    marker.Parse(first->data());
    if (marker.version() != rpc::RecordMarker::kRpcVersionLegacy) {
      fault = "record marker version " + std::to_string(marker.version());
    } else if (static_cast<uint64_t>(total) !=
               rpc::RecordMarker::get_size() + marker.content_len()) {
      fault = "the record marker " + marker.ToString() + " counts other than the " +
              std::to_string(total) + " bytes given";
    }
  }
  if (fault.empty()) return true;
  ThrowIllegalArgumentException(env, "not one RPC frame: " + fault);
  return false;
}

}  // namespace kelvane::rdma_bridge

// ---- The set-up exports ----

namespace {

using namespace kelvane;
using namespace kelvane::rdma_bridge;

// Collects everything in `found` and replaces the cached ids only when all lookups succeeded, so a
// failed repeat leaves the earlier ids usable. Each false comes with the Java exception of the
// lookup that failed.
bool LookUpIds(JNIEnv* env) {
  jclass message = env->FindClass("com/kelvane/rdma/RdmaBridge$Message");
  if (message == nullptr) return false;
  jclass completion = env->FindClass("com/kelvane/rdma/RdmaBridge$ServerSendCompletion");
  if (completion == nullptr) return false;
  JavaIds found;
  const struct {
    jfieldID* id;
    jclass owner;
    const char* name;
    const char* signature;
  } kFields[] = {
      {&found.context_id, message, "contextId", "I"},
      {&found.queue_pair_num, message, "queuePairNum", "J"},
      {&found.send_failed, message, "sendFailed", "Z"},
      {&found.trace_start_nanos, message, "traceStartNanos", "J"},
      {&found.header_buffer, message, "headerBuffer", "Ljava/nio/ByteBuffer;"},
      {&found.message_buffer, message, "messageBuffer", "Ljava/nio/ByteBuffer;"},
      {&found.data_buffer, message, "dataBuffer", "Ljava/nio/ByteBuffer;"},
      {&found.header_position, message, "headerBufferPosition", "I"},
      {&found.header_limit, message, "headerBufferLimit", "I"},
      {&found.message_position, message, "messageBufferPosition", "I"},
      {&found.message_limit, message, "messageBufferLimit", "I"},
      {&found.data_position, message, "dataBufferPosition", "I"},
      {&found.data_limit, message, "dataBufferLimit", "I"},
      {&found.response_object, completion, "responseObject", "Ljava/lang/Object;"},
      {&found.success, completion, "success", "Z"},
  };
  for (const auto& field : kFields) {
    *field.id = env->GetFieldID(field.owner, field.name, field.signature);
    if (*field.id == nullptr) return false;  // NoSuchFieldError pending
  }
  jclass message_array = env->FindClass("[Lcom/kelvane/rdma/RdmaBridge$Message;");
  if (message_array == nullptr) return false;
  jclass completion_array = env->FindClass("[Lcom/kelvane/rdma/RdmaBridge$ServerSendCompletion;");
  if (completion_array == nullptr) return false;
  // The references FindClass gives end with the native call. The global ones serve later calls and
  // also keep the classes loaded, without which the cached field ids would lose their validity.
  found.message_class = static_cast<jclass>(env->NewGlobalRef(message));
  found.send_completion_class = static_cast<jclass>(env->NewGlobalRef(completion));
  found.message_array_class = static_cast<jclass>(env->NewGlobalRef(message_array));
  found.send_completion_array_class = static_cast<jclass>(env->NewGlobalRef(completion_array));
  for (jclass local : {message, completion, message_array, completion_array}) {
    env->DeleteLocalRef(local);
  }
  // A repeated initialize gives back the global references of the one before; they would otherwise
  // keep piling up.
  JavaIds& cached = State().ids;
  for (jclass old : {cached.message_class, cached.send_completion_class,
                     cached.message_array_class, cached.send_completion_array_class}) {
    if (old != nullptr) env->DeleteGlobalRef(old);
  }
  cached = found;
  return true;
}

// Whether the factory set RDMA up: its network client then has queue-pair clients.
bool HasCompletionHandler(RpcChannelFactory* factory) {
  // The cast answers null both for a missing client and for one of another kind, and either counts
  // as no RDMA.
  auto* client = dynamic_cast<rpc::MultiClient*>(factory->client());
  return client != nullptr && client->queue_pair_client_count() > 0;
}

// The calling-order checks: an IllegalStateException with the text of the broken rule.
bool Require(JNIEnv* env, bool condition, const char* text) {
  // After a false the exception is pending, so callers return at once instead of making further
  // JNI calls.
  if (!condition) ThrowIllegalStateException(env, text);
  return condition;
}

// The names under which the two sides hold the buffer pool. Each side begins and ends its use with
// the same one, so server and client can hold the pool independently.
constexpr char kServerUser[] = "RDMA server";
constexpr char kClientUser[] = "RDMA client";

// The contexts `initialize` took, while they are still those of the active pool: a pool shut
// down and made again since then has other contexts, and the old ones are gone.
rdma::VerbsContexts* InitializedContexts(JNIEnv* env) {
  // Null here means that initialize has not succeeded yet. A later mismatch covers a replaced pool
  // as well as one that is gone without a successor.
  rdma::VerbsContexts* contexts = State().verbs_contexts;
  if (!Require(env, contexts != nullptr, "global_verbs_contexts != nullptr")) return nullptr;
  if (!Require(env, contexts == rdma::VerbsContexts::Get(),
               "the buffer pool changed since initialize: initialize again")) {
    return nullptr;
  }
  return contexts;
}

}  // namespace

bool kelvane::rdma_bridge::InitializeJniIds(JNIEnv* env, rdma::VerbsContexts* contexts) {
  if (!LookUpIds(env)) return false;
  // Set only after the lookups succeeded, so contexts that are not null also mean that the Java
  // ids are ready.
  State().verbs_contexts = contexts;
  return true;
}

extern "C" {

// False has two meanings for Java: with an exception the pool is inactive or a lookup failed,
// without one there are no verbs contexts to use.
JNIEXPORT jboolean JNICALL Java_com_kelvane_rdma_RdmaBridge_initialize(JNIEnv* env, jclass) {
  return RunJniExport("RdmaBridge.initialize", JNI_FALSE, [&]() -> jboolean {
    if (!Require(env, ScopedGlobalBufferPool::IsActive(),
                 "kelvane::ScopedGlobalBufferPool::IsActive()")) {
      return JNI_FALSE;
    }
    rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
    if (contexts == nullptr) return JNI_FALSE;
    return InitializeJniIds(env, contexts) ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_createAndStartServer(JNIEnv* env, jclass,
                                                                             jint workers) {
  RunJniExport("RdmaBridge.createAndStartServer", [&] {
    BridgeState& state = State();
    // A second server is never made.
    if (state.queue_pair_repository != nullptr) return;
    if (InitializedContexts(env) == nullptr) return;
    if (workers < 1) {
      ThrowIllegalArgumentException(env, "a server needs at least one worker");
      return;
    }
    // Marked before anything lives on the pool's devices, so the pool stays until deleteServer.
    if (!Require(env, BeginBufferPoolUse(kServerUser),
                 "kelvane::ScopedGlobalBufferPool::IsActive()")) {
      return;
    }
    // The parts are built in the order they depend on each other: the handler takes the
    // repository, the server takes both, and the queues come before anything can deliver a
    // message. deleteServer takes them down the other way round.
    state.server_workers.count = workers;
    state.server_workers.queues = NewWorkerQueues(workers);
    state.queue_pair_repository = std::make_unique<rdma::QueuePairRepository>(state.verbs_contexts);
    state.server_completion_handler = std::make_unique<rdma::CompletionHandler>(
        state.verbs_contexts, state.queue_pair_repository.get());
    // Must come before the descriptors are made, since those add the handler's completion channels
    // to the epoll sets.
    KCHECK_AS(state.server_completion_handler->Initialize(),
              "server_completion_handler->Initialize()");
    CreateWorkerDescriptors(state.server_completion_handler.get(), workers, &state.server_workers);
    state.queue_pair_server = std::make_unique<rdma::QueuePairServer>(
        state.verbs_contexts, state.server_completion_handler.get(),
        state.queue_pair_repository.get());
    // Installed once the worker queues and event descriptors exist; the state turns to running
    // only after that.
    InstallServerMessageCallback(state.queue_pair_server.get());
    state.server_state = ServerState::kRunning;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_createAndStartClient(JNIEnv* env, jclass,
                                                                             jobjectArray options,
                                                                             jint workers) {
  RunJniExport("RdmaBridge.createAndStartClient", [&] {
    BridgeState& state = State();
    if (!Require(env, state.client_channel_factory == nullptr,
                 "Multiple JNI clients at the same time are not supported")) {
      return;
    }
    if (InitializedContexts(env) == nullptr) return;
    if (workers < 1) {
      ThrowIllegalArgumentException(env, "a client needs at least one worker");
      return;
    }
    // The parser expects a whole command line, so Java's options are appended to four
    // placeholders. Two options from Java make six arguments, and a null array leaves just the
    // four.
    std::vector<std::string> arguments = {"PSEUDO_COMMAND", "PSEUSO_URL/",
                                          "--registry=PSEUDO_REGISTRY", "PSEUDO_MOUNTPOINT"};
    const jsize count = options != nullptr ? env->GetArrayLength(options) : 0;
    for (jsize i = 0; i < count; ++i) {
      auto element = static_cast<jstring>(env->GetObjectArrayElement(options, i));
      std::optional<std::string> text = JStringToString(env, element);
      if (element != nullptr) env->DeleteLocalRef(element);
      if (!text.has_value()) {
        ThrowIllegalArgumentException(env, "client option " + std::to_string(i) + " is null");
        return;
      }
      arguments.push_back(std::move(*text));
    }
    // The pointers are taken only when `arguments` is complete: a later push_back could move the
    // strings and leave them dangling. The vector also has to stay alive during the parse.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    Options parsed;
    // Parsed before the pool use begins, so bad options leave nothing to undo.
    try {
      parsed.ParseArguments(static_cast<int>(argv.size()), argv.data(), false);
    } catch (const std::exception& e) {
      ThrowIllegalArgumentException(env, std::string("client options: ") + e.what());
      return;
    }
    if (!Require(env, BeginBufferPoolUse(kClientUser),
                 "kelvane::ScopedGlobalBufferPool::IsActive()")) {
      return;
    }
    // Retry and timeout settings are set here and not read from Java's options; of the parsed
    // options only those for SSL reach the factory.
    RPCOptions settings;
    settings.retry_mode = 1;
    settings.max_attempts = -2;
    settings.retry_delay_s = 10;
    settings.request_timeout_s = 600;
    std::unique_ptr<RpcChannelFactory> factory(CreateJavaRpcChannelFactory(
        RpcConnectionTimeouts{10, 1200}, settings, parsed.CreateSSLOptions()));
    if (!HasCompletionHandler(factory.get())) {
      // Its completion handler did not start: the factory runs on sockets, which is no RDMA
      // client.
      factory->Start();
      // Everything begun so far is undone: the factory goes first, then the pool use, which would
      // otherwise keep the pool held for a client that does not exist.
      factory->Stop();
      factory.reset();
      EndBufferPoolUse(kClientUser);
      ThrowIllegalStateException(env, "The RDMA client's completion handler did not start");
      return;
    }
    // A previous client left this true. Without the reset stopClient would do nothing and
    // deleteClient would accept a client that is still running.
    state.client_stopped.store(false);
    state.client_workers.count = workers;
    state.client_workers.queues = NewWorkerQueues(workers);
    state.client_channel_factory = std::move(factory);
    CreateWorkerDescriptors(state.client_channel_factory->completion_handler(), workers,
                            &state.client_workers);
    // Started last, when the queues and descriptors the workers poll are in place.
    state.client_channel_factory->Start();
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_stopClient(JNIEnv* env, jclass) {
  RunJniExport("RdmaBridge.stopClient", [&] {
    if (!Require(env, State().client_channel_factory != nullptr,
                 "JNI client should have been started")) {
      return;
    }
    // A second stop is accepted and does nothing.
    if (State().client_stopped.load()) return;
    // Blocks until the queue pairs' closes are processed by the client workers' polls.
    State().client_channel_factory->Stop();
    // Set after Stop has returned, so deleteClient refuses while a stop is still under way.
    State().client_stopped.store(true);
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_deleteClient(JNIEnv* env, jclass) {
  RunJniExport("RdmaBridge.deleteClient", [&] {
    BridgeState& state = State();
    if (!Require(env, state.client_channel_factory != nullptr,
                 "JNI client should have been started")) {
      return;
    }
    if (!Require(env, state.client_stopped.load(),
                 "the client must be stopped before deleteClient")) {
      return;
    }
    // Destroyed before the descriptors are closed and the pool use ends. With the state's pointer
    // empty again, a new client may be created.
    std::unique_ptr<RpcChannelFactory> factory = std::move(state.client_channel_factory);
    factory.reset();
    DestroyWorkers(&state.client_workers);
    EndBufferPoolUse(kClientUser);
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBridge_deleteServer(JNIEnv* env, jclass) {
  RunJniExport("RdmaBridge.deleteServer", [&] {
    BridgeState& state = State();
    if (!Require(env, state.queue_pair_server != nullptr,
                 "shutdownServer was called, but server was not initialized")) {
      return;
    }
    if (!Require(env, state.server_state == ServerState::kShutDown,
                 "the server's shutdown has not completed")) {
      return;
    }
    // Destroys the queues while the server and repository still exist; then each object goes
    // before those it was given pointers to.
    state.server_completion_handler->DestroyQueues();
    state.queue_pair_server.reset();
    state.server_completion_handler.reset();
    state.queue_pair_repository.reset();
    state.server_state = ServerState::kAbsent;
    DestroyWorkers(&state.server_workers);
    // Comes last, because from here on this server no longer keeps the pool, and its devices, in
    // place.
    EndBufferPoolUse(kServerUser);
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBridge_getNumberOfVerbsContexts(JNIEnv* env,
                                                                                 jclass) {
  return RunJniExport("RdmaBridge.getNumberOfVerbsContexts", 0, [&]() -> jint {
    // A failed check answers 0 with the exception pending, so Java does not mistake it for a
    // count.
    rdma::VerbsContexts* contexts = InitializedContexts(env);
    return contexts != nullptr ? contexts->count() : 0;
  });
}

JNIEXPORT jstring JNICALL Java_com_kelvane_rdma_RdmaBridge_getContextInfo(JNIEnv* env, jclass,
                                                                          jint context_id) {
  // The cast gives the null a type, from which the result type of RunJniExport is deduced.
  return RunJniExport("RdmaBridge.getContextInfo", static_cast<jstring>(nullptr),
                      [&]() -> jstring {
                        rdma::VerbsContexts* contexts = InitializedContexts(env);
                        if (contexts == nullptr) return nullptr;
                        // The id comes from Java.
                        if (context_id < 0 || context_id >= contexts->count()) {
                          ThrowIllegalArgumentException(
                              env, "no verbs context " + std::to_string(context_id));
                          return nullptr;
                        }
                        return NewJavaString(
                            env, contexts->GetContext(rdma::VerbsContextId(context_id))->ToString());
                      });
}

}  // extern "C"
