// The natives of the Java class NativeCrc: CRC-32C of a range of a direct ByteBuffer (read in
// place) or of a byte array, started afresh, continued from an earlier CRC, or followed by
// zero bytes. Stateless; any thread. A refused argument is an IllegalArgumentException and 0.
#include <jni.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/crc32c.h"
#include "java_byte_range.h"
#include "jni_frame.h"

namespace kelvane {
namespace {

// The CRC routines take an int32 length; a checked range may be up to 4 GiB - 1.
constexpr uint32_t kCrcPieceLength = uint32_t{1} << 30;

// `previous` (a finished CRC, 0 for none) continued over the range.
uint32_t CrcOfJavaRange(uint32_t previous, const JavaByteRange& range) {
  const uint8_t* data = range.data;
  uint32_t left = range.length;
  uint32_t crc = previous;
  do {
    const uint32_t piece = left < kCrcPieceLength ? left : kCrcPieceLength;
    crc = Crc32cUpdate(crc, data, static_cast<int32_t>(piece));
    data += piece;
    left -= piece;
  } while (left > 0);
  return crc;
}

// A finished CRC continued over `padding_bytes` zero bytes (none when not positive), fed
// from a constant block.
uint32_t PaddedCrc(uint32_t crc, jint padding_bytes) {
  static constexpr uint8_t kZeroBlock[1024] = {};
  for (int32_t left = padding_bytes; left > 0; left -= 1024) {
    crc = Crc32cUpdate(crc, kZeroBlock, left < 1024 ? left : 1024);
  }
  return crc;
}

uint32_t PaddedCrcOfJavaRange(const JavaByteRange& range, jint padding_bytes) {
  if (range.length <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return Crc32cWithZeros(range.data, static_cast<int32_t>(range.length), padding_bytes);
  }
  return PaddedCrc(CrcOfJavaRange(0, range), padding_bytes);
}

jint CrcToJint(uint32_t crc) { return static_cast<jint>(crc); }

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsi(
    JNIEnv* env, jclass, jobject buffer, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("computeCrc32iScsi", jint{0}, [&] {
    const std::optional<JavaByteRange> range = DirectBufferRange(env, buffer, position, limit);
    return range ? CrcToJint(CrcOfJavaRange(0, *range)) : 0;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_NativeCrc_updateCrc32iScsi(
    JNIEnv* env, jclass, jint crc, jobject buffer, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("updateCrc32iScsi", jint{0}, [&] {
    const std::optional<JavaByteRange> range = DirectBufferRange(env, buffer, position, limit);
    return range ? CrcToJint(CrcOfJavaRange(static_cast<uint32_t>(crc), *range)) : 0;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsiForByteArray(
    JNIEnv* env, jclass, jbyteArray array, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("computeCrc32iScsiForByteArray", jint{0}, [&] {
    uint32_t crc = 0;
    const bool read = ForEachJavaArrayPiece(
        env, array, position, limit, [&](const auto& piece) { crc = CrcOfJavaRange(crc, piece); });
    return read ? CrcToJint(crc) : 0;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_NativeCrc_updateCrc32iScsiForByteArray(
    JNIEnv* env, jclass, jint crc, jbyteArray array, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("updateCrc32iScsiForByteArray", jint{0}, [&] {
    uint32_t continued = static_cast<uint32_t>(crc);
    const bool read = ForEachJavaArrayPiece(env, array, position, limit, [&](const auto& piece) {
      continued = CrcOfJavaRange(continued, piece);
    });
    return read ? CrcToJint(continued) : 0;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsiWithPadding(
    JNIEnv* env, jclass, jobject buffer, jint padding_bytes, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("computeCrc32iScsiWithPadding", jint{0}, [&] {
    const std::optional<JavaByteRange> range = DirectBufferRange(env, buffer, position, limit);
    return range ? CrcToJint(PaddedCrcOfJavaRange(*range, padding_bytes)) : 0;
  });
}

extern "C" JNIEXPORT jint JNICALL
Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsiWithPaddingForByteArray(
    JNIEnv* env, jclass, jbyteArray array, jint padding_bytes, jlong position, jlong limit) {
  using namespace kelvane;
  return RunJniExport("computeCrc32iScsiWithPaddingForByteArray", jint{0}, [&] {
    uint32_t crc = 0;
    const bool read = ForEachJavaArrayPiece(
        env, array, position, limit, [&](const auto& piece) { crc = CrcOfJavaRange(crc, piece); });
    return read ? CrcToJint(PaddedCrc(crc, padding_bytes)) : 0;
  });
}
