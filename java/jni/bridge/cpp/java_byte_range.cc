/*
 * Turns the buffers and arrays that Java passes into checked native memory ranges. Direct buffers
 * are first resolved to an address and a capacity without throwing; DirectBufferRange adds
 * exceptions for callers that want them, and shares one range check with the byte array path. The
 * only state kept between calls is a cached field ID.
 */
#include "java_byte_range.h"

#include <string>

#include "jni_frame.h"

namespace kelvane {
namespace {

// True for 0 <= position <= limit <= size with a length below 2^32; otherwise throws.
bool CheckJavaRange(JNIEnv* env, jlong position, jlong limit, int64_t size) {
  // The order matters: the subtraction runs only after 0 <= position <= limit is known, so it
  // cannot overflow. The length bound lets DirectBufferRange narrow to uint32_t without loss.
  if (position >= 0 && position <= limit && limit <= size &&
      static_cast<uint64_t>(limit - position) < kMaxJavaByteRangeLength) {
    return true;
  }
  ThrowIllegalArgumentException(env, "Invalid range [" + std::to_string(position) + ", " +
                                         std::to_string(limit) + ") of " + std::to_string(size) +
                                         " bytes");
  return false;
}

// java.nio.Buffer's "capacity" field, looked up on first use. Reading it is cheaper than
// GetDirectBufferCapacity, which repeats the direct-buffer test GetDirectBufferAddress made.
// Null when the lookup failed (the JNI call is used then).
jfieldID BufferCapacityField(JNIEnv* env) {
  // Initialised once, even with several threads arriving together; a failed lookup is cached as
  // null too. The ID is usable from any thread, unlike `env`.
  static const jfieldID field = [env]() -> jfieldID {
    jclass type = env->FindClass("java/nio/Buffer");
    if (type == nullptr) {
      env->ExceptionClear();
      return nullptr;
    }
    jfieldID found = env->GetFieldID(type, "capacity", "I");
    if (found == nullptr) env->ExceptionClear();
    env->DeleteLocalRef(type);
    return found;
  }();
  return field;
}

}  // namespace

DirectBufferMemory GetDirectBufferMemory(JNIEnv* env, jobject buffer) {
  if (buffer == nullptr) return {};
  auto* data = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  // Must precede the capacity read, which would succeed for a heap buffer too.
  if (data == nullptr) return {};
  jfieldID capacity_field = BufferCapacityField(env);
  const int64_t capacity = capacity_field != nullptr ? env->GetIntField(buffer, capacity_field)
                                                     : env->GetDirectBufferCapacity(buffer);
  return DirectBufferMemory{data, capacity};
}

std::optional<JavaByteRange> DirectBufferRange(JNIEnv* env, jobject buffer, jlong position,
                                               jlong limit) {
  if (buffer == nullptr) {
    ThrowIllegalArgumentException(env, "ByteBuffer is null");
    return std::nullopt;
  }
  const DirectBufferMemory memory = GetDirectBufferMemory(env, buffer);
  if (memory.data == nullptr) {
    ThrowIllegalArgumentException(env, "Non-direct ByteBuffers are not supported");
    return std::nullopt;
  }
  if (!CheckJavaRange(env, position, limit, memory.capacity)) return std::nullopt;
  return JavaByteRange{memory.data + position, static_cast<uint32_t>(limit - position)};
}

bool CheckJavaArrayRange(JNIEnv* env, jbyteArray array, jlong position, jlong limit) {
  if (array == nullptr) {
    ThrowIllegalArgumentException(env, "byte array is null");
    return false;
  }
  return CheckJavaRange(env, position, limit, env->GetArrayLength(array));
}

}  // namespace kelvane
