// The frame every export of the client bridge runs in, and the helpers the exports share:
// the operation scope that counts calls in "/jni/ops_total" and "/jni/ops_in_flight", the
// caller's retry mode, the caller's identity (`JniOperationContext`), argument conversion,
// result buffers and the two ways of signalling failure to Java (negative errnos, Java
// exceptions).
//
// Rules every export keeps, because the library lives inside the JVM:
// - No C++ exception crosses into Java: every export body runs in `RunJniExport`.
// - Java arguments never end the process: paths or names holding NUL bytes, message bytes that
//   do not parse completely, null names, parent id 0 and a null file handle are -22 (or an
//   IllegalArgumentException where the export signals by exception).
// - Java classes and method ids come from `GetJniClasses` (resolved on a Java thread when the
//   library is loaded), never from FindClass on a natively attached thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "metrics/striped_qualified_gauge_metric.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kelvane {

class HighlevelAdapter;

// ---- Java classes, resolved once on a Java thread ----

// Global references and method ids the bridge calls. A class the JVM does not have stays null
// (with its methods); the code that needs it then logs an Error and fails the call instead
// of touching the JVM.
struct JniClasses {
  jclass exception = nullptr;                   // java/lang/Exception
  jclass illegal_argument_exception = nullptr;  // java/lang/IllegalArgumentException
  jclass illegal_state_exception = nullptr;     // java/lang/IllegalStateException
  jclass unsupported_operation_exception = nullptr;  // java/lang/UnsupportedOperationException
  jclass buffer = nullptr;                      // java/nio/Buffer
  jmethodID buffer_limit = nullptr;             // limit(I)Ljava/nio/Buffer;
  jclass posix_errno = nullptr;                 // com/kelvane/proto/RPC$POSIXErrno
  jmethodID posix_errno_for_number = nullptr;   // static forNumber
  jclass posix_error_exception = nullptr;       // com/kelvane/foundation/PosixErrorException
  jmethodID posix_error_exception_init = nullptr;
  jclass callback = nullptr;                       // com/kelvane/client/JniCallback
  jmethodID callback_on_success = nullptr;         // callOnSuccess(Ljava/nio/ByteBuffer;)V
  jmethodID callback_on_error = nullptr;           // callOnError(Ljava/nio/ByteBuffer;)V
  jclass buffer_pool = nullptr;                    // com/kelvane/foundation/buffer/BufferPool
  jmethodID buffer_pool_allocate = nullptr;        // static allocate(I)L...ReusableBuffer;
  jmethodID buffer_pool_free = nullptr;            // static free(L...ReusableBuffer;)V
  jclass reusable_buffer = nullptr;                // com/kelvane/foundation/buffer/ReusableBuffer
  jmethodID reusable_buffer_get_buffer = nullptr;  // getBuffer()Ljava/nio/ByteBuffer;
};

// Resolves the classes with `env` (a Java thread) unless done; clears any Java exception a
// missing class raised. Called by JNI_OnLoad and again by createAdapter. Thread-safe.
void ResolveJniClasses(JNIEnv* env);
// The resolved classes (all null before the first `ResolveJniClasses`).
const JniClasses& GetJniClasses();
// The JVM the library was loaded into; null before JNI_OnLoad.
JavaVM* GetJavaVm();

// ---- The caller's identity ----

// The credentials an export received, parsed: a message of the process's table of parsed
// credentials (kept until exit, never changed; see RequireCallerCredentials), or one of the
// call's own when the table does not keep them. Neither means none were given.
struct JniCallerCredentials {
  const pbrpc::UserCredentials* kept = nullptr;
  std::optional<pbrpc::UserCredentials> owned;
};

