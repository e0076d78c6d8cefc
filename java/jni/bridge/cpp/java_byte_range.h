// The byte ranges [position, limit) that Java callers pass with a direct ByteBuffer or a byte
// array, checked before any byte is read: a null or non-direct buffer, a null array, or a
// range outside the memory leaves a pending IllegalArgumentException. Stateless; any thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>

namespace kelvane {

// Checked ranges are shorter than this (their length travels as an unsigned 32-bit value).
inline constexpr uint64_t kMaxJavaByteRangeLength = uint64_t{1} << 32;

struct JavaByteRange {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The range of a direct buffer's memory; nothing (and an IllegalArgumentException) when the
// buffer is null or not direct ("Non-direct ByteBuffers are not supported") or the range is
// not 0 <= position <= limit <= capacity with a length below 2^32.
std::optional<JavaByteRange> DirectBufferRange(JNIEnv* env, jobject buffer, jlong position,
                                               jlong limit);

// The elements of a byte array over a checked range, released without copying back when the
// object goes. Not copyable; lives within one native call.
class JavaArrayRange {
 public:
  // Throws nothing; `range()` is empty (with a pending IllegalArgumentException) when the
  // array is null or the range is not 0 <= position <= limit <= length.
  JavaArrayRange(JNIEnv* env, jbyteArray array, jlong position, jlong limit);
  ~JavaArrayRange();
  JavaArrayRange(const JavaArrayRange&) = delete;
  JavaArrayRange& operator=(const JavaArrayRange&) = delete;

  const std::optional<JavaByteRange>& range() const { return range_; }

 private:
  JNIEnv* const env_;
  const jbyteArray array_;
  jbyte* elements_ = nullptr;
  std::optional<JavaByteRange> range_;
};

}  // namespace kelvane
