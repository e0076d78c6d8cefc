// The exports that change a volume's namespace (remove, create, rename and link entries,
// change owners) or drop a file's data. Each is a thin translation on the calling Java
// thread: Java arguments to native ones, one adapter call, its result unchanged.
#include <jni.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"

namespace kelvane {

namespace {

// The shape of the exports that take one or two paths and the caller's credentials.
template <typename Operation>
jint RunPathExport(JNIEnv* env, const char* export_name, const char* operation_name,
                   jlong adapter_handle, jint retry_mode, jbyteArray credentials,
                   jbyteArray first_path, Operation&& operation) {
  // The whole sequence runs inside the lambda, so a refused argument is raised within
  // RunErrnoExport rather than outside it. The retry mode and handle are checked first, then the
  // path, then the credentials; the operation runs only when all have passed.
  return RunErrnoExport<jint>(export_name, [&]() -> jint {
    const JniSynchronousCall call(export_name, operation_name, retry_mode, adapter_handle);
    const std::string path = RequirePathArgument(env, first_path, export_name, "the path");
    const JniOperationContext context(RequireCallerCredentials(env, credentials, export_name));
    // The pointer belongs to the local string, so an operation may use it during the call but must
    // not keep it.
    return operation(call.adapter(), path.c_str());
  });
}

// The two-path counterpart of RunPathExport. Paths reach the operation in the order Java gave
// them, and any reordering is left to the operation, as symlink does. Refusals speak of the first
// and second path because the roles differ between exports: source and target for rename, link and
// target for symlink.
template <typename Operation>
jint RunTwoPathExport(JNIEnv* env, const char* export_name, const char* operation_name,
                      jlong adapter_handle, jint retry_mode, jbyteArray credentials,
                      jbyteArray first_path, jbyteArray second_path, Operation&& operation) {
  return RunErrnoExport<jint>(export_name, [&]() -> jint {
    const JniSynchronousCall call(export_name, operation_name, retry_mode, adapter_handle);
    const std::string first = RequirePathArgument(env, first_path, export_name, "the first path");
    // Both paths are converted before the credentials are read and the operation starts, so a bad
    // second path cannot leave a half-done change behind.
    const std::string second =
        RequirePathArgument(env, second_path, export_name, "the second path");
    const JniOperationContext context(RequireCallerCredentials(env, credentials, export_name));
    return operation(call.adapter(), first.c_str(), second.c_str());
  });
}

}  // namespace

}  // namespace kelvane

using kelvane::HighlevelAdapter;
using kelvane::JniOperationContext;
using kelvane::JniSynchronousCall;
using kelvane::RunErrnoExport;

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_unlink(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path) {
  // The two names serve different ends: the first appears in the message of a refused argument,
  // the second is the operation name given to the call's frame.
  return kelvane::RunPathExport(env, "unlink", "UNLINK", adapter_handle, retry_mode, credentials,
                                path, [](HighlevelAdapter& adapter, const char* native_path) {
                                  return adapter.unlink(native_path);
                                });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_rmdir(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path) {
  return kelvane::RunPathExport(env, "rmdir", "RMDIR", adapter_handle, retry_mode, credentials,
                                path, [](HighlevelAdapter& adapter, const char* native_path) {
                                  return adapter.rmdir(native_path);
                                });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_mkdir(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jint mode) {
  // The mode travels in the lambda's capture, because the helper hands an operation only the
  // adapter and the path. Further arguments of a one-path export can be passed the same way.
  return kelvane::RunPathExport(env, "mkdir", "MKDIR", adapter_handle, retry_mode, credentials,
                                path, [mode](HighlevelAdapter& adapter, const char* native_path) {
                                  // Ordinary permission bits survive the cast unchanged: 0755
                                  // arrives from Java as 493 and is the same value as a mode_t. No
                                  // range check is made here.
                                  return adapter.mkdir(native_path, static_cast<mode_t>(mode));
                                });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_rename(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray source, jbyteArray target) {
  // The paths keep Java's order, source first. Both are plain C strings, so the compiler would not
  // notice if they were exchanged.
  return kelvane::RunTwoPathExport(env, "rename", "RENAME", adapter_handle, retry_mode, credentials,
                                   source, target,
                                   [](HighlevelAdapter& adapter, const char* from, const char* to) {
                                     return adapter.rename(from, to);
                                   });
}

// Counts under "RENAME", as rename does.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_prependAsVersion(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray source, jbyteArray target) {
  // Only the operation name is shared with rename. The export name stays distinct, so a refused
  // argument is still reported under prependAsVersion.
  return kelvane::RunTwoPathExport(env, "prependAsVersion", "RENAME", adapter_handle, retry_mode,
                                   credentials, source, target,
                                   [](HighlevelAdapter& adapter, const char* from, const char* to) {
                                     return adapter.prependAsVersion(from, to);
                                   });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_link(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray existing_path, jbyteArray new_path) {
  // Java and the adapter agree on the order here, existing path before new one, so unlike symlink
  // nothing is exchanged.
  return kelvane::RunTwoPathExport(
      env, "link", "LINK", adapter_handle, retry_mode, credentials, existing_path, new_path,
      [](HighlevelAdapter& adapter, const char* existing, const char* created) {
        return adapter.link(existing, created);
      });
}

// Java passes the link path first; the adapter takes the target first.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_symlink(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray link_path, jbyteArray target) {
  return kelvane::RunTwoPathExport(
      env, "symlink", "SYMLINK", adapter_handle, retry_mode, credentials, link_path, target,
      [](HighlevelAdapter& adapter, const char* link, const char* points_to) {
        // The exchange happens here: for link path "/v/l" and target "/v/t" the helper passes link
        // = "/v/l" and points_to = "/v/t", and the adapter is called as symlink("/v/t", "/v/l"). A
        // refusal that mentions the first path therefore means the link path.
        return adapter.symlink(points_to, link);
      });
}

// Addresses the directory by its parent's id and its own name instead of a full path. The numeric
// id between the two strings does not fit RunTwoPathExport, so the same order of checks is written
// out here.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_rmdirByParentAndName(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray volume, jlong parent_id, jbyteArray name) {
  static constexpr const char* kExport = "rmdirByParentAndName";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "RMDIR_BY_PARENT_AND_NAME", retry_mode, adapter_handle);
    // The volume comes as bytes in this export, not as a Java string, and is mandatory: null or an
    // embedded NUL is refused. The conditional exports below take a jstring and let it be absent.
    const std::string volume_name =
        kelvane::RequirePathArgument(env, volume, kExport, "the volume");
    const std::string entry_name = kelvane::RequirePathArgument(env, name, kExport, "the name");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    return call.adapter().rmdirByParentAndName(volume_name.c_str(), parent_id, entry_name.c_str());
  });
}

