// Bodies that the bridge's builders replace, one group each. Nothing here may remain.
#include <cstdlib>

#include "jni_adapter_handle.h"
#include "jni_frame.h"
#include "jni_thread_pool_executor.h"

namespace kelvane {

// ==== pool ====
ThreadPoolExecutor* GetJniThreadPool(JNIEnv*) { abort(); }
void ShutdownJniThreadPool() { abort(); }
void FinishAdapterTasks(JniAdapterHandle*) { abort(); }
// ==== end of pool ====

}  // namespace kelvane
