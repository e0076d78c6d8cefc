// The metrics of the Java class Bridge: a Java service exports the library's metrics to its
// own monitoring as serialised MetricDescriptionList and MetricStreamList messages. The
// registry copies its map under its own mutex, so these may run while metrics change.
#include <jni.h>

#include <string>
#include <vector>

#include "jni_frame.h"
#include "metrics/metric_streams.h"

namespace kelvane {
namespace {

// A new byte array holding the message; null when the JVM cannot allocate it.
jbyteArray SerializeToJavaBytes(JNIEnv* env, const google::protobuf::Message& message) {
  const std::string bytes = message.SerializeAsString();
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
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
