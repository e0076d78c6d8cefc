// The exports that read and write extended attributes and ACLs of a path. Attribute lists
// arrive as a serialised SetXattrRequest, ACLs as a serialised AccessControlList; values and
// ACLs leave through the caller's direct buffer, whose limit is set to the bytes written.
#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JNI/JNI.pb.h"
#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"

using kelvane::JniOperationContext;
using kelvane::JniSynchronousCall;
using kelvane::RunErrnoExport;

// A buffer that is not direct (or none) asks only for the value's length.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_getXattr(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jstring name, jobject value) {
  static constexpr const char* kExport = "getXattr";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "GETXATTR", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const std::string attribute =
        kelvane::RequireStringArgument(env, name, kExport, "the attribute name");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    const kelvane::DirectBuffer memory = kelvane::GetDirectBuffer(env, value);
    const bool has_buffer = memory.data != nullptr;
    const int length = call.adapter().getxattr(
        native_path.c_str(), attribute.c_str(), reinterpret_cast<char*>(memory.data),
        has_buffer ? static_cast<size_t>(memory.capacity) : 0);
    if (length >= 0 && has_buffer && length <= memory.capacity) {
      kelvane::SetBufferLimit(env, value, length);
    }
    return length;
  });
}

// Entries without a value are handed on without one, in their place in the list.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_setXattr(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jbyteArray set_xattr_request) {
  static constexpr const char* kExport = "setXattr";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "SETXATTR", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    if (set_xattr_request == nullptr) kelvane::ThrowInvalidArgument(kExport, "the request is null");
    // The items point into the request's values: it outlives the adapter call.
    kelvane::jni::SetXattrRequest request;
    kelvane::RequireMessageArgument(env, set_xattr_request, &request, kExport, "the request");
    std::vector<kelvane::XAttrSetItem> items;
    items.reserve(static_cast<size_t>(request.key_value_size()));
    for (const kelvane::jni::XattrKeyValue& entry : request.key_value()) {
      kelvane::XAttrSetItem& item = items.emplace_back();
      item.name = entry.name();
      if (entry.has_value()) item.value = std::string_view(entry.value());
      item.flags = entry.flags();
    }
    return call.adapter().setxattr(native_path.c_str(), items);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_setAcl(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jbyteArray acl) {
  static constexpr const char* kExport = "setAcl";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "SETACL", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    if (acl == nullptr) kelvane::ThrowInvalidArgument(kExport, "the ACL is null");
    kelvane::pbrpc::AccessControlList access_control_list;
    kelvane::RequireMessageArgument(env, acl, &access_control_list, kExport, "the ACL");
    return call.adapter().setacl(native_path.c_str(), access_control_list);
  });
}

// Answers the ACL's serialised size, whatever non-negative value the adapter returned.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_getAcl(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jobject result) {
  static constexpr const char* kExport = "getAcl";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "GETACL", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::pbrpc::AccessControlList access_control_list;
    const int status = call.adapter().getacl(native_path.c_str(), &access_control_list);
    if (status < 0) return status;
    return kelvane::WriteMessageToBuffer(env, result, access_control_list,
                                         "Failed to serialize acl to given buffer. ", -EIO);
  });
}
