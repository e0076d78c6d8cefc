// The metrics of the Java class Bridge: a Java service exports the library's metrics to its
// own monitoring as serialised MetricDescriptionList and MetricStreamList messages. The
// registry copies its map under its own mutex, so these may run while metrics change.
#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jni_frame.h"
#include "metrics/metric_streams.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// A new byte array holding the message, serialised straight into the array's memory; null
// when the JVM cannot allocate it.
jbyteArray SerializeToJavaBytes(JNIEnv* env, const google::protobuf::Message& message) {
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT32_MAX)) {
    KLOG_ERROR << "Metrics of " << size << " bytes do not fit a Java array";
    return nullptr;
  }
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (array == nullptr) return nullptr;
  // No JNI call and no lock between Get and Release: serialising touches only our memory.
  void* bytes = env->GetPrimitiveArrayCritical(array, nullptr);
  if (bytes == nullptr) return nullptr;
  message.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(bytes));
  env->ReleasePrimitiveArrayCritical(array, bytes, 0);
  return array;
}

// The texts of the array's elements; null elements and unreadable texts are skipped.
std::vector<std::string> MetricNamesOf(JNIEnv* env, jobjectArray names) {
  std::vector<std::string> wanted;
  const jsize length = env->GetArrayLength(names);
  for (jsize i = 0; i < length; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    if (element == nullptr) continue;
    if (std::optional<std::string> name = JStringToString(env, element)) {
      wanted.push_back(std::move(*name));
    }
    // A long array must not fill the frame's local references.
    env->DeleteLocalRef(element);
  }
  return wanted;
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_bridge_Bridge_serializeMetricDescriptions(JNIEnv* env, jclass) {
  using namespace kelvane;
  return RunJniExport("serializeMetricDescriptions", static_cast<jbyteArray>(nullptr),
                      [&] { return SerializeToJavaBytes(env, DescribeRegisteredMetrics()); });
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_bridge_Bridge_serializeMetricStreams(JNIEnv* env, jclass, jobjectArray names) {
  using namespace kelvane;
  return RunJniExport(
      "serializeMetricStreams", static_cast<jbyteArray>(nullptr), [&]() -> jbyteArray {
        if (names == nullptr) {
          ThrowIllegalArgumentException(env, "names is null");
          return nullptr;
        }
        return SerializeToJavaBytes(env, CollectMetricStreams(MetricNamesOf(env, names)));
      });
}
