// The "jni" pool: worker threads attached to the JVM that run the bridge's asynchronous
// operations and call their Java callbacks. Made on first use and made again on demand after
// a shutdown, so an asynchronous call after the last adapter's release is still answered.
// The pool's tasks never outlive the adapter they use: releaseAdapter waits for them.
#pragma once

#include <jni.h>

#include <functional>
#include <memory>
#include <string>

#include "threads/thread_pool_executor.h"

namespace kelvane {

class JniCallback;
struct JniAdapterHandle;

// A pool whose workers are attached to the JVM for their whole life, so that they can call
// Java. Owned by the bridge's pool registry; thread-safe like its base.
class JniThreadPoolExecutor : public ThreadPoolExecutor {
 public:
  // Starts `nr_threads` workers named "K-tp-" + name + index. Throws what Start throws.
  JniThreadPoolExecutor(JavaVM* java_vm, const std::string& name, int32_t nr_threads);
  // A pool not shut down is stopped: workers get 5 s to leave, the rest are detached.
  ~JniThreadPoolExecutor() override;

 protected:
  // Attaches the worker to the JVM (an Error line, not the end of the process, when it
  // cannot), then names and counts it.
  void InitThread(int index) override;
  // Uncounts the worker, then detaches it from the JVM.
  void DeinitThread() override;

 private:
  JavaVM* const java_vm_;  // not owned
};

// The work of one asynchronous operation, run on a pool worker; it answers through
// CallOnSuccess, or throws (the task answers through CallOnError).
using JniOperation = std::function<void(JniCallback* callback)>;

// The pool ("jni", `jni_threads` workers); `env` finds the JVM on first use. The pointer is
// valid until ShutdownJniThreadPool; tasks go through StartAsyncJniOperation.
ThreadPoolExecutor* GetJniThreadPool(JNIEnv* env);
// Queues `operation` for `handle` (null when the export got no usable handle) on the pool,
// made first when there is none, under the name "JNI Operation", and returns. The task owns
// `callback`: it refuses the work while the object cache is fuller than
// `jni_max_cache_usage`, answers every failure through CallOnError and answers a task that
// was still queued when its adapter was released (or the pool shut down) with an IO_ERROR
// instead of running it. Every task answers exactly once.
void StartAsyncJniOperation(JNIEnv* env, JniAdapterHandle* handle, JniOperation operation,
                            std::unique_ptr<JniCallback> callback);
// Stops the pool when the last live adapter is released: queued tasks are answered through
// callOnError, running ones finish, the workers are joined. The next GetJniThreadPool makes a
// new pool. Never holds a lock of ours while Java code runs.
void ShutdownJniThreadPool();
// Before `handle`'s client stops: fails its queued tasks through callOnError and waits for
// its running ones (except the caller's own task, when a callback releases its adapter).
void FinishAdapterTasks(JniAdapterHandle* handle);

}  // namespace kelvane
