#include "jni_thread_pool_executor.h"

#include <list>
#include <thread>
#include <utility>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "cache/object_cache_allocator.h"
#include "jni_adapter_handle.h"
#include "jni_callback.h"
#include "jni_frame.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {
namespace {

GlobalConstant<int> kJniThreads("jni_threads", 50, "Number of threads for JNI operations");
GlobalConstant<double> kJniMaxCacheUsage("jni_max_cache_usage", 0.9,
                                         "Max cache usage before JNI oprations are rejected");

constexpr const char* kPoolName = "jni";
constexpr const char* kTaskName = "JNI Operation";
constexpr int64_t kExitWaitSeconds = 5;

// Why a queued task is answered without running.
constexpr const char* kAdapterReleased = "Client adapter released before the operation ran";
constexpr const char* kPoolStopped = "JNI thread pool shut down before the operation ran";

// One task from Add until its answer is delivered.
struct TaskRecord {
  explicit TaskRecord(JniAdapterHandle* handle) : handle(handle) {}
  JniAdapterHandle* const handle;
  // All guarded by the registry's mutex.
  bool started = false;
  std::thread::id worker;         // set when started
  const char* refusal = nullptr;  // set while queued: answer this instead of running
  std::list<std::shared_ptr<TaskRecord>>::iterator position;
};

// Runs `operation` unless the object cache is too full, and turns what it throws into the
// callback's error message.
void RunOperation(const JniOperation& operation, JniCallback* callback) {
  // Held for the process: the allocator must outlive every task.
  static const std::shared_ptr<ObjectCacheAllocator>* const allocator =
      new std::shared_ptr<ObjectCacheAllocator>(ObjectCacheAllocator::GetInstance());
  // Strictly greater: a cache exactly at the limit still runs the operation.
  if ((*allocator)->GetUsageRatio() > kJniMaxCacheUsage.Get()) {
    callback->CallOnError(MakeErrorResponse(pbrpc::QUEUE_FULL, 0, "Maximum cache usage reached"));
    return;
  }
  try {
    operation(callback);
    if (!callback->delivered()) {
      KLOG_ERROR << callback->operation_name() << " ended without an answer";
      callback->CallOnError(
          MakeErrorResponse(pbrpc::IO_ERROR, 0, "Operation ended without an answer"));
    }
  } catch (const ErrorResponseException& e) {
    callback->CallOnError(MakeErrorResponse(e.error_type(), 0, e.what()));
  } catch (const PosixErrorException& e) {  // EcErrorException too
    callback->CallOnError(MakeErrorResponse(pbrpc::ERRNO, e.posix_errno(), e.what()));
  } catch (const std::exception& e) {
    KLOG_ERROR << "Unexpected exception: " << e.what();
    callback->CallOnError(MakeErrorResponse(pbrpc::IO_ERROR, 0, e.what()));
  } catch (...) {
    // The JVM's process must not end for a task: answer it like any other failure.
    KLOG_ERROR << "Unexpected unqualified exception in " << callback->operation_name();
    callback->CallOnError(
        MakeErrorResponse(pbrpc::IO_ERROR, 0, "Unexpected unqualified exception"));
  }
}

// The process's "jni" pool and its tasks. Never destroyed: tasks and pool workers may still
// use it while the process exits. Lock order: mutex_, then the pool's own locks (Add).
class JniPoolRegistry {
 public:
  static JniPoolRegistry& Get() {
    static JniPoolRegistry* const registry = new JniPoolRegistry();
    return *registry;
  }

  ThreadPoolExecutor* GetPool(JNIEnv* env) {
    MutexLock lock(&mutex_);
    return GetOrMakePoolUnmutexed(env, &lock);
  }

  void Start(JNIEnv* env, JniAdapterHandle* handle, JniOperation operation,
             std::unique_ptr<JniCallback> callback) {
    MutexLock lock(&mutex_);
    if (retiring_ && GetAttachedJniEnv() != nullptr) {
      // A callback of the pool being shut down starts another operation: waiting for the
      // new pool would wait for this very worker. It is answered here and now.
      lock.unlock();
      SafeCallOnError(callback.get(), kPoolStopped);
      return;
    }
    ThreadPoolExecutor* pool = nullptr;
    try {
      pool = GetOrMakePoolUnmutexed(env, &lock);
    } catch (const std::exception& e) {
      KLOG_ERROR << "Cannot start the JNI thread pool: " << e.what();
    }
    if (pool == nullptr) {
      lock.unlock();
      ThrowJavaException(
          env, "Cannot start the JNI thread pool for " + std::string(callback->operation_name()));
      return;
    }
    auto record = std::make_shared<TaskRecord>(handle);
    tasks_.push_front(record);
    record->position = tasks_.begin();
    std::shared_ptr<JniCallback> shared_callback(std::move(callback));
    pool->Add(kTaskName,
              [this, record, operation = std::move(operation), shared_callback]() mutable {
                RunTask(record, operation, std::move(shared_callback));
              });
  }

  void FinishAdapter(JniAdapterHandle* handle) {
    const std::thread::id self = std::this_thread::get_id();
    MutexLock lock(&mutex_);
    int refused = 0;
    int running = 0;
    for (const auto& record : tasks_) {
      if (record->handle != handle) continue;
      if (!record->started) {
        record->refusal = kAdapterReleased;
        ++refused;
      } else if (record->worker != self) {
        ++running;
      }
    }
    if (refused > 0 || running > 0) {
      KLOG_INFO << "Releasing an adapter's tasks: " << refused << " queued refused, waiting for "
                << running << " running";
    }
    // The refused ones still pass through a worker to be answered; wait for those too.
    auto busy = [&] {
      for (const auto& record : tasks_) {
        if (record->handle == handle && !(record->started && record->worker == self)) return true;
      }
      return false;
    };
    while (busy()) task_ended_.Wait(&lock);
  }

