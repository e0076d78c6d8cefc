// The erasure-coding maintenance exports: four repairs of one segment of an open file
// (failures as a pending PosixErrorException), the consistency check (a negative errno and a
// JniEcError record in the caller's buffer) and two queries answered on the "jni" pool
// through a Java callback.
//
// None of them takes caller credentials or installs an operation context: the work runs
// without a caller identity, so the Java service must only let trusted callers reach them.
#include "jni_ec_operations.h"

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "jni_adapter_handle.h"
#include "jni_callback.h"
#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "jni_thread_pool_executor.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The errno of the record that pre-fills a consistency check's buffer: no error.
constexpr int32_t kNoErrno = 9999;

// The stripe numbers of a Java array, in order; nothing for a null array.
std::optional<std::vector<int32_t>> ReadStripes(JNIEnv* env, jintArray stripes) {
  if (stripes == nullptr) return std::nullopt;
  std::vector<int32_t> result;
  const jsize length = env->GetArrayLength(stripes);
  if (length <= 0) return result;
  jint* elements = env->GetIntArrayElements(stripes, nullptr);
  if (elements == nullptr) return std::nullopt;  // out of memory: an exception is pending
  result.assign(elements, elements + length);
  env->ReleaseIntArrayElements(stripes, elements, JNI_ABORT);
  return result;
}

// The caller's input every synchronous export here needs; on failure `*problem` says why.
HighlevelAdapter* CheckCallerInput(jlong handle, jint retry_mode, jlong file_handle,
                                   std::string* problem) {
  HighlevelAdapter* adapter = CheckAdapterArguments(handle, retry_mode, problem);
  if (adapter != nullptr && file_handle == 0) {
    *problem = "no file handle";
    return nullptr;
  }
  return adapter;
}

// A repair export: checks the caller's input (IllegalArgumentException), opens the frame and
// runs `work` (adapter, file handle) -> the adapter's int result, turning its exceptions into
// a pending PosixErrorException. A negative result becomes a PosixErrorException with that
// errno. Returns the result, or nothing when a Java exception is pending.
template <typename Work>
std::optional<int> RunRepair(JNIEnv* env, const char* export_name, const char* operation_name,
                             jlong handle, jint retry_mode, jlong file_handle, Work&& work) {
  std::string problem;
  HighlevelAdapter* adapter = CheckCallerInput(handle, retry_mode, file_handle, &problem);
  if (adapter == nullptr) {
    ThrowIllegalArgumentException(env, std::string(export_name) + ": " + problem);
    return std::nullopt;
  }
  JniCallFrame frame(operation_name, retry_mode);
  // The service's own identity, as the other exports on open file handles use.
  const JniOperationContext context;
  std::optional<int> result;
  try {
    CallWithPosixErrorException(env, [&] { result = work(adapter, FileHandleOf(file_handle)); });
  } catch (const std::exception& e) {
    // Not one of the client's own exceptions; Java must still learn that the work failed.
    KLOG_ERROR << export_name << ": unexpected exception: " << e.what();
    throwPosixErrorException(env, EIO, std::string("Unexpected error: ") + e.what());
    return std::nullopt;
  }
  if (!result.has_value() || env->ExceptionCheck()) return std::nullopt;
  if (*result < 0) {
    throwPosixErrorException(
        env, -*result, std::string(export_name) + " refused: errno " + std::to_string(-*result));
    return std::nullopt;
  }
  return result;
}

// The stripes argument of a repair, or an IllegalArgumentException for a null array.
std::optional<std::vector<int32_t>> RequireStripes(JNIEnv* env, const char* export_name,
                                                   jintArray stripes) {
  std::optional<std::vector<int32_t>> list = ReadStripes(env, stripes);
  if (!list.has_value() && !env->ExceptionCheck()) {
    ThrowIllegalArgumentException(env, std::string(export_name) + ": no stripes array");
  }
  return list;
}

// The RPC retry mode an open answer asks for; forever when it names none.
RpcRetryMode RetryModeOfOpenResponse(const pbrpc::openResponse& response) {
  return RpcRetryModeFromConfig(response.effective_io_policy().rpc_retry_mode());
}

// Opens a handle from the caller's open answer for one asynchronous query. Throws what the
// open throws.
struct QueryFile {
  QueryFile(jlong adapter_handle, const pbrpc::openResponse& response) {
    adapter = AdapterOf(adapter_handle);
    if (adapter == nullptr) {
      throw PosixErrorException(EINVAL,
                                "No client adapter for handle " + std::to_string(adapter_handle));
    }
    handle.reset(adapter->openWithResponse(response, /*flags=*/0, true, true));
    if (handle == nullptr) throw PosixErrorException(EIO, "Open answer gave no file handle");
  }
  // Closes the handle; throws what the close throws.
  void Close() { handle.release()->Release(/*path=*/nullptr); }
  // A handle the query did not close (it failed) is closed here; a close error then is only
  // logged, the query's own failure is what the caller hears of.
  ~QueryFile() {
    if (handle == nullptr) return;
    try {
      handle.release()->Release(/*path=*/nullptr);
    } catch (const std::exception& e) {
      KLOG_WARNING << "Closing the handle of a failed query: " << e.what();
    }
  }
  QueryFile(const QueryFile&) = delete;
  QueryFile& operator=(const QueryFile&) = delete;

