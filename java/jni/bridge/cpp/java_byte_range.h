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

// A direct buffer's memory: its address (null for a null buffer or one on the Java heap) and
// its capacity. Leaves no exception.
struct DirectBufferMemory {
  uint8_t* data = nullptr;
  int64_t capacity = 0;
};
DirectBufferMemory GetDirectBufferMemory(JNIEnv* env, jobject buffer);

// The range of a direct buffer's memory; nothing (and an IllegalArgumentException) when the
// buffer is null or not direct ("Non-direct ByteBuffers are not supported") or the range is
// not 0 <= position <= limit <= capacity with a length below 2^32.
std::optional<JavaByteRange> DirectBufferRange(JNIEnv* env, jobject buffer, jlong position,
                                               jlong limit);

// Byte arrays are read in pieces of at most this many bytes, each with the array pinned
// (critical access, no copy); the pin holds off the garbage collector only that long.
inline constexpr uint32_t kJavaArrayPieceLength = 1 << 20;

// Checks the range of a byte array: false (with a pending IllegalArgumentException) when the
// array is null or the range is not 0 <= position <= limit <= length.
bool CheckJavaArrayRange(JNIEnv* env, jbyteArray array, jlong position, jlong limit);

// Calls `consume(const JavaByteRange&)` over [position, limit) of the array, in order, in
// pieces of at most kJavaArrayPieceLength bytes (none for an empty range). `consume` must not
// call into Java. False (with a pending exception) when the range is refused or the JVM
// cannot pin the array.
template <typename Consumer>
bool ForEachJavaArrayPiece(JNIEnv* env, jbyteArray array, jlong position, jlong limit,
                           Consumer&& consume) {
  if (!CheckJavaArrayRange(env, array, position, limit)) return false;
  for (jlong at = position; at < limit;) {
    const jlong piece =
        limit - at < jlong{kJavaArrayPieceLength} ? limit - at : jlong{kJavaArrayPieceLength};
    void* elements = env->GetPrimitiveArrayCritical(array, nullptr);
    // Null only when the JVM is out of memory; its OutOfMemoryError is pending.
    if (elements == nullptr) return false;
    consume(
        JavaByteRange{static_cast<const uint8_t*>(elements) + at, static_cast<uint32_t>(piece)});
    env->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
    at += piece;
  }
  return true;
}

}  // namespace kelvane
