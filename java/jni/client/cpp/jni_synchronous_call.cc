#include "jni_synchronous_call.h"

#include <google/protobuf/message.h>

#include "posix/operation_frame.h"

namespace kelvane {

namespace {

// Checked before the frame takes the mode: ScopedRpcRetryMode accepts valid modes only.
jint RequireRetryMode(const char* export_name, jint retry_mode) {
  if (!IsValidJavaRetryMode(retry_mode)) {
    ThrowInvalidArgument(export_name, "unknown retry mode " + std::to_string(retry_mode));
  }
  return retry_mode;
}

HighlevelAdapter* RequireAdapterArguments(const char* export_name, jlong adapter_handle,
                                          jint retry_mode) {
  // Every call of the data path passes here: the message is built only for a refusal.
  if (IsValidJavaRetryMode(retry_mode)) {
    if (HighlevelAdapter* const adapter = AdapterOf(adapter_handle)) return adapter;
  }
  std::string problem;
  HighlevelAdapter* const adapter = CheckAdapterArguments(adapter_handle, retry_mode, &problem);
  if (adapter == nullptr) ThrowInvalidArgument(export_name, problem);
  return adapter;
}

}  // namespace

HighlevelAdapter* CheckAdapterArguments(jlong adapter_handle, jint retry_mode,
                                        std::string* problem) {
  if (!IsValidJavaRetryMode(retry_mode)) {
    *problem = "unknown retry mode " + std::to_string(retry_mode);
    return nullptr;
  }
  HighlevelAdapter* const adapter = AdapterOf(adapter_handle);
  if (adapter == nullptr) {
    *problem = "no client adapter for handle " + std::to_string(adapter_handle);
  }
  return adapter;
}

JniSynchronousCall::JniSynchronousCall(const char* export_name, const char* operation_name,
                                       jint retry_mode, jlong adapter_handle)
    : frame_(operation_name, RequireRetryMode(export_name, retry_mode)),
      adapter_(RequireAdapterArguments(export_name, adapter_handle, retry_mode)) {}

JniSynchronousCall::JniSynchronousCall(const char* export_name,
                                       const JniOperationCounters& counters, jint retry_mode,
                                       jlong adapter_handle)
    : frame_(counters, RequireRetryMode(export_name, retry_mode)),
      adapter_(RequireAdapterArguments(export_name, adapter_handle, retry_mode)) {}

std::string RequirePathArgument(JNIEnv* env, jbyteArray array, const char* export_name,
                                const char* what) {
  std::optional<std::string> path = JByteArrayToPath(env, array);
  if (!path) ThrowInvalidArgument(export_name, std::string(what) + " is null or holds a NUL byte");
  return std::move(*path);
}

void RequireMessageArgument(JNIEnv* env, jbyteArray array, google::protobuf::Message* message,
                            const char* export_name, const char* what) {
  if (!ParseFromJByteArray(env, array, message)) {
    ThrowInvalidArgument(export_name, std::string(what) + ": the bytes are no complete " +
                                          std::string(message->GetTypeName()));
  }
}

pbrpc::UserCredentials RequireCredentials(JNIEnv* env, jbyteArray array, const char* export_name) {
  pbrpc::UserCredentials credentials;
  RequireMessageArgument(env, array, &credentials, export_name, "the credentials");
  return credentials;
}

std::string RequireStringArgument(JNIEnv* env, jstring text, const char* export_name,
                                  const char* what) {
  std::optional<std::string> value = JStringToString(env, text);
  if (!value) ThrowInvalidArgument(export_name, std::string(what) + " is null");
  return std::move(*value);
}

}  // namespace kelvane
