// The natives of com.kelvane.rdma.RdmaBufferPool: registered buffers of the process's buffer
// pool handed to Java as direct byte buffers and taken back, the count of pool buffers out, and
// a pool over the in-process test verbs for tests.
//
// A buffer Java owns is one reference of a pool `Buffer`, its direct byte buffer starting at the
// buffer's memory. allocateNative hands out only buffers of the pool's size classes, whose
// memory is registered with every device: those are the buffers the RDMA bridge accepts.
// Java's mistakes (a buffer that is no pool buffer, one returned twice, a size no class holds,
// no pool) throw and change nothing.
//
// Thread safety: allocateNative, returnBufferNative and getBuffersInFlightCount run on any
// thread at once (the pool and the reference counts are thread-safe); initializeForTest and
// shutdownForTest on one thread while nothing else uses the pool.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "bridge_buffer_pool.h"
#include "jni_frame.h"
#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"

namespace {

using namespace kelvane;

std::string Hex(const void* address) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

// The active pool when its memory is registered; otherwise an IllegalStateException and null.
BufferPool* RegisteredPool(JNIEnv* env) {
  if (!ScopedGlobalBufferPool::IsActive()) {
    ThrowIllegalStateException(env, "BufferPool was not initialized");
    return nullptr;
  }
  if (rdma::VerbsContexts::Get() == nullptr) {
    // Plain memory could neither be sent over RDMA nor be told apart when it came back.
    ThrowIllegalStateException(env, "The buffer pool has no RDMA device contexts");
    return nullptr;
  }
  return ScopedGlobalBufferPool::GetBufferPool();
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kelvane_rdma_RdmaBufferPool_allocateNative(JNIEnv* env, jclass,
                                                                             jint size) {
  return RunJniExport("RdmaBufferPool.allocateNative", static_cast<jobject>(nullptr),
                      [&]() -> jobject {
    BufferPool* pool = RegisteredPool(env);
    if (pool == nullptr) return nullptr;
    if (size < 0 || pool->GetQueueNumber(size) == BufferPool::kUseDirectAllocation) {
      ThrowIllegalArgumentException(
          env, "Buffer size " + std::to_string(size) +
                   " is outside the pool's registered size classes (0 to " +
                   std::to_string(pool->disabled() ? 0 : BufferPool::kLargestPooledSize) +
                   " bytes)");
      return nullptr;
    }
    BufferView view = pool->AllocateView(size);
    Buffer* buffer = view.buffer();
    jobject direct = env->NewDirectByteBuffer(buffer->memory(), size);
    if (direct == nullptr) return nullptr;  // OutOfMemoryError pending; the view frees it
    // Java's own reference; the view's goes with it.
    buffer->AddReference();
    return direct;
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBufferPool_returnBufferNative(JNIEnv* env, jclass,
                                                                              jobject buffer) {
  RunJniExport("RdmaBufferPool.returnBufferNative", [&] {
    if (RegisteredPool(env) == nullptr) return;
    void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
    Buffer* handle =
        address != nullptr
            ? rdma::RegisteredBufferAllocator::GetBufferHandleForBuffer(address,
                                                                        rdma::VerbsContexts::Get())
            : nullptr;
    if (handle == nullptr) {
      ThrowIllegalArgumentException(env, "Tried to deallocate non-RDMA buffer " + Hex(address));
      return;
    }
    // A buffer already back in the pool: its reference was returned before.
    if (handle->references() <= 0) {
      ThrowIllegalArgumentException(
          env, "Tried to deallocate RDMA buffer " + Hex(address) + " that holds no reference");
      return;
    }
    handle->Release();
  });
}

JNIEXPORT jint JNICALL Java_com_kelvane_rdma_RdmaBufferPool_getBuffersInFlightCount(JNIEnv* env,
                                                                                   jclass) {
  return RunJniExport("RdmaBufferPool.getBuffersInFlightCount", 0, [&]() -> jint {
    if (!ScopedGlobalBufferPool::IsActive()) {
      ThrowIllegalStateException(env, "BufferPool was not initialized");
      return 0;
    }
    return ScopedGlobalBufferPool::GetBufferPool()->GetBuffersInFlight();
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBufferPool_initializeForTest(JNIEnv* env, jclass) {
  RunJniExport("RdmaBufferPool.initializeForTest", [&] {
    if (std::optional<std::string> refusal = InitializeTestBufferPool()) {
      ThrowIllegalStateException(env, *refusal);
    }
  });
}

JNIEXPORT void JNICALL Java_com_kelvane_rdma_RdmaBufferPool_shutdownForTest(JNIEnv* env, jclass) {
  RunJniExport("RdmaBufferPool.shutdownForTest", [&] {
    if (std::optional<std::string> refusal = ShutdownTestBufferPool()) {
      ThrowIllegalStateException(env, *refusal);
    }
  });
}

}  // extern "C"
