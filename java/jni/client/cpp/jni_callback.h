// How an asynchronous operation answers Java: `JniCallback` holds the Java callback object of
// one operation and delivers exactly one message to it (callOnSuccess or callOnError) in a
// pooled direct buffer (`JavaBuffer`). Deliveries happen only on workers of the "jni" pool,
// which are attached to the JVM; a JniCallback belongs to one task and is not thread-safe.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "jni_frame.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kelvane {

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// The JNIEnv of this thread when it is a worker of the "jni" pool; null elsewhere.
JNIEnv* GetAttachedJniEnv();
// Set by the pool's workers when they attach to (non-null) and detach from (null) the JVM.
void SetAttachedJniEnv(JNIEnv* env);

// Logs (at Error, naming `what`) and clears a pending Java exception; true when there was one.
bool ClearPendingJavaException(JNIEnv* env, const char* what);

// The error message sent to callOnError: `error_type` and `message`, with `posix_errno` when
// it is a value of the schema's POSIXErrno (left unset otherwise, and for 0).
pbrpc::RPCHeader_ErrorResponse MakeErrorResponse(int32_t error_type, int32_t posix_errno,
                                                 const std::string& message);

// One buffer lent by the Java BufferPool, given back when destroyed. Lives inside a local
// frame of its thread; `env` must be the current thread's.
class JavaBuffer {
 public:
  // A buffer of `size` bytes; !valid() (with an Error line) when the pool is unknown, throws or
  // returns null.
  static JavaBuffer Allocate(JNIEnv* env, int32_t size);
  ~JavaBuffer();
  JavaBuffer(JavaBuffer&& other) noexcept;
  JavaBuffer(const JavaBuffer&) = delete;
  JavaBuffer& operator=(const JavaBuffer&) = delete;
  JavaBuffer& operator=(JavaBuffer&&) = delete;

  bool valid() const { return reusable_buffer_ != nullptr; }
  // Local reference to the buffer's ByteBuffer; null (with an Error line) on failure.
  jobject GetByteBuffer();

 private:
  JavaBuffer(JNIEnv* env, int32_t size, jobject reusable_buffer)
      : env_(env), size_(size), reusable_buffer_(reusable_buffer) {}

  JNIEnv* const env_;
  const int32_t size_;
  jobject reusable_buffer_;  // local reference; null once given back or moved from
};

class JniCallback {
 public:
  // Takes a global reference to `callback` (a com/kelvane/client/JniCallback) and counts the
  // operation `operation_name` in the operation metrics until destroyed. Runs on the Java
  // thread of the export.
  JniCallback(JNIEnv* env, jobject callback, const char* operation_name);
  // Lets go of the global reference when no message was delivered (any thread that can reach
  // the JVM).
  ~JniCallback();
  JniCallback(const JniCallback&) = delete;
  JniCallback& operator=(const JniCallback&) = delete;

  // Deliver one message; the first delivery wins, later ones are logged and dropped. Run on a
  // worker of the "jni" pool; return when the Java method has returned. A Java exception the
  // callback raises is logged and cleared. No lock is held while Java runs.
  void CallOnSuccess(const google::protobuf::Message& result);
  void CallOnError(const google::protobuf::Message& error);

  bool delivered() const { return callback_ == nullptr; }
  const char* operation_name() const { return operation_name_; }

 private:
  void Deliver(bool success, const google::protobuf::Message& message);
  void ReleaseReference(JNIEnv* env);

  jobject callback_;  // global reference; null once delivered
  const char* const operation_name_;
  JniOperationScope scope_;
};

}  // namespace kelvane