// The operation context of one export call. Constructing it installs it as the thread's
// current context; destroying it clears the thread's context (or puts back the one it
// replaced).
class JniOperationContext : public OperationContext {
 public:
  // Without credentials: uid and gid -1, this process's pid, process name "S3".
  JniOperationContext();
  // From credentials: with a `username`, uid = low 16 bits of the standard string hash of the
  // name, process name "S3", the credentials kept and the user name set; without one, as
  // above but process name "Internal Client" and no credentials. Taken by value: the exports
  // hand over the credentials they just decoded.
  explicit JniOperationContext(pbrpc::UserCredentials credentials);
  // The same from credentials an export took with RequireCallerCredentials; a kept message is
  // used in place, not copied.
  explicit JniOperationContext(JniCallerCredentials credentials);
  ~JniOperationContext() override;
  JniOperationContext(const JniOperationContext&) = delete;
  JniOperationContext& operator=(const JniOperationContext&) = delete;

  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* cache) override;
  std::string GetUsername(CredentialsCache* cache) override;
  void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) override;
  OperationContext* Clone() override;

 private:
  struct CloneTag {};
  JniOperationContext(const JniOperationContext& other, CloneTag);
  void Install();
  // Takes `credentials` (null for none) as the caller's identity, then installs the context.
  void Adopt(const pbrpc::UserCredentials* credentials);
  // The call's own message, when the credentials are not a kept one.
  std::optional<pbrpc::UserCredentials> owned_credentials_;
  // Only a call with a user name has credentials: `owned_credentials_` or a kept message.
  const pbrpc::UserCredentials* credentials_ = nullptr;
  bool installed_ = false;  // clones are not installed
  // The context this one replaced on the thread (a Java callback that calls an export), put
  // back at destruction.
  OperationContext* previous_ = nullptr;
};

// ---- The per-call frame ----

// The entries of one operation in "/jni/ops_total" and "/jni/ops_in_flight".
struct JniOperationCounters {
  StripedQualifiedGaugeMetric::Entry* total = nullptr;
  StripedQualifiedGaugeMetric::Entry* in_flight = nullptr;

  // An operation's start and end; nothing for the empty entries of a frame without a scope.
  void Start() const {
    if (total == nullptr) return;
    total->IncrementBy(1);
    in_flight->IncrementBy(1);
  }
  void End() const {
    if (in_flight != nullptr) in_flight->DecrementBy(1);
  }
};

// The entries of `operation_name`, created when absent (takes the metrics' mutex). Entries
// live as long as the process, so an export on the data path keeps its own in a
// function-local static and its calls look nothing up.
JniOperationCounters ResolveJniOperationCounters(const char* operation_name);

// Counts one call of `operation_name`: +1 on "/jni/ops_total" and "/jni/ops_in_flight"
// (qualifier "op=" + name) now, -1 on "/jni/ops_in_flight" at destruction. Lock-free once the
// thread has called the operation (the name's address is the key): many Java threads calling
// one export do not serialise on the metrics.
class JniOperationScope {
 public:
  explicit JniOperationScope(const char* operation_name);
  // The same with the operation's entries already resolved. Inline, as the frame of every
  // data-path call.
  explicit JniOperationScope(const JniOperationCounters& counters) : counters_(counters) {
    counters_.Start();
  }
  ~JniOperationScope() { counters_.End(); }
  JniOperationScope(const JniOperationScope&) = delete;
  JniOperationScope& operator=(const JniOperationScope&) = delete;

 private:
  const JniOperationCounters counters_;
};

// True for 0 and the modes of `RpcRetryMode`; exports answer other values with -22.
inline bool IsValidJavaRetryMode(jint retry_mode) {
  return retry_mode >= kRetryUndefined && retry_mode <= kRetryMaintenance;
}

// Steps 1 and 2 of every export's frame: the operation scope (none when `operation_name` is
// null) and the caller's retry mode (0 keeps the thread's mode; valid modes only, see
// `IsValidJavaRetryMode`).
class JniCallFrame {
 public:
  JniCallFrame(const char* operation_name, jint retry_mode);
  // With the operation's entries resolved by the caller (see ResolveJniOperationCounters).
  JniCallFrame(const JniOperationCounters& counters, jint retry_mode)
      : counters_(counters), retry_mode_(JavaRetryMode(retry_mode)) {
    counters_.Start();
  }
  ~JniCallFrame() { counters_.End(); }
  JniCallFrame(const JniCallFrame&) = delete;
  JniCallFrame& operator=(const JniCallFrame&) = delete;

 private:
  // The mode to set: undefined (keep the thread's) for 0 and for invalid values.
  static RpcRetryMode JavaRetryMode(jint retry_mode) {
    return IsValidJavaRetryMode(retry_mode) ? static_cast<RpcRetryMode>(retry_mode)
                                            : kRetryUndefined;
  }

  // The scope's entries; empty without a scope.
  const JniOperationCounters counters_;
  ScopedRpcRetryMode retry_mode_;
};

