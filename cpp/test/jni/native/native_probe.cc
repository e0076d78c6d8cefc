// Natives of com.kelvane.testing.NativeProbe: what the Java tests read of the library's state
// (metrics, log lines) and the frame's helpers run on their own. Only in the test variant of
// the library.
#include <dlfcn.h>
#include <jni.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "global_status_server.h"
#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metric.h"
#include "metrics/striped_qualified_gauge_metric.h"
#include "metrics/string_metric.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace kelvane {
namespace {

// Keeps every log line since the last take. Installed when the library loads, never removed.
class CapturingLogHook : public LogHook {
 public:
  void OnLogLine(const std::string& line) override {
    MutexLock lock(&mutex_);
    lines_.push_back(line);
    // A test that never takes its lines must not grow without bound.
    if (lines_.size() > 100000) lines_.pop_front();
  }

  std::vector<std::string> Take() {
    MutexLock lock(&mutex_);
    std::vector<std::string> taken(lines_.begin(), lines_.end());
    lines_.clear();
    return taken;
  }

 private:
  Mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

CapturingLogHook& Hook() {
  static CapturingLogHook* const hook = [] {
    auto* created = new CapturingLogHook();
    Logging::Get()->SetLogHook(created);
    return created;
  }();
  return *hook;
}

[[maybe_unused]] CapturingLogHook& kHookAtLoad = Hook();

jobjectArray NewStringArray(JNIEnv* env, const std::vector<std::string>& texts) {
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    jstring text = NewJavaString(env, texts[i]);
    if (text == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }
  return array;
}

}  // namespace
}  // namespace kelvane

using kelvane::JStringToString;

// The value of a qualified metric for `qualifier`; Long.MIN_VALUE when no qualified metric
// has that path.
extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_testing_NativeProbe_metricValue(
    JNIEnv* env, jclass, jstring path, jstring qualifier) {
  const std::string name = JStringToString(env, path).value_or("");
  const std::string wanted = JStringToString(env, qualifier).value_or("");
  kelvane::MetricSnapshot snapshot = kelvane::MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(name);
  if (it == snapshot.end()) return INT64_MIN;
  if (auto* metric = dynamic_cast<kelvane::DynamicQualifiedCounterMetric*>(it->second)) {
    return metric->Get(wanted);
  }
  if (auto* metric = dynamic_cast<kelvane::StripedQualifiedGaugeMetric*>(it->second)) {
    return metric->Get(wanted);
  }
  // Plain counters and gauges have one value, read with the empty qualifier.
  if (wanted.empty()) {
    if (auto* metric = dynamic_cast<kelvane::CounterMetric*>(it->second)) return metric->Get();
    if (auto* metric = dynamic_cast<kelvane::GaugeMetric*>(it->second)) return metric->Get();
  }
  return INT64_MIN;
}

// Sets the global constant `name` from its text; false for an unknown name or a bad value.
extern "C" JNIEXPORT jboolean JNICALL Java_com_kelvane_testing_NativeProbe_setGlobalConstant(
    JNIEnv* env, jclass, jstring name, jstring value) {
  return kelvane::SetGlobalConstantValue(JStringToString(env, name).value_or(""),
                                         JStringToString(env, value).value_or(""))
             ? JNI_TRUE
             : JNI_FALSE;
}

// The count `name` of the loopback verbs provider when it is the loaded verbs library, else -1.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_NativeProbe_loopbackVerbsCount(
    JNIEnv* env, jclass, jstring name) {
  void* library = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  const std::string symbol = "loopback_verbs_" + JStringToString(env, name).value_or("");
  auto* count = reinterpret_cast<int (*)()>(dlsym(library, symbol.c_str()));
  const int value = count != nullptr ? count() : -1;
  dlclose(library);
  return value;
}

