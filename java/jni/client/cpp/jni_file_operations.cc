// The exports that open and create files, move data between an open file and direct Java
// buffers, and close it. They run on the calling Java thread; a file handle is the address
// of the adapter's FileHandle, valid from open, openById or create until close returns.
#include <jni.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "JNI/JNI.pb.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "posix/highlevel_adapter.h"

namespace kelvane {

namespace {

constexpr const char* kNonDirectBuffer = "Non-direct ByteBuffers are not supported";

// The I/O policy argument: none for a null array, -22 for bytes that do not parse.
std::optional<pbrpc::IoPolicy> IoPolicyArgument(JNIEnv* env, jbyteArray array,
                                                const char* export_name) {
  if (array == nullptr) return std::nullopt;
  pbrpc::IoPolicy policy;
  RequireMessageArgument(env, array, &policy, export_name, "the I/O policy");
  return policy;
}

const pbrpc::IoPolicy* PolicyOrNull(const std::optional<pbrpc::IoPolicy>& policy) {
  return policy ? &*policy : nullptr;
}

// An opened file whose handle has not reached Java yet: released again unless handed out,
// so an answer that cannot be delivered leaves no file open.
class PendingOpenFile {
 public:
  PendingOpenFile(HighlevelAdapter* adapter, FileHandle* file) : adapter_(adapter), file_(file) {}
  ~PendingOpenFile() {
    if (file_ != nullptr) adapter_->release(/*lock_owner=*/0, &file_);
  }
  PendingOpenFile(const PendingOpenFile&) = delete;
  PendingOpenFile& operator=(const PendingOpenFile&) = delete;

  FileHandle* get() const { return file_; }
  void HandOut() { file_ = nullptr; }

 private:
  HighlevelAdapter* const adapter_;
  FileHandle* file_;
};

// Writes the OpenResponse of a successful open into the caller's buffer: its size, or -5
// with the file released again.
jint AnswerOpen(JNIEnv* env, HighlevelAdapter* adapter, FileHandle* file,
                std::optional<int64_t> file_size, jobject result) {
  PendingOpenFile pending(adapter, file);
  jni::OpenResponse response;
  response.set_file_handle(FileHandleToJava(file));
  response.set_file_was_repaired(file->SizeRepairedOnOpen());
  if (file_size) response.set_file_size(*file_size);
  const int written = WriteMessageToBuffer(env, result, response,
                                           "Failed to serialize stat to given buffer. ", -EIO);
  if (written >= 0) pending.HandOut();
  return written;
}

}  // namespace

}  // namespace kelvane