// The metadata service decides whether the entry still matches the expected times.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_conditionalUnlink(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume, jlong parent_id, jbyteArray name, jlong expected_atime, jlong expected_ctime,
    jboolean create_tombstone) {
  static constexpr const char* kExport = "conditionalUnlink";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "CONDITIONAL_UNLINK", retry_mode, adapter_handle);
    // An absent volume is passed on instead of refused, whereas the entry name on the next line is
    // mandatory.
    const std::optional<std::string> volume_name = kelvane::JStringToString(env, volume);
    const std::string entry_name = kelvane::RequirePathArgument(env, name, kExport, "the name");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    // The expected times go through as the raw 64-bit values Java supplied. Nothing is converted
    // or compared on this side, so the caller must use the units the service expects.
    return call.adapter().conditionalUnlink(kelvane::CStringOrNull(volume_name), parent_id,
                                            entry_name.c_str(), expected_atime, expected_ctime,
                                            create_tombstone != JNI_FALSE);
  });
}

// Source and target are each named by a parent id and an entry name, with a single volume argument
// covering both. The expected times concern the target, not the entry being renamed.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_conditionalRename(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume, jlong parent_id, jbyteArray name, jlong new_parent_id, jbyteArray new_name,
    jboolean fail_if_target_exists, jlong expected_target_atime, jlong expected_target_ctime,
    jboolean no_update_target_parent_timestamps, jboolean create_tombstone_for_target,
    jboolean replace_all_links) {
  static constexpr const char* kExport = "conditionalRename";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "CONDITIONAL_RENAME", retry_mode, adapter_handle);
    const std::optional<std::string> volume_name = kelvane::JStringToString(env, volume);
    const std::string entry_name = kelvane::RequirePathArgument(env, name, kExport, "the name");
    // Both names are converted before the context exists, and the separate descriptions let a
    // refusal tell which of the two was null or held a NUL byte.
    const std::string new_entry_name =
        kelvane::RequirePathArgument(env, new_name, kExport, "the new name");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    // The arguments follow the order of the Java signature. Several neighbours share a type (ids,
    // times, flags), so an exchanged pair would compile without complaint and change what is
    // renamed or overwritten.
    return call.adapter().conditionalRename(
        kelvane::CStringOrNull(volume_name), parent_id, entry_name.c_str(), new_parent_id,
        new_entry_name.c_str(), fail_if_target_exists != JNI_FALSE, expected_target_atime,
        expected_target_ctime, no_update_target_parent_timestamps != JNI_FALSE,
        create_tombstone_for_target != JNI_FALSE, replace_all_links != JNI_FALSE);
  });
}

// An empty user or group name leaves that attribute as it is.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_chown(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jstring user, jstring group) {
  static constexpr const char* kExport = "chown";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "CHOWN", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    // Null and empty differ: null is refused, while "" passes and leaves the attribute alone. To
    // change only the group, Java must send an empty user name, not null.
    const std::string user_name =
        kelvane::RequireStringArgument(env, user, kExport, "the user name");
    const std::string group_name =
        kelvane::RequireStringArgument(env, group, kExport, "the group name");
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    // The names are passed as text; no lookup of numeric ids takes place here.
    return call.adapter().chown(native_path.c_str(), user_name, group_name);
  });
}

// Runs without a caller identity: the Java service decides who may drop a file's data.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_deleteFileData(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jstring volume,
    jbyteArray file_storage_descriptor) {
  static constexpr const char* kExport = "deleteFileData";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "DELETE_FILE_DATA", retry_mode, adapter_handle);
    // No caller's credentials come with the call: the service's own identity, as the exports
    // on open file handles use.
    const JniOperationContext context;
    // As in the conditional exports, a null volume is not refused here but handed on through
    // CStringOrNull.
    const std::optional<std::string> volume_name = kelvane::JStringToString(env, volume);
    // Gives null a message of its own, apart from the one for malformed bytes.
    // ThrowInvalidArgument must not return, since the parse below would otherwise be given the
    // null array.
    if (file_storage_descriptor == nullptr) {
      kelvane::ThrowInvalidArgument(kExport, "the file storage descriptor is null");
    }
    kelvane::pbrpc::FileStorageDescriptor descriptor;
    // The descriptor must parse completely before the adapter is called, so no data is dropped on
    // the strength of a truncated message.
    kelvane::RequireMessageArgument(env, file_storage_descriptor, &descriptor, kExport,
                                    "the file storage descriptor");
    return call.adapter().DeleteFileData(kelvane::CStringOrNull(volume_name), descriptor);
  });
}
