/*
 * Carries the answer of an asynchronous operation to a Java callback object. Deliver serialises a
 * protobuf message straight into a ByteBuffer borrowed from a Java buffer pool, calls the callback
 * and then drops its global reference, so one JniCallback reaches Java at most once. A thread has
 * to record its env with SetAttachedJniEnv before it can deliver, while destroying a callback
 * works on whatever thread the JVM knows. Java exceptions raised on the way are logged and
 * cleared, not passed on to the native caller.
 */
#include "jni_callback.h"

#include <google/protobuf/message.h>

#include <limits>
#include <utility>

#include "pbrpc/RPC.pb.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Kept per thread because a JNIEnv is valid only on the thread it belongs to.
thread_local JNIEnv* attached_env = nullptr;

// Local references one delivery makes: the reusable buffer and its ByteBuffer, plus slack.
constexpr jint kDeliveryLocalReferences = 8;

// The env of this thread: a pool worker's, or the JVM's for a thread attached otherwise
// (a Java thread); null when the thread cannot reach the JVM.
JNIEnv* CurrentJniEnv() {
  if (attached_env != nullptr) return attached_env;
  JavaVM* vm = GetJavaVm();
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // GetEnv does not attach the thread: one unknown to the JVM gets an error code, hence null.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return nullptr;
  return env;
}

}  // namespace

JNIEnv* GetAttachedJniEnv() { return attached_env; }

// Only stores the pointer; attaching and detaching are up to the caller. After a null, Deliver
// refuses to work on this thread.
void SetAttachedJniEnv(JNIEnv* env) { attached_env = env; }

// Returns true when an exception was pending, so callers use it as the failure test right after a
// Java call.
bool ClearPendingJavaException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  jthrowable exception = env->ExceptionOccurred();
  // Must come before the lookups below: JNI forbids most calls while an exception is pending. The
  // local reference keeps the exception object usable.
  env->ExceptionClear();
  std::string text = "unknown";
  // The exception's own toString, found through its object: no class lookup by name.
  jclass exception_class = env->GetObjectClass(exception);
  jmethodID to_string = env->GetMethodID(exception_class, "toString", "()Ljava/lang/String;");
  if (to_string != nullptr) {
    auto description = static_cast<jstring>(env->CallObjectMethod(exception, to_string));
    if (!env->ExceptionCheck() && description != nullptr) {
      const char* chars = env->GetStringUTFChars(description, nullptr);
      if (chars != nullptr) {
        text = chars;
        env->ReleaseStringUTFChars(description, chars);
      }
    }
    if (description != nullptr) env->DeleteLocalRef(description);
  }
  // Drops anything the lookup, toString or the string copy raised; the log then says "unknown" and
  // the caller continues with nothing pending.
  env->ExceptionClear();
  env->DeleteLocalRef(exception_class);
  env->DeleteLocalRef(exception);
  KLOG_ERROR << "Java exception in " << what << " (cleared): " << text;
  return true;
}

pbrpc::RPCHeader_ErrorResponse MakeErrorResponse(int32_t error_type, int32_t posix_errno,
                                                 const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  // The field is required and an enumeration: a type the schema does not know is an I/O error.
  error.set_error_type(pbrpc::ErrorType_IsValid(error_type)
                           ? static_cast<pbrpc::ErrorType>(error_type)
                           : pbrpc::IO_ERROR);
  // Zero or a number the schema does not list leaves the field unset.
  if (posix_errno != 0 && pbrpc::POSIXErrno_IsValid(posix_errno)) {
    error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(posix_errno));
  }
  error.set_error_message(message);
  return error;
}

// ---- JavaBuffer ----

JavaBuffer JavaBuffer::Allocate(JNIEnv* env, int32_t size) {
  const JniClasses& classes = GetJniClasses();
  if (classes.buffer_pool == nullptr || classes.buffer_pool_allocate == nullptr) {
    KLOG_ERROR << "Class com/kelvane/foundation/buffer/BufferPool or its method allocate is "
                  "unknown; cannot lend a buffer of "
               << size << " bytes";
    // An object holding null stands for failure: GetByteBuffer then returns null and the
    // destructor does nothing.
    return JavaBuffer(env, size, nullptr);
  }
  jobject reusable =
      env->CallStaticObjectMethod(classes.buffer_pool, classes.buffer_pool_allocate, size);
  if (ClearPendingJavaException(env, "BufferPool.allocate")) {
    if (reusable != nullptr) env->DeleteLocalRef(reusable);
    return JavaBuffer(env, size, nullptr);
  }
  if (reusable == nullptr) {
    KLOG_ERROR << "BufferPool.allocate(" << size << ") returned no buffer";
  }
  return JavaBuffer(env, size, reusable);
}

JavaBuffer::JavaBuffer(JavaBuffer&& other) noexcept
    : env_(other.env_), size_(other.size_), reusable_buffer_(other.reusable_buffer_) {
  // The source gives up its reference, otherwise both destructors would return the same buffer to
  // the pool.
  other.reusable_buffer_ = nullptr;
}