using kelvane::FileHandleOf;
using kelvane::JniOperationContext;
using kelvane::JniSynchronousCall;
using kelvane::RunErrnoExport;

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_open(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jint flags, jobject result, jboolean no_atime, jboolean no_encryption_keys,
    jbyteArray io_policy, jboolean validate_file_size) {
  static constexpr const char* kExport = "open";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "OPEN", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const std::optional<kelvane::pbrpc::IoPolicy> policy =
        kelvane::IoPolicyArgument(env, io_policy, kExport);
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::FileHandle* file = nullptr;
    // The adapter's first flag is the no-atime one.
    const int opened =
        call.adapter().open(native_path.c_str(), flags, &file, /*page_cache_mode=*/nullptr,
                            no_atime != JNI_FALSE, no_encryption_keys != JNI_FALSE,
                            kelvane::PolicyOrNull(policy), validate_file_size != JNI_FALSE);
    if (opened < 0) return opened;
    return kelvane::AnswerOpen(env, &call.adapter(), file, std::nullopt, result);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_openById(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume, jlong file_id, jint flags, jlong estimated_file_size, jboolean place_if_missing,
    jboolean no_atime, jboolean no_encryption_keys, jobject result, jbyteArray io_policy,
    jboolean validate_file_size, jint open_by_id_mode) {
  static constexpr const char* kExport = "openById";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "OPEN_BY_ID", retry_mode, adapter_handle);
    const std::optional<std::string> volume_name = kelvane::JStringToString(env, volume);
    const std::optional<kelvane::pbrpc::IoPolicy> policy =
        kelvane::IoPolicyArgument(env, io_policy, kExport);
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::FileHandle* file = nullptr;
    struct stat attributes {};
    const int opened = call.adapter().openById(
        kelvane::CStringOrNull(volume_name), file_id, /*snapshot_version=*/0, flags,
        estimated_file_size, &file, &attributes, place_if_missing != JNI_FALSE,
        no_atime != JNI_FALSE, no_encryption_keys != JNI_FALSE, kelvane::PolicyOrNull(policy),
        validate_file_size != JNI_FALSE, open_by_id_mode);
    if (opened < 0) return opened;
    return kelvane::AnswerOpen(env, &call.adapter(), file, attributes.st_size, result);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_client_JniAdapterBridge_create(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jint mode, jint flags, jlong expected_file_size, jbyteArray io_policy) {
  static constexpr const char* kExport = "create";
  return RunErrnoExport<jlong>(kExport, [&]() -> jlong {
    const JniSynchronousCall call(kExport, "CREATE", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const std::optional<kelvane::pbrpc::IoPolicy> policy =
        kelvane::IoPolicyArgument(env, io_policy, kExport);
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::FileHandle* file = nullptr;
    const int created = call.adapter().createWithFileSizeEstimate(
        native_path.c_str(), static_cast<uint32_t>(mode), flags, expected_file_size, &file,
        /*page_cache_mode=*/nullptr, /*text=*/nullptr, kelvane::PolicyOrNull(policy));
    if (created < 0) return created;
    return kelvane::FileHandleToJava(file);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_read(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jlong file_handle,
    jlong offset, jint length, jobject buffer) {
  static constexpr const char* kExport = "read";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    static const kelvane::JniOperationCounters kCounters =
        kelvane::ResolveJniOperationCounters("READ");
    const JniSynchronousCall call(kExport, kCounters, retry_mode, adapter_handle);
    uint8_t* const data = kelvane::GetDirectBufferData(env, buffer);
    if (data == nullptr) {
      kelvane::ThrowIllegalArgumentException(env, kelvane::kNonDirectBuffer);
      return 0;
    }
    // The data lands in the buffer from its first byte: the length must fit it. Every buffer
    // fits a read of nothing, so that one does not ask the JVM for the capacity.
    if (length != 0) {
      const auto capacity = static_cast<int64_t>(env->GetDirectBufferCapacity(buffer));
      if (length < 0 || length > capacity) {
        kelvane::ThrowIllegalArgumentException(env, "Read length " + std::to_string(length) +
                                                        " does not fit a buffer of capacity " +
                                                        std::to_string(capacity));
        return 0;
      }
    }
    const JniOperationContext context;
    kelvane::ReadResultCollector collector(length, data);
    return call.adapter().read(collector.GetView(), static_cast<uint64_t>(length), offset,
                               FileHandleOf(file_handle), /*callback=*/{});
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_nativeWrite(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jlong file_handle,
    jlong offset, jobject buffer, jlong buffer_start, jlong buffer_end) {
  static constexpr const char* kExport = "nativeWrite";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    static const kelvane::JniOperationCounters kCounters =
        kelvane::ResolveJniOperationCounters("WRITE");
    const JniSynchronousCall call(kExport, kCounters, retry_mode, adapter_handle);
    const kelvane::DirectBuffer memory = kelvane::GetDirectBuffer(env, buffer);
    if (memory.data == nullptr) {
      kelvane::ThrowIllegalArgumentException(env, kelvane::kNonDirectBuffer);
      return 0;
    }
    // A Java buffer holds less than 2 GiB, so a range inside it has an int length.
    if (buffer_start < 0 || buffer_start > buffer_end || buffer_end > memory.capacity) {
      kelvane::ThrowIllegalArgumentException(
          env, "Buffer range [" + std::to_string(buffer_start) + ", " + std::to_string(buffer_end) +
                   ") does not fit a buffer of capacity " + std::to_string(memory.capacity));
      return 0;
    }
    const JniOperationContext context;
    const int64_t written =
        call.adapter().write(reinterpret_cast<const char*>(memory.data + buffer_start),
                             static_cast<uint64_t>(buffer_end - buffer_start), offset,
                             /*sync=*/false, FileHandleOf(file_handle), /*callback=*/{});
    return static_cast<jint>(written);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_nativeTruncate(
    JNIEnv* /*env*/, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jlong file_handle,
    jlong new_size) {
  static constexpr const char* kExport = "nativeTruncate";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "TRUNCATE", retry_mode, adapter_handle);
    const JniOperationContext context;
    return call.adapter().ftruncate(new_size, FileHandleOf(file_handle));
  });
}

// No operation scope and no retry mode of its own: the thread's mode applies.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_nativeMerge(
    JNIEnv* /*env*/, jclass /*clazz*/, jlong adapter_handle, jlong file_handle, jlong range_begin,
    jint range_end, jlong merge_value) {
  static constexpr const char* kExport = "nativeMerge";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, /*operation_name=*/nullptr, /*retry_mode=*/0,
                                  adapter_handle);
    const JniOperationContext context;
    return call.adapter().merge(FileHandleOf(file_handle), range_begin, range_end, merge_value);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_fsync(
    JNIEnv* /*env*/, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jlong file_handle,
    jboolean data_sync) {
  static constexpr const char* kExport = "fsync";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "FSYNC", retry_mode, adapter_handle);
    const JniOperationContext context;
    return call.adapter().fsync(FileHandleOf(file_handle), data_sync != JNI_FALSE);
  });
}

// Flush and release always both run; the flush's failure wins. The Java handle is invalid
// afterwards whatever the result.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_close(
    JNIEnv* /*env*/, jclass /*clazz*/, jlong adapter_handle, jint retry_mode,
    jbyteArray /*credentials*/, jlong file_handle) {
  static constexpr const char* kExport = "close";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "CLOSE", retry_mode, adapter_handle);
    const JniOperationContext context;
    kelvane::FileHandle* file = FileHandleOf(file_handle);
    const int flushed = call.adapter().flush(file);
    const int released = call.adapter().release(/*lock_owner=*/0, &file);
    return flushed != 0 ? flushed : released;
  });
}
