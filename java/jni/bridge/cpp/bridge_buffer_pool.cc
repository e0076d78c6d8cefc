// initializeBufferPool and shutdownBufferPool of the Java class Bridge: the process's one
// buffer pool, set up by the Java service before its first adapter. With RDMA asked for and
// device contexts that start, the pool's buffers are registered with every device (every pool
// buffer is then readable by any connected peer through its remote key); otherwise it is plain
// memory. Java input never ends the process: what the pool's own checks would treat as fatal
// is a Java exception here.
#include "bridge_buffer_pool.h"

#include <jni.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jni_adapter_lifecycle.h"
#include "jni_frame.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/rdma_config.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The pool's owner; its mutex comes before the client bridge's adapter lock. Never destroyed:
// threads may still use the pool while the process exits.
struct BufferPoolHolder {
  Mutex mutex;
  std::unique_ptr<ScopedGlobalBufferPool> pool;  // guarded by mutex
  bool test_pool = false;                        // guarded by mutex
  std::multiset<std::string> users;              // guarded by mutex
};

BufferPoolHolder& Holder() {
  static BufferPoolHolder* const holder = new BufferPoolHolder();
  return *holder;
}

// What a refused call leaves for Java, thrown once our lock is released (the exception's
// constructor is Java code).
struct Refusal {
  enum Kind { kIllegalArgument, kIllegalState } kind;
  std::string message;
};

void Throw(JNIEnv* env, const Refusal& refusal) {
  switch (refusal.kind) {
    case Refusal::kIllegalArgument:
      ThrowIllegalArgumentException(env, refusal.message);
      break;
    case Refusal::kIllegalState:
      ThrowIllegalStateException(env, refusal.message);
      break;
  }
}

std::optional<Refusal> InitializeBufferPool(JNIEnv* env, bool rdma_enabled, jstring rdma_device,
                                            int32_t rdma_port, int32_t rdma_gid_index,
                                            jstring rdma_flow_label, bool use_test_verbs) {
  if (rdma_device == nullptr) return Refusal{Refusal::kIllegalArgument, "rdmaDevice is null"};
  if (rdma_flow_label == nullptr) {
    return Refusal{Refusal::kIllegalArgument, "rdmaFlowLabel is null"};
  }
  if (use_test_verbs && !rdma_enabled) {
    return Refusal{Refusal::kIllegalArgument, "useTestVerbs requires rdmaEnabled"};
  }
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  // Also a pool that someone else installed: the pool's constructor would end the process.
  if (holder.pool != nullptr || ScopedGlobalBufferPool::IsActive()) {
    return Refusal{Refusal::kIllegalState, "Buffer Pool already initialized"};
  }
  if (use_test_verbs) {
    holder.pool =
        std::make_unique<ScopedGlobalBufferPool>(ScopedGlobalBufferPool::kRegisteredTestVerbs);
    return std::nullopt;
  }
  const rdma::RdmaConfig config(
      rdma_enabled, JStringToString(env, rdma_device).value_or(""), rdma_port, rdma_gid_index,
      rdma::ParseFlowLabelConfig(JStringToString(env, rdma_flow_label).value_or("")));
  // Device contexts that cannot start leave a plain pool and their Warning.
  holder.pool = std::make_unique<ScopedGlobalBufferPool>(config);
  return std::nullopt;
}

// Why the held pool cannot go now, or none. Registered memory still handed out (to Java, or
// to queues of the RDMA bridge) would keep its protection domains busy, and closing the devices
// under it ends the process.
std::optional<Refusal> WhyPoolIsInUse(const BufferPoolHolder& holder) {
  if (!holder.users.empty()) {
    return Refusal{Refusal::kIllegalState, "Buffer Pool still in use by the " +
                                               *holder.users.begin() +
                                               ": delete it before shutting the pool down"};
  }
  if (ScopedGlobalBufferPool::GetVerbsContexts() == nullptr) return std::nullopt;
  const BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  int64_t in_flight = pool->GetBuffersInFlight();
  // The last row counts the allocations above the largest class, registered all the same.
  in_flight += pool->GetStatistics().back().in_use;
  if (in_flight > 0) {
    return Refusal{Refusal::kIllegalState,
                   "Buffer Pool still in use: " + std::to_string(in_flight) +
                       " registered buffers were not returned"};
  }
  return std::nullopt;
}

// Frees the held pool unless it is in use; the caller holds the holder's mutex.
std::optional<Refusal> FreeHeldPoolLocked(BufferPoolHolder& holder) {
  if (std::optional<Refusal> refusal = WhyPoolIsInUse(holder)) return refusal;
  // Under the adapter lock (taken after ours), so no adapter starts on a pool going away.
  const bool freed = RunWithoutLiveJniAdapters([&] { holder.pool.reset(); });
  if (!freed) {
    return Refusal{Refusal::kIllegalState,
                   "Buffer Pool still in use: release every adapter before shutting it down"};
  }
  holder.test_pool = false;
  return std::nullopt;
}

std::optional<Refusal> ShutdownBufferPool() {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  if (holder.pool == nullptr) return std::nullopt;
  return FreeHeldPoolLocked(holder);
}

}  // namespace

bool RunWhileBufferPoolActive(const std::function<void()>& body) {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  if (!ScopedGlobalBufferPool::IsActive()) return false;
  body();
  return true;
}

bool BeginBufferPoolUse(const std::string& user) {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  if (!ScopedGlobalBufferPool::IsActive()) return false;
  holder.users.insert(user);
  return true;
}

void EndBufferPoolUse(const std::string& user) {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  auto found = holder.users.find(user);
  KCHECK(found != holder.users.end()) << "No use of the buffer pool by " << user;
  holder.users.erase(found);
}

std::optional<std::string> InitializeTestBufferPool() {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  if (holder.pool != nullptr || ScopedGlobalBufferPool::IsActive()) {
    return "Buffer Pool already initialized";
  }
  holder.pool =
      std::make_unique<ScopedGlobalBufferPool>(ScopedGlobalBufferPool::kRegisteredTestVerbs);
  holder.test_pool = true;
  return std::nullopt;
}

std::optional<std::string> ShutdownTestBufferPool() {
  BufferPoolHolder& holder = Holder();
  MutexLock lock(&holder.mutex);
  if (holder.pool == nullptr || !holder.test_pool) return std::nullopt;
  std::optional<Refusal> refusal = FreeHeldPoolLocked(holder);
  if (refusal) return refusal->message;
  return std::nullopt;
}

}  // namespace kelvane

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_Bridge_initializeBufferPool(
    JNIEnv* env, jclass, jboolean rdma_enabled, jstring rdma_device, jint rdma_port,
    jint rdma_gid_index, jstring rdma_flow_label, jboolean use_test_verbs) {
  using namespace kelvane;
  RunJniExport("initializeBufferPool", [&] {
    std::optional<Refusal> refusal = InitializeBufferPool(
        env, rdma_enabled != JNI_FALSE, rdma_device, rdma_port, rdma_gid_index, rdma_flow_label,
        use_test_verbs != JNI_FALSE);
    if (refusal) Throw(env, *refusal);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_Bridge_shutdownBufferPool(JNIEnv* env,
                                                                                     jclass) {
  using namespace kelvane;
  RunJniExport("shutdownBufferPool", [&] {
    std::optional<Refusal> refusal = ShutdownBufferPool();
    if (refusal) Throw(env, *refusal);
  });
}