// Whether the registered-buffer lookup of the active pool's device contexts takes the first
// element of `array` (pinned Java heap memory) or the memory of direct buffer `direct` for the
// start of a registered buffer; -1 without device contexts.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_NativeProbe_foundAsRegisteredBuffer(
    JNIEnv* env, jclass, jbyteArray array, jobject direct) {
  const kelvane::rdma::VerbsContexts* contexts = kelvane::rdma::VerbsContexts::Get();
  if (contexts == nullptr) return -1;
  const void* address = nullptr;
  void* elements = nullptr;
  if (array != nullptr) {
    elements = env->GetPrimitiveArrayCritical(array, nullptr);
    address = elements;
  } else {
    address = env->GetDirectBufferAddress(direct);
  }
  const bool found =
      kelvane::rdma::RegisteredBufferAllocator::GetBufferHandleForBuffer(address, contexts) !=
      nullptr;
  if (elements != nullptr) env->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
  return found ? 1 : 0;
}

// The log lines written since the last call.
extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_kelvane_testing_NativeProbe_takeLogLines(JNIEnv* env, jclass) {
  return kelvane::NewStringArray(env, kelvane::Hook().Take());
}

// Runs `body` inside an operation scope named `operation`.
extern "C" JNIEXPORT void JNICALL Java_com_kelvane_testing_NativeProbe_runInScope(JNIEnv* env,
                                                                                  jclass,
                                                                                  jstring operation,
                                                                                  jobject body) {
  const std::string name = JStringToString(env, operation).value_or("");
  jclass body_class = env->GetObjectClass(body);
  jmethodID run = env->GetMethodID(body_class, "run", "()V");
  env->DeleteLocalRef(body_class);
  if (run == nullptr) return;
  kelvane::JniOperationScope scope(name.c_str());
  env->CallVoidMethod(body, run);
}

// The context an export builds from serialised credentials, as "uid|gid|process name|user
// name|credentials' user name|installed", and whether the thread's context is gone afterwards
// ("|cleared"). "unparsable" when the bytes do not parse.
extern "C" JNIEXPORT jstring JNICALL
Java_com_kelvane_testing_NativeProbe_describeContext(JNIEnv* env, jclass, jbyteArray credentials) {
  kelvane::JniCallerCredentials taken;
  try {
    taken = kelvane::RequireCallerCredentials(env, credentials, "describeContext");
  } catch (const kelvane::PosixErrorException&) {
    return kelvane::NewJavaString(env, "unparsable");
  }
  std::string text;
  {
    kelvane::JniOperationContext context(std::move(taken));
    std::unique_ptr<kelvane::OperationContext> clone(context.Clone());
    std::unique_ptr<kelvane::pbrpc::UserCredentials> sent(context.GenerateUserCredentials(nullptr));
    text = std::to_string(context.GetUid()) + "|" + std::to_string(context.GetGid()) + "|" +
           context.GetProcessName() + "|" + context.GetStoredUsername() + "|" + sent->username() +
           "|" + (kelvane::GetCurrentOperationContext() == &context ? "installed" : "absent") +
           "|" +
           (clone->GetUid() == context.GetUid() &&
                    std::string(clone->GetProcessName()) == context.GetProcessName() &&
                    clone->GetUsername(nullptr) == context.GetUsername(nullptr)
                ? "clone-equal"
                : "clone-differs");
  }
  text += kelvane::GetCurrentOperationContext() == nullptr ? "|cleared" : "|left";
  return kelvane::NewJavaString(env, text);
}

// With the thread's mode set to `outer`: the RPC retry mode in force inside a call frame with
// `mode`, and after it.
extern "C" JNIEXPORT jintArray JNICALL Java_com_kelvane_testing_NativeProbe_retryModes(JNIEnv* env,
                                                                                       jclass,
                                                                                       jint outer,
                                                                                       jint mode) {
  jint modes[2];
  kelvane::ScopedRpcRetryMode outer_mode(static_cast<kelvane::RpcRetryMode>(outer));
  {
    kelvane::JniCallFrame frame(nullptr, mode);
    modes[0] = kelvane::GetCurrentRpcRetryMode();
  }
  modes[1] = kelvane::GetCurrentRpcRetryMode();
  jintArray result = env->NewIntArray(2);
  if (result != nullptr) env->SetIntArrayRegion(result, 0, 2, modes);
  return result;
}