  void Shutdown() {
    std::unique_ptr<JniThreadPoolExecutor> pool;
    {
      MutexLock lock(&mutex_);
      if (pool_ == nullptr) return;
      if (GetAttachedJniEnv() != nullptr) {
        // Joining the pool from one of its own workers cannot finish; the pool stays and the
        // next release from a Java thread stops it.
        KLOG_WARNING << "JNI thread pool not shut down: asked from its own worker";
        return;
      }
      for (const auto& record : tasks_) {
        if (!record->started) record->refusal = kPoolStopped;
      }
      pool = std::move(pool_);
      retiring_ = true;
    }
    // Runs every queued task (answered as refused) and joins the workers, which detach
    // themselves from the JVM; then the pool's name is free for a new pool.
    pool->Shutdown();
    pool.reset();
    MutexLock lock(&mutex_);
    retiring_ = false;
    pool_retired_.NotifyAll();
  }

 private:
  JniPoolRegistry() = default;

  // The current pool, made when there is none (waiting while an old one is being retired).
  // Null when `env` cannot name the JVM. Throws what the pool's start throws.
  ThreadPoolExecutor* GetOrMakePoolUnmutexed(JNIEnv* env, MutexLock* lock) {
    while (retiring_) pool_retired_.Wait(lock);
    if (pool_ != nullptr) return pool_.get();
    JavaVM* java_vm = nullptr;
    if (env == nullptr || env->GetJavaVM(&java_vm) != JNI_OK || java_vm == nullptr) {
      KLOG_ERROR << "No JVM to attach the JNI thread pool to";
      return nullptr;
    }
    int threads = kJniThreads.Get();
    if (threads < 1) {
      KLOG_WARNING << "jni_threads " << threads << " raised to 1";
      threads = 1;
    }
    pool_ = std::make_unique<JniThreadPoolExecutor>(java_vm, kPoolName, threads);
    return pool_.get();
  }

  static void SafeCallOnError(JniCallback* callback, const char* message) {
    try {
      callback->CallOnError(MakeErrorResponse(pbrpc::IO_ERROR, 0, message));
    } catch (const std::exception& e) {
      KLOG_ERROR << "Cannot answer " << callback->operation_name() << ": " << e.what();
    }
  }

  void RunTask(const std::shared_ptr<TaskRecord>& record, const JniOperation& operation,
               std::shared_ptr<JniCallback> callback) {
    const char* refusal = nullptr;
    {
      MutexLock lock(&mutex_);
      record->started = true;
      record->worker = std::this_thread::get_id();
      refusal = record->refusal;
    }
    try {
      if (refusal != nullptr) {
        callback->CallOnError(MakeErrorResponse(pbrpc::IO_ERROR, 0, refusal));
      } else {
        RunOperation(operation, callback.get());
      }
    } catch (const std::exception& e) {
      KLOG_ERROR << "Cannot answer " << callback->operation_name() << ": " << e.what();
    }
    // Closes the operation's scope before a waiting release sees the task end.
    callback.reset();
    MutexLock lock(&mutex_);
    tasks_.erase(record->position);
    task_ended_.NotifyAll();
  }

  Mutex mutex_;
  ConditionVariable task_ended_;                  // a task left tasks_
  ConditionVariable pool_retired_;                // retiring_ became false
  std::unique_ptr<JniThreadPoolExecutor> pool_;   // guarded by mutex_
  bool retiring_ = false;                         // an old pool shuts down; guarded by mutex_
  std::list<std::shared_ptr<TaskRecord>> tasks_;  // queued or running; guarded by mutex_
};

}  // namespace

JniThreadPoolExecutor::JniThreadPoolExecutor(JavaVM* java_vm, const std::string& name,
                                             int32_t nr_threads)
    : ThreadPoolExecutor(name, nr_threads, /*use_all_cpus=*/false, /*thread_factory=*/nullptr,
                         /*auto_start_stop=*/false),
      java_vm_(java_vm) {
  KCHECK(java_vm_ != nullptr);
  Start();
}

JniThreadPoolExecutor::~JniThreadPoolExecutor() {
  if (IsShutdownCalled()) return;
  RequestShutdown();
  WaitForWorkersToExit(kExitWaitSeconds);
  DetachThreads();
}

void JniThreadPoolExecutor::InitThread(int index) {
  JNIEnv* env = nullptr;
  const jint result = java_vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  if (result == JNI_OK) {
    SetAttachedJniEnv(env);
  } else {
    KLOG_ERROR << "Worker " << index << " of the JNI thread pool cannot attach to the JVM ("
               << result << "); its tasks cannot answer";
  }
  ThreadPoolExecutor::InitThread(index);
}

void JniThreadPoolExecutor::DeinitThread() {
  ThreadPoolExecutor::DeinitThread();
  if (GetAttachedJniEnv() == nullptr) return;
  SetAttachedJniEnv(nullptr);
  java_vm_->DetachCurrentThread();
}

ThreadPoolExecutor* GetJniThreadPool(JNIEnv* env) { return JniPoolRegistry::Get().GetPool(env); }

void StartAsyncJniOperation(JNIEnv* env, JniAdapterHandle* handle, JniOperation operation,
                            std::unique_ptr<JniCallback> callback) {
  JniPoolRegistry::Get().Start(env, handle, std::move(operation), std::move(callback));
}

void ShutdownJniThreadPool() { JniPoolRegistry::Get().Shutdown(); }

void FinishAdapterTasks(JniAdapterHandle* handle) { JniPoolRegistry::Get().FinishAdapter(handle); }

}  // namespace kelvane