// Has to run on the allocating thread, since both env_ and the local reference belong to it.
JavaBuffer::~JavaBuffer() {
  if (reusable_buffer_ == nullptr) return;
  const JniClasses& classes = GetJniClasses();
  if (classes.buffer_pool_free != nullptr) {
    env_->CallStaticVoidMethod(classes.buffer_pool, classes.buffer_pool_free, reusable_buffer_);
    ClearPendingJavaException(env_, "BufferPool.free");
  }
  env_->DeleteLocalRef(reusable_buffer_);
}

// The result is a new local reference owned by the caller; in Deliver the popped frame frees it.
jobject JavaBuffer::GetByteBuffer() {
  const JniClasses& classes = GetJniClasses();
  if (reusable_buffer_ == nullptr || classes.reusable_buffer_get_buffer == nullptr) return nullptr;
  jobject buffer = env_->CallObjectMethod(reusable_buffer_, classes.reusable_buffer_get_buffer);
  if (ClearPendingJavaException(env_, "ReusableBuffer.getBuffer")) {
    if (buffer != nullptr) env_->DeleteLocalRef(buffer);
    return nullptr;
  }
  if (buffer == nullptr) KLOG_ERROR << "ReusableBuffer.getBuffer returned no buffer";
  return buffer;
}

// ---- JniCallback ----

JniCallback::JniCallback(JNIEnv* env, jobject callback, const char* operation_name)
    : callback_(callback == nullptr ? nullptr : env->NewGlobalRef(callback)),
      operation_name_(operation_name),
      scope_(operation_name) {}

// Does the releasing for a callback that was never answered, or whose delivery found no attached
// env. After a completed Deliver the reference is already null.
JniCallback::~JniCallback() {
  if (callback_ == nullptr) return;
  JNIEnv* env = CurrentJniEnv();
  if (env == nullptr) {
    KLOG_ERROR << "Callback of " << operation_name_
               << " dropped on a thread outside the JVM; its reference is kept";
    return;
  }
  ReleaseReference(env);
}

void JniCallback::ReleaseReference(JNIEnv* env) {
  env->DeleteGlobalRef(callback_);
  // The null also marks the callback as answered: a later Deliver is dropped and the destructor
  // has nothing to do.
  callback_ = nullptr;
}

void JniCallback::CallOnSuccess(const google::protobuf::Message& result) { Deliver(true, result); }

void JniCallback::CallOnError(const google::protobuf::Message& error) { Deliver(false, error); }

void JniCallback::Deliver(bool success, const google::protobuf::Message& message) {
  const char* const method_name = success ? "callOnSuccess" : "callOnError";
  if (callback_ == nullptr) {
    KLOG_ERROR << operation_name_ << ": " << method_name
               << " after the callback was answered; dropped";
    return;
  }
  JNIEnv* env = GetAttachedJniEnv();
  if (env == nullptr) {
    // Only the pool's workers deliver; a worker that could not attach cannot reach Java.
    KLOG_ERROR << operation_name_ << ": " << method_name
               << " on a thread not attached to the JVM; answer dropped";
    // Unlike the failures below, this one keeps the reference, so the destructor can still release
    // it.
    return;
  }
  const JniClasses& classes = GetJniClasses();
  const jmethodID method = success ? classes.callback_on_success : classes.callback_on_error;
  // Held as size_t so that the limit is checked before the narrowing casts: 3000000000 bytes would
  // become -1294967296 as an int32_t.
  const size_t size = message.ByteSizeLong();
  if (method == nullptr) {
    KLOG_ERROR << "Class com/kelvane/client/JniCallback or its method " << method_name
               << " is unknown; answer of " << operation_name_ << " dropped";
  } else if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    KLOG_ERROR << operation_name_ << ": answer of " << size << " bytes too large; dropped";
  } else if (env->PushLocalFrame(kDeliveryLocalReferences) != 0) {
    // No frame was pushed in this case, so PopLocalFrame must not run.
    ClearPendingJavaException(env, "PushLocalFrame");
  } else {
    {
      // Destroyed (the buffer given back to the pool) before the frame is popped.
      JavaBuffer buffer = JavaBuffer::Allocate(env, static_cast<int32_t>(size));
      jobject byte_buffer = buffer.valid() ? buffer.GetByteBuffer() : nullptr;
      if (byte_buffer != nullptr) {
        // For a buffer that is not direct, JNI may give a null address and capacity -1, which the
        // test below rejects. A larger buffer is fine, such as 128 bytes for a 100-byte answer.
        void* data = env->GetDirectBufferAddress(byte_buffer);
        const jlong capacity = env->GetDirectBufferCapacity(byte_buffer);
        if (data == nullptr || capacity < static_cast<jlong>(size)) {
          KLOG_ERROR << operation_name_ << ": pooled buffer of capacity " << capacity
                     << " cannot hold " << size << " bytes; answer dropped";
        } else if (!message.SerializeToArray(data, static_cast<int>(size))) {
          KLOG_ERROR << operation_name_ << ": failed to serialize the answer; dropped";
        } else {
          env->CallVoidMethod(callback_, method, byte_buffer);
          ClearPendingJavaException(env, method_name);
        }
      }
    }
    // A native thread does not return to Java, which would free its local references, so without
    // this they would pile up with each delivery.
    env->PopLocalFrame(nullptr);
  }
  // Reached after success and after every failure in the chain above: a dropped answer is not
  // retried.
  ReleaseReference(env);
}

}  // namespace kelvane