// The text of string metric `path`; null when no string metric has that path.
extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_testing_NativeProbe_metricText(JNIEnv* env,
                                                                                     jclass,
                                                                                     jstring path) {
  const std::string name = JStringToString(env, path).value_or("");
  kelvane::MetricSnapshot snapshot = kelvane::MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(name);
  if (it == snapshot.end()) return nullptr;
  auto* metric = dynamic_cast<kelvane::StringMetric*>(it->second);
  return metric != nullptr ? kelvane::NewJavaString(env, metric->Get()) : nullptr;
}

// The page the process-wide status server answers for `uri`.
extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_testing_NativeProbe_statusPage(JNIEnv* env,
                                                                                     jclass,
                                                                                     jstring uri) {
  std::string content_type;
  return kelvane::NewJavaString(env, kelvane::GetGlobalStatusServer()->HandleRequest(
                                         JStringToString(env, uri).value_or(""), &content_type));
}

// Aborts the process, as a failing assertion of native code in a Java service does.
extern "C" JNIEXPORT void JNICALL Java_com_kelvane_testing_NativeProbe_abortProcess(JNIEnv*, jclass) {
  abort();
}

// The process-wide status server's menu of every page, as a landing page shows it.
extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_testing_NativeProbe_statusMenu(JNIEnv* env,
                                                                                     jclass) {
  return kelvane::NewJavaString(env, kelvane::GetGlobalStatusServer()->RenderLandingMenu(true));
}

// WriteMessageToBuffer with the serialised credentials (parsed first), as the attribute reads
// use it: the message's size, or -12 when it does not fit.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_NativeProbe_writeCredentials(
    JNIEnv* env, jclass, jobject buffer, jbyteArray credentials) {
  kelvane::pbrpc::UserCredentials message;
  if (!kelvane::ParseFromJByteArray(env, credentials, &message)) return -22;
  return kelvane::WriteMessageToBuffer(env, buffer, message,
                                       "Failed to serialize stat to given buffer. ", -12);
}

// A path argument as the exports take it: its bytes, or null when refused.
extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_testing_NativeProbe_pathArgument(JNIEnv* env, jclass, jbyteArray path) {
  std::optional<std::string> bytes = kelvane::JByteArrayToPath(env, path);
  if (!bytes) return nullptr;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(bytes->size()));
  if (result != nullptr) {
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(bytes->size()),
                            reinterpret_cast<const jbyte*>(bytes->data()));
  }
  return result;
}

// With a context already on the thread (as on a pool thread whose callback calls an export):
// whether an export's context takes its place during the call and gives it back afterwards.
extern "C" JNIEXPORT jboolean JNICALL
Java_com_kelvane_testing_NativeProbe_contextStepsAside(JNIEnv*, jclass) {
  bool sound = false;
  {
    kelvane::JniOperationContext outer;
    {
      kelvane::pbrpc::UserCredentials credentials;
      credentials.set_username("inner");
      kelvane::JniOperationContext inner(credentials);
      sound = kelvane::GetCurrentOperationContext() == &inner;
    }
    sound = sound && kelvane::GetCurrentOperationContext() == &outer;
  }
  return sound && kelvane::GetCurrentOperationContext() == nullptr ? JNI_TRUE : JNI_FALSE;
}

// The Java string that the bridge makes of the bytes (as of a message naming a path).
extern "C" JNIEXPORT jstring JNICALL
Java_com_kelvane_testing_NativeProbe_javaStringOf(JNIEnv* env, jclass, jbyteArray bytes) {
  return kelvane::NewJavaString(env, kelvane::JByteArrayToString(env, bytes));
}