// The adapter behind an adapter handle; null for handle 0 or a handle without an adapter
// (exports then answer -22).
HighlevelAdapter* AdapterOf(jlong handle);

// Runs an export's body; any C++ exception that escapes it is logged at Error level with
// `export_name` and `failure` is returned, so nothing crosses into Java.
template <typename R, typename Body>
R RunJniExport(const char* export_name, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    KLOG_ERROR << export_name << ": unexpected exception: " << e.what();
  } catch (...) {
    KLOG_ERROR << export_name << ": unexpected exception of unknown type";
  }
  return failure;
}

// The same for an export without a result.
template <typename Body>
void RunJniExport(const char* export_name, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    KLOG_ERROR << export_name << ": unexpected exception: " << e.what();
  } catch (...) {
    KLOG_ERROR << export_name << ": unexpected exception of unknown type";
  }
}

// ---- Arguments ----

// The array's bytes, copied unchanged (no character-set conversion); "" for a null array.
std::string JByteArrayToString(JNIEnv* env, jbyteArray array);
// A path or name argument: the bytes, or nothing when the array is null or holds a NUL byte
// (the export then answers -22).
std::optional<std::string> JByteArrayToPath(JNIEnv* env, jbyteArray array);
// The modified UTF-8 characters of a Java string; nothing for a null string.
std::optional<std::string> JStringToString(JNIEnv* env, jstring text);
// Parses `message` from the array's bytes; a null array leaves it empty and is true. False
// when the bytes do not parse completely (the export then answers -22).
bool ParseFromJByteArray(JNIEnv* env, jbyteArray array, google::protobuf::Message* message);
// A Java string of UTF-8 text; bytes that are no valid UTF-8 become U+FFFD, so any text (a
// path, a peer's message) is safe to hand over. Null only when the JVM is out of memory (its
// OutOfMemoryError is then pending).
jstring NewJavaString(JNIEnv* env, const std::string& text);

// ---- Results and failures ----

// Sets the Java buffer's limit (position unchanged). False (and an Error line) when the
// class is unknown or the call raised a Java exception (which is cleared).
bool SetBufferLimit(JNIEnv* env, jobject buffer, int limit);
// The direct buffer's memory and capacity; {nullptr, -1} for a null or non-direct buffer.
struct DirectBuffer {
  uint8_t* data = nullptr;
  int64_t capacity = -1;
};
DirectBuffer GetDirectBuffer(JNIEnv* env, jobject buffer);
// The direct buffer's memory alone, for a caller that needs the capacity only sometimes; null
// for a null or non-direct buffer.
uint8_t* GetDirectBufferData(JNIEnv* env, jobject buffer);
// Serialises `message` into the buffer from its first byte and sets the limit to its size;
// returns that size. When it does not fit (or the buffer is not direct) logs `log_text`
// followed by "<size> <capacity>" at Error level and returns `error_value`, leaving the
// buffer's limit unchanged.
int WriteMessageToBuffer(JNIEnv* env, jobject buffer, const google::protobuf::Message& message,
                         const char* log_text, int error_value);

// Leaves a pending java/lang/Exception with `message` (nothing when the class is unknown).
void ThrowJavaException(JNIEnv* env, const std::string& message);
// Leaves a pending java/lang/IllegalArgumentException with `message`.
void ThrowIllegalArgumentException(JNIEnv* env, const std::string& message);
// Leaves a pending java/lang/IllegalStateException with `message`.
void ThrowIllegalStateException(JNIEnv* env, const std::string& message);
// Leaves a pending java/lang/UnsupportedOperationException with `message`.
void ThrowUnsupportedOperationException(JNIEnv* env, const std::string& message);
// Leaves a pending com/kelvane/foundation/PosixErrorException(POSIXErrno.forNumber(errno),
// message, null). A missing class is an Error line, not a crash.
void throwPosixErrorException(JNIEnv* env, int errno_value, const std::string& message);
// Runs `body`; an EcErrorException or PosixErrorException becomes a pending
// PosixErrorException with its errno and text, any other KelvaneException one with errno 5
// and "Unexpected error: " + text. Other exceptions pass through.
void CallWithPosixErrorException(JNIEnv* env, const std::function<void()>& body);

}  // namespace kelvane
