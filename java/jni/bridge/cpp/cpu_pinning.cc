// The natives of the Java class CpuPinning: the calling thread's CPU affinity, scheduling
// policy, nice level and kernel name, the CPU receiving a socket's packets, and the host's CPU
// topology as a serialised CpuInfo. Stateless; any thread, each call acting on its own thread.
#include <jni.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/cpu_set.h"
#include "jni_frame.h"
#include "threads/thread_name.h"
#include "util/logging.h"
#include "util/system_metrics.h"

namespace kelvane {
namespace {

// Truncates, so 12 CPUs on 8 cores count as 1 thread per core. A divisor of 0 or less gives 0
// instead of a division by zero.
int32_t QuotientOrZero(int32_t dividend, int32_t divisor) {
  return divisor > 0 ? dividend / divisor : 0;
}

// Logs the first failure of a host-fact reader only: the same host fails the same way on
// every call.
void LogCpuInfoFailureOnce(const char* what, const std::exception& e) {
  // Both callers share this one flag, so once a cache failure has been logged, a failure to read
  // the vendor and model stays silent. The flag is never freed, so threads still running at
  // process exit can go on using it.
  static std::once_flag* const logged = new std::once_flag();
  std::call_once(*logged, [&] { KLOG_ERROR << "nativeGetCpuInfo: " << what << ": " << e.what(); });
}

// Gathers what can be read: a failure of the cache reader or the identity reader is caught and
// leaves its part empty. GetCpuTopology stands outside both try blocks, so an exception from it
// ends the whole read.
jni::CpuInfo ReadHostCpuInfo() {
  jni::CpuInfo cpu_info;
  const CpuTopology topology = GetCpuTopology();
  cpu_info.set_number_of_sockets(topology.num_sockets);
  cpu_info.set_number_of_cores_per_socket(QuotientOrZero(topology.num_cores, topology.num_sockets));
  cpu_info.set_number_of_threads_per_core(QuotientOrZero(topology.num_cpus, topology.num_cores));
  try {
    std::vector<int32_t> cache_ids;
    ReadCpuCacheIds(3, &cache_ids);
    for (int32_t id : cache_ids) cpu_info.add_core_id_to_l3_cache_id(id);
  } catch (const std::exception& e) {
    // An exception partway through the loop would leave a truncated list, and entries are told
    // apart by position alone. Clearing makes the list whole or empty.
    cpu_info.clear_core_id_to_l3_cache_id();
    LogCpuInfoFailureOnce("cannot read the level-3 caches", e);
  }
  // Declared outside the try so that a failed read still leaves an object for the two setters
  // below.
  CpuIdentity identity;
  try {
    identity = GetCpuVendorAndModel();
  } catch (const std::exception& e) {
    LogCpuInfoFailureOnce("cannot read the processor's vendor and model", e);
  }
  // Set even when empty: Java reads both as present.
  cpu_info.set_vendor(identity.vendor);
  cpu_info.set_model(identity.model);
  return cpu_info;
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT jboolean JNICALL Java_com_kelvane_bridge_CpuPinning_pinToCore(JNIEnv*, jclass,
                                                                                   jint core) {
  return kelvane::PinToCore(core) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL
Java_com_kelvane_bridge_CpuPinning_pinToCores(JNIEnv* env, jclass, jintArray cores) {
  using namespace kelvane;
  return RunJniExport("pinToCores", jboolean{JNI_FALSE}, [&]() -> jboolean {
    // The JNI array calls must not be given null. With the exception pending, Java does not see
    // the value returned here.
    if (cores == nullptr) {
      ThrowIllegalArgumentException(env, "cores is null");
      return JNI_FALSE;
    }
    std::vector<int> cpus(static_cast<size_t>(env->GetArrayLength(cores)));
    // An empty vector may have no storage to copy into. The empty list still goes to PinToCores,
    // which decides the outcome.
    if (!cpus.empty()) {
      // Copies straight into the vector's ints, which needs int and jint to have the same size.
      env->GetIntArrayRegion(cores, 0, static_cast<jsize>(cpus.size()),
                             reinterpret_cast<jint*>(cpus.data()));
    }
    return PinToCores(cpus) ? JNI_TRUE : JNI_FALSE;
  });
}

extern "C" JNIEXPORT jintArray JNICALL
Java_com_kelvane_bridge_CpuPinning_getAvailableCores(JNIEnv* env, jclass) {
  using namespace kelvane;
  return RunJniExport("getAvailableCores", static_cast<jintArray>(nullptr), [&]() -> jintArray {
    const std::vector<int> cpus = GetUsableCpus();
    jintArray result = env->NewIntArray(static_cast<jsize>(cpus.size()));
    // An OutOfMemoryError is pending here, so the copy below must not be attempted.
    if (result == nullptr) return nullptr;
    env->SetIntArrayRegion(result, 0, static_cast<jsize>(cpus.size()),
                           reinterpret_cast<const jint*>(cpus.data()));
    return result;
  });
}

extern "C" JNIEXPORT jint JNICALL
Java_com_kelvane_bridge_CpuPinning_getIncomingCoreForSocket(JNIEnv*, jclass, jint socket_fd) {
  return kelvane::GetIncomingCpu(socket_fd);
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_CpuPinning_setScheduling(JNIEnv*, jclass,
                                                                                   jint policy,
                                                                                   jint priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  // Pid 0 is the calling thread. An error comes back as a positive errno, such as EPERM when the
  // thread may not take a real-time policy.
  return sched_setscheduler(0, policy, &parameters) == 0 ? 0 : errno;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_kelvane_bridge_CpuPinning_setNativeThreadName(JNIEnv* env, jclass, jstring name) {
  using namespace kelvane;
  return RunJniExport("setNativeThreadName", jint{EINVAL}, [&]() -> jint {
    const std::optional<std::string> text = JStringToString(env, name);
    if (!text) {
      ThrowIllegalArgumentException(env, "name is null");
      return EINVAL;
    }
    return MaybeSetThreadName(*text);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_CpuPinning_setPriority(JNIEnv*, jclass,
                                                                                 jint nice_level) {
  // On Linux, PRIO_PROCESS with 0 is the calling thread.
  return setpriority(PRIO_PROCESS, 0, nice_level) == 0 ? 0 : errno;
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_CpuPinning_trySetRTPriority(
    JNIEnv*, jclass, jint rt_priority, jint nice_level) {
  using namespace kelvane;
  // Yields 0 for round-robin scheduling, with the nice level untouched; -1 when that was refused
  // but the nice level was set; -2 when both calls failed. The errno is not passed on.
  return RunJniExport("trySetRTPriority", jint{-2}, [&]() -> jint {
    sched_param parameters{};
    parameters.sched_priority = rt_priority;
    if (sched_setscheduler(0, SCHED_RR, &parameters) == 0) return 0;
    if (setpriority(PRIO_PROCESS, 0, nice_level) != 0) return -2;
    KLOG_WARNING << "Failed to set RT priority " << rt_priority
                 << " but succeeded to set nice level " << nice_level;
    return -1;
  });
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_bridge_CpuPinning_nativeGetCpuInfo(JNIEnv* env, jclass) {
  using namespace kelvane;
  return RunJniExport("nativeGetCpuInfo", static_cast<jbyteArray>(nullptr), [&]() -> jbyteArray {
    const jni::CpuInfo cpu_info = ReadHostCpuInfo();
    const size_t buffer_size = cpu_info.ByteSizeLong();
    // Owned by a unique_ptr so that the early return below frees it too.
    const std::unique_ptr<uint8_t[]> tmp(new uint8_t[buffer_size]);
    KCHECK_AS(cpu_info.SerializeToArray(tmp.get(), static_cast<int>(buffer_size)),
              "cpu_info.SerializeToArray(tmp.get(), buffer_size)")
        << "Could not serialize JNI CpuInfo protobuf";
    jbyteArray result = env->NewByteArray(static_cast<jsize>(buffer_size));
    if (result == nullptr) return nullptr;
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(buffer_size),
                            reinterpret_cast<const jbyte*>(tmp.get()));
    return result;
  });
}