  HighlevelAdapter* adapter = nullptr;
  std::unique_ptr<FileHandle> handle;
};

// The common part of the asynchronous exports: the callback, the parsed open answer, the
// task. `query` (adapter, file handle) -> the result message runs on the pool.
template <typename Query>
void StartQuery(JNIEnv* env, const char* export_name, const char* operation_name,
                jlong adapter_handle, jbyteArray open_response, jobject java_callback,
                Query query) {
  if (java_callback == nullptr) {
    ThrowIllegalArgumentException(env, std::string(export_name) + ": no callback");
    return;
  }
  auto callback = std::make_unique<JniCallback>(env, java_callback, operation_name);
  auto response = std::make_shared<pbrpc::openResponse>();
  const bool parsed = ParseFromJByteArray(env, open_response, response.get());
  StartAsyncJniOperation(
      env, HandleOf(adapter_handle),
      [adapter_handle, response, parsed, query = std::move(query)](JniCallback* callback) {
        if (!parsed) throw PosixErrorException(EINVAL, "Malformed open response");
        // The pool's thread carries no identity of its own: the query opens the file as the
        // service, as the exports on open file handles do.
        const JniOperationContext context;
        ScopedRpcRetryMode retry_mode(RetryModeOfOpenResponse(*response));
        QueryFile file(adapter_handle, *response);
        auto result = query(file.adapter, file.handle.get());
        file.Close();
        callback->CallOnSuccess(result);
      },
      std::move(callback));
}

}  // namespace

int handleEcError(JNIEnv* env, const EcErrorException& exception, jobject buffer) {
  if (buffer != nullptr) {
    jni::JniEcError error;
    const int32_t code = exception.ec_error();
    if (jni::JniEcError_EcErrorCode_IsValid(code)) {
      error.set_ec_error_code(static_cast<jni::JniEcError_EcErrorCode>(code));
    } else {
      KLOG_ERROR << "Erasure-coding error code " << code << " unknown to JniEcError";
      error.set_ec_error_code(jni::JniEcError::NO_EC_ERROR);
    }
    error.set_message(exception.what());
    const size_t size = error.ByteSizeLong();
    const DirectBuffer memory = GetDirectBuffer(env, buffer);
    const bool written =
        memory.data != nullptr && memory.capacity >= static_cast<int64_t>(size) &&
        error.SerializeToArray(memory.data,
                               static_cast<int>(std::min<int64_t>(memory.capacity, INT_MAX)));
    if (!written) {
      KLOG_ERROR << "Failed to serialize JniEcError to given buffer. " << size << " "
                 << memory.capacity;
      return -EIO;
    }
    if (!SetBufferLimit(env, buffer, static_cast<int>(size))) return -EIO;
  }
  const int fuse_error = exception.posix_errno();
  if (fuse_error <= 0) {
    KLOG_ERROR << "Erasure-coding failure without an errno (" << fuse_error
               << "): " << exception.what();
    return -EIO;
  }
  return -fuse_error;
}

}  // namespace kelvane

