// The natives of com.kelvane.rdma.RdmaTestBridge: Java tests drive the RDMA bridge on the
// in-process test verbs. initialize replaces the post operations of every device context with
// hooks that count the posts, remember the last work-request id per context and post nothing
// (or fail on request); completions and received requests are injected as the device would
// deliver them.
//
// The hooks would silently stop real RDMA, so everything here acts only on the test verbs:
// initialize refuses a pool on any other provider, the other exports refuse before it. Java's
// arguments are checked before anything is written: a work-request id must be one the hooks saw
// posted on that context (the completion loop follows it as a pointer), a queue pair must be one
// of that context, a request must fit its receive buffer.
//
// Thread safety: the hooks run on every posting thread (Java workers, "background_post_receive")
// and the exports on the test's threads; counters, flags and last ids are atomics, the sets of
// posted ids sit under `posted_mutex`. initialize and the resets run while no test posts.
#include <jni.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "jni_frame.h"
#include "net/buffer.h"
#include "net/buffer_view.h"
#include "rdma/message_format.h"
#include "rdma/request_limiter.h"
#include "rdma/test_verbs.h"
#include "rdma/verbs_context.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"
#include "rdma_bridge.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace {

using namespace kelvane;

// The RDMA header of a direct request as the test sends it: version 1 without flags, no parts,
// packet id 12345, response number -1 (a request), no RDMA data.
constexpr uint8_t kTestRequestHeader[] = {0x10, 0x00, 0x00, 0x39, 0x30, 0x00, 0x00,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(sizeof(kTestRequestHeader) == 19);
constexpr int64_t kLongestTestRequest =
    rdma::kVerbsPacketSize - static_cast<int64_t>(sizeof(kTestRequestHeader));

// More than the test verbs ever make (contexts 0 to TEST_CONTEXT_ID).
constexpr size_t kMaxContexts = 64;

// One direction of posting: sends, or receives (queue pair and shared receive queue alike).
struct PostRecord {
  std::atomic<int32_t> count{0};
  std::atomic<bool> fail{false};
  std::array<std::atomic<uint64_t>, kMaxContexts> last_wr_id{};
  Mutex posted_mutex;
  // Per context, the ids the device holds: posted successfully since initialize and not
  // completed since. The resets leave them: they count posts, the device keeps its work.
  std::array<std::unordered_set<uint64_t>, kMaxContexts> posted;  // guarded by posted_mutex

  // The test's records of this direction: flag, count and last ids.
  void Reset() {
    fail.store(false);
    count.store(0);
    for (std::atomic<uint64_t>& id : last_wr_id) id.store(0);
  }
  void ForgetPosted() {
    MutexLock lock(&posted_mutex);
    for (std::unordered_set<uint64_t>& ids : posted) ids.clear();
  }
  bool IsPosted(int32_t context_id, uint64_t wr_id) {
    MutexLock lock(&posted_mutex);
    return posted[static_cast<size_t>(context_id)].contains(wr_id);
  }
  // A work request completes once; a repost of its slot enters it again.
  void Complete(int32_t context_id, uint64_t wr_id) {
    MutexLock lock(&posted_mutex);
    posted[static_cast<size_t>(context_id)].erase(wr_id);
  }
};

struct TestBridgeState {
  // The contexts initialize hooked; null before. Exports refuse when the pool changed since.
  std::atomic<rdma::VerbsContexts*> contexts{nullptr};
  std::atomic<int32_t> context_count{0};
  PostRecord sends;
  PostRecord receives;
};

TestBridgeState& Test() {
  static TestBridgeState* const state = new TestBridgeState();
  return *state;
}

// The id of the context whose device context is `context`, or -1 (logged).
int32_t GetVerbsContextId(const ibv_context* context) {
  rdma::VerbsContexts* contexts = Test().contexts.load();
  if (context != nullptr && contexts != nullptr) {
    for (int32_t id = 0; id < contexts->count(); ++id) {
      if (contexts->GetContext(rdma::VerbsContextId(id))->context() == context) return id;
    }
  }
  KLOG_ERROR << "context ID not found";
  return -1;
}

template <typename WorkRequest>
int RecordPost(PostRecord* record, const ibv_context* context, WorkRequest* work_request,
               WorkRequest** bad_work_request) {
  record->count.fetch_add(1);
  const int32_t id = GetVerbsContextId(context);
  if (id < 0 || static_cast<size_t>(id) >= kMaxContexts || work_request == nullptr) {
    *bad_work_request = work_request;
    return EINVAL;
  }
  record->last_wr_id[static_cast<size_t>(id)].store(work_request->wr_id);
  if (record->fail.load()) {
    *bad_work_request = work_request;
    return EFAULT;  // 14
  }
  MutexLock lock(&record->posted_mutex);
  record->posted[static_cast<size_t>(id)].insert(work_request->wr_id);
  return 0;
}

int PostSendHook(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  return RecordPost(&Test().sends, qp->context, wr, bad_wr);
}

int PostReceiveHook(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  return RecordPost(&Test().receives, qp->context, wr, bad_wr);
}

int PostSharedReceiveHook(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  return RecordPost(&Test().receives, srq->context, wr, bad_wr);
}

// The hooked contexts while they are still the active pool's; otherwise an
// IllegalStateException and null.
rdma::VerbsContexts* HookedContexts(JNIEnv* env) {
  rdma::VerbsContexts* contexts = Test().contexts.load();
  if (contexts == nullptr) {
    ThrowIllegalStateException(env, "RdmaTestBridge.initialize has not run");
    return nullptr;
  }
  if (contexts != rdma::VerbsContexts::Get()) {
    ThrowIllegalStateException(env, "The buffer pool changed since RdmaTestBridge.initialize");
    return nullptr;
  }
  return contexts;
}

bool CheckContextId(JNIEnv* env, jint context_id) {
  if (context_id < 0 || context_id >= Test().context_count.load()) {
    ThrowIllegalArgumentException(env, "no verbs context " + std::to_string(context_id));
    return false;
  }
  return true;
}

// The device context of `context_id` when `qp_num` is one of its queue pairs; otherwise an
// IllegalArgumentException and null.
ibv_context* QueuePairContext(JNIEnv* env, rdma::VerbsContexts* contexts, jint context_id,
                              jint qp_num) {
  if (!CheckContextId(env, context_id)) return nullptr;
  ibv_context* context = contexts->GetContext(rdma::VerbsContextId(context_id))->context();
  if (!rdma::FakeQueuePairBelongsTo(context, static_cast<uint32_t>(qp_num))) {
    ThrowIllegalArgumentException(env, "no queue pair " + std::to_string(qp_num) +
                                           " on verbs context " + std::to_string(context_id));
    return nullptr;
  }
  return context;
}

jlong LastWrId(JNIEnv* env, PostRecord* record, jint context_id) {
  if (HookedContexts(env) == nullptr || !CheckContextId(env, context_id)) return 0;
  return static_cast<jlong>(record->last_wr_id[static_cast<size_t>(context_id)].load());
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_initialize(JNIEnv* env, jclass) {
  RunJniExport("RdmaTestBridge.initialize", [&] {
    rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
    if (contexts == nullptr) {
      ThrowIllegalStateException(env, "verbs_contexts != nullptr");
      return;
    }
    // Hooks on a real provider would stop its RDMA without a word.
    if (!contexts->test_mode()) {
      ThrowIllegalStateException(
          env, "RdmaTestBridge needs a buffer pool on the test verbs; this pool's devices are real");
      return;
    }
    if (static_cast<size_t>(contexts->count()) > kMaxContexts) {
      ThrowIllegalStateException(env, "too many verbs contexts for the test bridge");
      return;
    }
    if (!rdma_bridge::InitializeJniIds(env, contexts)) return;
    TestBridgeState& test = Test();
    test.sends.Reset();
    test.sends.ForgetPosted();
    test.receives.Reset();
    test.receives.ForgetPosted();
    test.context_count.store(contexts->count());
    test.contexts.store(contexts);
    for (int32_t id = 0; id < contexts->count(); ++id) {
      ibv_context* context = contexts->GetContext(rdma::VerbsContextId(id))->context();
      context->ops.post_srq_recv = &PostSharedReceiveHook;
      context->ops.post_send = &PostSendHook;
      context->ops.post_recv = &PostReceiveHook;
    }
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaTestBridge_getTimesPostSendWasCalled(JNIEnv* env,
                                                                                     jclass) {
  return RunJniExport("RdmaTestBridge.getTimesPostSendWasCalled", 0, [&]() -> jint {
    if (HookedContexts(env) == nullptr) return 0;
    return Test().sends.count.load();
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_resetPostSend(JNIEnv* env, jclass) {
  RunJniExport("RdmaTestBridge.resetPostSend", [&] {
    if (HookedContexts(env) == nullptr) return;
    Test().sends.Reset();
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_failNextPostSend(JNIEnv* env, jclass,
                                                                            jboolean fail) {
  RunJniExport("RdmaTestBridge.failNextPostSend", [&] {
    if (HookedContexts(env) == nullptr) return;
    Test().sends.fail.store(fail == JNI_TRUE);
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaTestBridge_getTimesPostReceiveWasCalled(
    JNIEnv* env, jclass) {
  return RunJniExport("RdmaTestBridge.getTimesPostReceiveWasCalled", 0, [&]() -> jint {
    if (HookedContexts(env) == nullptr) return 0;
    // Receive slots are re-posted in the background; count them once they all went.
    rdma::GetBackgroundPostReceiveExecutor().WaitUntilIdle();
    return Test().receives.count.load();
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaTestBridge_resetPostReceive(JNIEnv* env,
                                                                            jclass) {
  return RunJniExport("RdmaTestBridge.resetPostReceive", 0, [&]() -> jint {
    if (HookedContexts(env) == nullptr) return 0;
    PostRecord& receives = Test().receives;
    receives.fail.store(false);
    for (std::atomic<uint64_t>& id : receives.last_wr_id) id.store(0);
    return receives.count.exchange(0);
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_failNextPostReceive(JNIEnv* env,
                                                                               jclass,
                                                                               jboolean fail) {
  RunJniExport("RdmaTestBridge.failNextPostReceive", [&] {
    if (HookedContexts(env) == nullptr) return;
    Test().receives.fail.store(fail == JNI_TRUE);
  });
}

JNIEXPORT jlong JNICALL Java_com_kelvane_rdma_RdmaTestBridge_getLastPostSendWrId(JNIEnv* env,
                                                                                jclass,
                                                                                jint context_id) {
  return RunJniExport("RdmaTestBridge.getLastPostSendWrId", jlong{0},
                      [&]() -> jlong { return LastWrId(env, &Test().sends, context_id); });
}

JNIEXPORT jlong JNICALL Java_com_kelvane_rdma_RdmaTestBridge_getLastPostReceiveWrId(
    JNIEnv* env, jclass, jint context_id) {
  return RunJniExport("RdmaTestBridge.getLastPostReceiveWrId", jlong{0},
                      [&]() -> jlong { return LastWrId(env, &Test().receives, context_id); });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_addCompletionEvent(
    JNIEnv* env, jclass, jint context_id, jint qp_num, jlong wr_id, jint status, jint opcode,
    jint byte_len, jboolean with_imm, jint imm_data) {
  RunJniExport("RdmaTestBridge.addCompletionEvent", [&] {
    rdma::VerbsContexts* contexts = HookedContexts(env);
    if (contexts == nullptr) return;
    ibv_context* context = QueuePairContext(env, contexts, context_id, qp_num);
    if (context == nullptr) return;
    const auto id = static_cast<uint64_t>(wr_id);
    // The completion loop follows the id as a pointer: only ids the device holds.
    PostRecord* record = Test().sends.IsPosted(context_id, id) ? &Test().sends : &Test().receives;
    if (!record->IsPosted(context_id, id)) {
      ThrowIllegalArgumentException(env, "work request " + std::to_string(id) +
                                             " was not posted on verbs context " +
                                             std::to_string(context_id));
      return;
    }
    record->Complete(context_id, id);
    rdma::AddCompletionEvent(context, static_cast<uint32_t>(qp_num), /*skip_qp_check=*/false, id,
                             status, opcode, static_cast<uint32_t>(byte_len), with_imm == JNI_TRUE,
                             static_cast<uint32_t>(imm_data));
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaTestBridge_receiveRequest(JNIEnv* env, jclass,
                                                                          jint context_id,
                                                                          jint qp_num, jlong wr_id,
                                                                          jbyteArray request) {
  RunJniExport("RdmaTestBridge.receiveRequest", [&] {
    rdma::VerbsContexts* contexts = HookedContexts(env);
    if (contexts == nullptr) return;
    ibv_context* context = QueuePairContext(env, contexts, context_id, qp_num);
    if (context == nullptr) return;
    const jsize request_size = request != nullptr ? env->GetArrayLength(request) : 0;
    if (request_size <= 0 || request_size > kLongestTestRequest) {
      ThrowIllegalArgumentException(env, "a test request has 1 to " +
                                             std::to_string(kLongestTestRequest) + " bytes, not " +
                                             std::to_string(request_size));
      return;
    }
    const rdma::WorkRequestId id(static_cast<uint64_t>(wr_id));
    if (id.GetType() != rdma::WorkRequestId::Type::SERVER_RECEIVE ||
        !Test().receives.IsPosted(context_id, id.value())) {
      ThrowIllegalArgumentException(env, "work request " + std::to_string(id.value()) +
                                             " is no server receive posted on verbs context " +
                                             std::to_string(context_id));
      return;
    }
    BufferView* receive_buffer = id.GetServerReceiveBuffer();
    if (receive_buffer->size() != rdma::kVerbsPacketSize) {
      ThrowIllegalArgumentException(env, "receive buffer of " +
                                             std::to_string(receive_buffer->size()) + " bytes");
      return;
    }
    Test().receives.Complete(context_id, id.value());
    uint8_t* bytes = receive_buffer->data();
    std::memcpy(bytes, kTestRequestHeader, sizeof(kTestRequestHeader));
    env->GetByteArrayRegion(request, 0, request_size,
                            reinterpret_cast<jbyte*>(bytes + sizeof(kTestRequestHeader)));
    KLOG_INFO << "context=" << context_id << ": Adding received test message";
    rdma::AddCompletionEvent(context, static_cast<uint32_t>(qp_num), /*skip_qp_check=*/false,
                             id.value(), /*status=*/IBV_WC_SUCCESS, /*opcode=*/IBV_WC_RECV,
                             static_cast<uint32_t>(request_size + sizeof(kTestRequestHeader)),
                             /*with_imm=*/false, /*imm_data=*/0);
  });
}

}  // extern "C"
