#include "java_byte_range.h"

#include <string>

#include "jni_frame.h"

namespace kelvane {
namespace {

// True for 0 <= position <= limit <= size with a length below 2^32; otherwise throws.
bool CheckJavaRange(JNIEnv* env, jlong position, jlong limit, int64_t size) {
  if (position >= 0 && position <= limit && limit <= size &&
      static_cast<uint64_t>(limit - position) < kMaxJavaByteRangeLength) {
    return true;
  }
  ThrowIllegalArgumentException(env, "Invalid range [" + std::to_string(position) + ", " +
                                         std::to_string(limit) + ") of " + std::to_string(size) +
                                         " bytes");
  return false;
}

}  // namespace

std::optional<JavaByteRange> DirectBufferRange(JNIEnv* env, jobject buffer, jlong position,
                                               jlong limit) {
  if (buffer == nullptr) {
    ThrowIllegalArgumentException(env, "ByteBuffer is null");
    return std::nullopt;
  }
  const DirectBuffer direct = GetDirectBuffer(env, buffer);
  if (direct.data == nullptr) {
    ThrowIllegalArgumentException(env, "Non-direct ByteBuffers are not supported");
    return std::nullopt;
  }
  if (!CheckJavaRange(env, position, limit, direct.capacity)) return std::nullopt;
  return JavaByteRange{direct.data + position, static_cast<uint32_t>(limit - position)};
}

bool CheckJavaArrayRange(JNIEnv* env, jbyteArray array, jlong position, jlong limit) {
  if (array == nullptr) {
    ThrowIllegalArgumentException(env, "byte array is null");
    return false;
  }
  return CheckJavaRange(env, position, limit, env->GetArrayLength(array));
}

}  // namespace kelvane