using kelvane::EcErrorException;
using kelvane::FileHandle;
using kelvane::HighlevelAdapter;
using kelvane::RunJniExport;

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_nativeCatchUp(
    JNIEnv* env, jclass, jlong handle, jint retry_mode, jlong file_handle, jlong segment_offset,
    jintArray stripes) {
  RunJniExport("nativeCatchUp", [&] {
    const auto list = kelvane::RequireStripes(env, "nativeCatchUp", stripes);
    if (!list.has_value()) return;
    kelvane::RunRepair(env, "nativeCatchUp", "CATCHUP_SEGMENT", handle, retry_mode, file_handle,
                       [&](HighlevelAdapter* adapter, FileHandle* fh) {
                         return adapter->CatchUp(fh, segment_offset, *list);
                       });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_rebuildObject(
    JNIEnv* env, jclass, jlong handle, jint retry_mode, jlong file_handle, jlong segment_offset,
    jlong object_number, jintArray stripes) {
  RunJniExport("rebuildObject", [&] {
    const auto list = kelvane::RequireStripes(env, "rebuildObject", stripes);
    if (!list.has_value()) return;
    kelvane::RunRepair(env, "rebuildObject", "REBUILD_OBJECT", handle, retry_mode, file_handle,
                       [&](HighlevelAdapter* adapter, FileHandle* fh) {
                         return adapter->RebuildObject(fh, segment_offset, object_number, *list);
                       });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_rebuildStripes(
    JNIEnv* env, jclass, jlong handle, jint retry_mode, jlong file_handle, jlong segment_offset,
    jintArray stripes) {
  RunJniExport("rebuildStripes", [&] {
    const auto list = kelvane::RequireStripes(env, "rebuildStripes", stripes);
    if (!list.has_value()) return;
    kelvane::RunRepair(env, "rebuildStripes", "REBUILD_STRIPES", handle, retry_mode, file_handle,
                       [&](HighlevelAdapter* adapter, FileHandle* fh) {
                         return adapter->RebuildStripes(fh, segment_offset, *list);
                       });
  });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_kelvane_client_JniAdapterBridge_convertEcEncryption(
    JNIEnv* env, jclass, jlong handle, jint retry_mode, jlong file_handle, jlong segment_offset) {
  return RunJniExport("convertEcEncryption", static_cast<jboolean>(JNI_FALSE), [&] {
    const std::optional<int> converted =
        kelvane::RunRepair(env, "convertEcEncryption", "CONVERT_EC_ENCRYPTION", handle, retry_mode,
                           file_handle, [&](HighlevelAdapter* adapter, FileHandle* fh) {
                             return adapter->CovertEcEncrpytion(fh, segment_offset);
                           });
    return static_cast<jboolean>(converted.value_or(0) != 0 ? JNI_TRUE : JNI_FALSE);
  });
}

extern "C" JNIEXPORT jint JNICALL
Java_com_kelvane_client_JniAdapterBridge_checkConsistencyAndRepair(JNIEnv* env, jclass,
                                                                   jlong handle, jint retry_mode,
                                                                   jlong file_handle,
                                                                   jlong segment_offset,
                                                                   jobject error_buffer) {
  return RunJniExport("checkConsistencyAndRepair", static_cast<jint>(-EIO), [&]() -> jint {
    std::string problem;
    HighlevelAdapter* adapter =
        kelvane::CheckCallerInput(handle, retry_mode, file_handle, &problem);
    if (adapter == nullptr) {
      KLOG_ERROR << "checkConsistencyAndRepair: " << problem;
      return -EINVAL;
    }
    kelvane::JniCallFrame frame("CHECK_CONSISTENCY", retry_mode);
    const kelvane::JniOperationContext context;
    // Until the check says otherwise the buffer reports no error; a buffer too small even for
    // that is logged and the check runs anyway.
    kelvane::handleEcError(
        env, EcErrorException(kelvane::kNoErrno, EcErrorException::NO_EC_ERROR, ""), error_buffer);
    try {
      return adapter->CheckConsistencyAndRepair(kelvane::FileHandleOf(file_handle), segment_offset);
    } catch (const EcErrorException& e) {
      return kelvane::handleEcError(env, e, error_buffer);
    } catch (const kelvane::PosixErrorException& e) {
      KLOG_ERROR << "checkConsistencyAndRepair: " << e.what();
      return e.posix_errno() > 0 ? -e.posix_errno() : -EIO;
    } catch (const kelvane::KelvaneException& e) {
      KLOG_ERROR << "checkConsistencyAndRepair: " << e.what();
      return -EIO;
    }
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_getRebuildStateAsync(
    JNIEnv* env, jclass, jlong handle, jbyteArray open_response, jlong segment_offset,
    jobject callback) {
  RunJniExport("getRebuildStateAsync", [&] {
    kelvane::StartQuery(env, "getRebuildStateAsync", "GET_REBUILD_STATE_ASYNC", handle,
                        open_response, callback,
                        [segment_offset](HighlevelAdapter* adapter, FileHandle* fh) {
                          kelvane::jni::EcRebuildState state;
                          const int result = adapter->GetRebuildState(fh, segment_offset, &state);
                          if (result < 0) {
                            throw kelvane::PosixErrorException(-result, "GetRebuildState refused");
                          }
                          return state;
                        });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_validateFileSizeAsync(
    JNIEnv* env, jclass, jlong handle, jbyteArray open_response, jobject callback) {
  RunJniExport("validateFileSizeAsync", [&] {
    kelvane::StartQuery(env, "validateFileSizeAsync", "VALIDATE_FILE_SIZE_ASYNC", handle,
                        open_response, callback, [](HighlevelAdapter*, FileHandle* fh) {
                          kelvane::jni::ValidateFileSizeResponse response;
                          // Checks the segments' sizes and reports the size to the metadata
                          // service.
                          response.set_file_size(fh->MaybePushFileSizeToMetadata());
                          return response;
                        });
  });
}
