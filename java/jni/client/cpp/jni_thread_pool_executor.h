// The "jni" pool: worker threads attached to the JVM that run the bridge's asynchronous
// operations and call their Java callbacks. Made on first use and made again on demand after
// a shutdown, so an asynchronous call after the last adapter's release is still answered.
// The pool's tasks never outlive the adapter they use: releaseAdapter waits for them.
#pragma once

#include <jni.h>

namespace kelvane {

class ThreadPoolExecutor;
struct JniAdapterHandle;

// The pool ("jni", `jni_threads` workers); `env` finds the JVM on first use.
ThreadPoolExecutor* GetJniThreadPool(JNIEnv* env);
// Stops the pool when the last live adapter is released: queued tasks are answered through
// callOnError, running ones finish, the workers are joined. The next GetJniThreadPool makes a
// new pool. Never holds a lock of ours while Java code runs.
void ShutdownJniThreadPool();
// Before `handle`'s client stops: fails its queued tasks through callOnError and waits for
// its running ones.
void FinishAdapterTasks(JniAdapterHandle* handle);

}  // namespace kelvane
