// The natives of the Java class NativeMD5: an MD5 digest state per Java object, whose address
// the object keeps in its long field "ctx" (0 while it has none). `initialize` replaces the
// state (freeing an earlier one), `compute` consumes it. Update or compute without a state
// throw IllegalStateException instead of touching freed or missing memory. One Java object is
// used by one thread at a time; different objects are independent.
#include <jni.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/md5.h"
#include "java_byte_range.h"
#include "jni_frame.h"

namespace kelvane {
namespace {

constexpr char kMd5StateMissing[] = "MD5 state is not initialised";

// The field "ctx" of the object; null (with a pending Java error) when the class lacks it.
jfieldID Md5StateField(JNIEnv* env, jobject self) {
  jclass type = env->GetObjectClass(self);
  jfieldID field = env->GetFieldID(type, "ctx", "J");
  env->DeleteLocalRef(type);
  return field;
}

MD5* Md5StateOf(JNIEnv* env, jobject self, jfieldID field) {
  return reinterpret_cast<MD5*>(static_cast<intptr_t>(env->GetLongField(self, field)));
}

void SetMd5State(JNIEnv* env, jobject self, jfieldID field, MD5* state) {
  env->SetLongField(self, field, static_cast<jlong>(reinterpret_cast<intptr_t>(state)));
}

// The object's state for an update or compute; null with a pending exception when it has none.
MD5* RequireMd5State(JNIEnv* env, jobject self, jfieldID* field) {
  *field = Md5StateField(env, self);
  if (*field == nullptr) return nullptr;
  MD5* state = Md5StateOf(env, self, *field);
  if (state == nullptr) ThrowIllegalStateException(env, kMd5StateMissing);
  return state;
}

void UpdateMd5(MD5* state, const JavaByteRange& range) {
  if (range.length > 0) state->update(range.data, range.length);
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_NativeMD5_initialize(JNIEnv* env,
                                                                               jobject self) {
  using namespace kelvane;
  RunJniExport("NativeMD5.initialize", [&] {
    jfieldID field = Md5StateField(env, self);
    if (field == nullptr) return;
    // The field is cleared first: should MD5 be unavailable, no freed state stays behind.
    delete Md5StateOf(env, self, field);
    SetMd5State(env, self, field, nullptr);
    SetMd5State(env, self, field, new MD5());
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_NativeMD5_nativeUpdateMd5(
    JNIEnv* env, jobject self, jobject buffer, jlong position, jlong limit) {
  using namespace kelvane;
  RunJniExport("nativeUpdateMd5", [&] {
    jfieldID field = nullptr;
    MD5* state = RequireMd5State(env, self, &field);
    if (state == nullptr) return;
    const std::optional<JavaByteRange> range = DirectBufferRange(env, buffer, position, limit);
    if (range) UpdateMd5(state, *range);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_NativeMD5_nativeUpdateMd5ForByteArray(
    JNIEnv* env, jobject self, jbyteArray array, jlong position, jlong limit) {
  using namespace kelvane;
  RunJniExport("nativeUpdateMd5ForByteArray", [&] {
    jfieldID field = nullptr;
    MD5* state = RequireMd5State(env, self, &field);
    if (state == nullptr) return;
    ForEachJavaArrayPiece(env, array, position, limit,
                          [&](const JavaByteRange& piece) { UpdateMd5(state, piece); });
  });
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_kelvane_bridge_NativeMD5_compute(JNIEnv* env,
                                                                                  jobject self) {
  using namespace kelvane;
  return RunJniExport("NativeMD5.compute", static_cast<jbyteArray>(nullptr), [&]() -> jbyteArray {
    jfieldID field = nullptr;
    MD5* state = RequireMd5State(env, self, &field);
    if (state == nullptr) return nullptr;
    // Consumed whatever follows: the object needs initialize again.
    SetMd5State(env, self, field, nullptr);
    const std::unique_ptr<MD5> consumed(state);
    unsigned char digest[kMd5DigestSize];
    consumed->digest(digest);
    jbyteArray result = env->NewByteArray(static_cast<jsize>(kMd5DigestSize));
    if (result == nullptr) return nullptr;
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(kMd5DigestSize),
                            reinterpret_cast<const jbyte*>(digest));
    return result;
  });
}
