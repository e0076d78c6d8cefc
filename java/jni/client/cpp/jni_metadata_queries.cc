// The exports that ask the client for identities and metadata without opening a file: the
// client's UUID, volume names, UUIDs and tenants (Java strings, null on failure), attributes
// and directory entries (protobuf messages in the caller's direct buffer). They run on the
// calling Java thread.
#include <jni.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "jni_frame.h"
#include "jni_synchronous_call.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Passed to WriteMessageToBuffer with -ENOMEM by both getAttr and getAttrById, so the two describe
// a stat that cannot be written in the same words.
constexpr const char* kStatDoesNotFit = "Failed to serialize stat to given buffer. ";

// The entries of `listing` whose encoded size is at most `max_entry_size`, and its cursor;
// every entry left out is a Warning line.
pbrpc::DirectoryEntries FilterLargeEntries(const pbrpc::DirectoryEntries& listing,
                                           int max_entry_size) {
  pbrpc::DirectoryEntries answer;
  // The cursor is copied whatever happens to the entries, so leaving some out does not change the
  // position the listing reports. If no entry is small enough, the answer still carries the
  // cursor, with an empty list.
  answer.set_iteration_cursor(listing.iteration_cursor());
  for (const pbrpc::DirectoryEntry& entry : listing.entries()) {
    // This is the size of the entry's own encoding. The tag and length prefix that the enclosing
    // message puts before each entry are not counted against the limit.
    const size_t size = entry.ByteSizeLong();
    // The sign is tested before the cast: -1 as size_t would be the largest value and let every
    // entry through, whereas here a negative limit drops them all. With a limit of 100, an entry
    // of 100 bytes stays and one of 101 is left out.
    if (max_entry_size >= 0 && size <= static_cast<size_t>(max_entry_size)) {
      *answer.add_entries() = entry;
    } else {
      KLOG_WARNING << "Directory entry " << entry.name() << " is larger than "
                   << "maximum acceptable buffer size: " << size << " > " << max_entry_size
                   << ". Omitting.";
    }
  }
  return answer;
}

}  // namespace

}  // namespace kelvane

using kelvane::JniOperationContext;
using kelvane::JniSynchronousCall;
using kelvane::RunErrnoExport;
using kelvane::RunStringExport;

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_client_JniAdapterBridge_clientUuid(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle) {
  static constexpr const char* kExport = "clientUuid";
  return RunStringExport(kExport, [&]() -> jstring {
    // This export receives no retry mode from Java, so it passes 0. That has to remain a mode
    // IsValidJavaRetryMode accepts, or the constructor would refuse every call.
    const JniSynchronousCall call(kExport, /*operation_name=*/nullptr, /*retry_mode=*/0,
                                  adapter_handle);
    return kelvane::NewJavaString(env, call.adapter().GetClientUuid());
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_client_JniAdapterBridge_resolveVolumeTenantId(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jstring volume) {
  static constexpr const char* kExport = "resolveVolumeTenantId";
  return RunStringExport(kExport, [&]() -> jstring {
    // Built before the arguments are read, so a bad retry mode or handle is refused first. It is a
    // local so that it lasts until the lambda returns, past the adapter call.
    const JniSynchronousCall call(kExport, "RESOLVE_TENANT_ID", retry_mode, adapter_handle);
    const std::string volume_name =
        kelvane::RequireStringArgument(env, volume, kExport, "the volume");
    std::string tenant;
    // A jstring result has no room for an error number: any nonzero status becomes null here and
    // its value is dropped.
    if (call.adapter().resolve_volume_tenant(volume_name, &tenant) != 0) return nullptr;
    return kelvane::NewJavaString(env, tenant);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_client_JniAdapterBridge_getVolumeName(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume) {
  static constexpr const char* kExport = "getVolumeName";
  return RunStringExport(kExport, [&]() -> jstring {
    const JniSynchronousCall call(kExport, "GET_VOLUME_NAME", retry_mode, adapter_handle);
    const std::string volume_text =
        kelvane::RequireStringArgument(env, volume, kExport, "the volume");
    // Only the tenant is taken from the credentials; no caller context is installed.
    const kelvane::pbrpc::UserCredentials caller =
        kelvane::RequireCredentials(env, credentials, kExport);
    std::string name;
    if (call.adapter().resolve_volume_name(caller.tenant_domain(), volume_text, &name) != 0) {
      return nullptr;
    }
    return kelvane::NewJavaString(env, name);
  });
}

// Like getVolumeName, it parses the credentials only for their tenant domain, which goes to the
// adapter with the volume name. A null volume or unparsable credentials are refused before the
// adapter is asked; a lookup that fails yields null.
extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_client_JniAdapterBridge_resolveVolumeUuid(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume) {
  static constexpr const char* kExport = "resolveVolumeUuid";
  return RunStringExport(kExport, [&]() -> jstring {
    const JniSynchronousCall call(kExport, "RESOLVE_VOLUME_UUID", retry_mode, adapter_handle);
    const std::string volume_name =
        kelvane::RequireStringArgument(env, volume, kExport, "the volume");
    const kelvane::pbrpc::UserCredentials caller =
        kelvane::RequireCredentials(env, credentials, kExport);
    std::string uuid;
    if (call.adapter().resolve_volume_uuid(caller.tenant_domain(), volume_name, &uuid) != 0) {
      return nullptr;
    }
    return kelvane::NewJavaString(env, uuid);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_getAttr(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jboolean exclude_posix_attributes, jboolean exclude_xattrs,
    jboolean exclude_acl, jobject result) {
  static constexpr const char* kExport = "getAttr";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "GETATTR", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    // The context needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the adapter call runs. Creating it after the path check means a refused
    // path never gets as far as a context.
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::pbrpc::Stat stat;
    // Comparing each jboolean with JNI_FALSE turns any nonzero byte into true, not just JNI_TRUE.
    const int status = call.adapter().getattr(
        native_path.c_str(), /*force_volume_open=*/true, exclude_posix_attributes != JNI_FALSE,
        exclude_xattrs != JNI_FALSE, exclude_acl != JNI_FALSE, &stat);
    // The adapter's status is returned as it came, and the stat is not written to the Java buffer.
    if (status != 0) return status;
    return kelvane::WriteMessageToBuffer(env, result, stat, kelvane::kStatDoesNotFit, -ENOMEM);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_getAttrById(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jstring volume, jlong file_id, jobject result) {
  static constexpr const char* kExport = "getAttrById";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "GETATTR_BY_ID", retry_mode, adapter_handle);
    // The volume may be absent here: it is not put through RequireStringArgument, which would
    // refuse null. The string stays in a local because the adapter receives only a C pointer,
    // which must remain valid during the call.
    const std::optional<std::string> volume_name = kelvane::JStringToString(env, volume);
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::pbrpc::Stat stat;
    const int status = call.adapter().getattrById(kelvane::CStringOrNull(volume_name),
                                                  /*snapshot_version=*/0, file_id, &stat);
    if (status != 0) return status;
    return kelvane::WriteMessageToBuffer(env, result, stat, kelvane::kStatDoesNotFit, -ENOMEM);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_client_JniAdapterBridge_readdir(
    JNIEnv* env, jclass /*clazz*/, jlong adapter_handle, jint retry_mode, jbyteArray credentials,
    jbyteArray path, jbyteArray cursor, jint entry_count, jint max_entry_size,
    jboolean exclude_posix_attributes, jboolean exclude_xattrs, jboolean exclude_acl,
    jboolean bypass_cache, jobject result) {
  static constexpr const char* kExport = "readdir";
  return RunErrnoExport<jint>(kExport, [&]() -> jint {
    const JniSynchronousCall call(kExport, "READDIR", retry_mode, adapter_handle);
    const std::string native_path = kelvane::RequirePathArgument(env, path, kExport, "the path");
    // The cursor is opaque bytes (NUL included); null starts the listing.
    const std::string native_cursor = kelvane::JByteArrayToString(env, cursor);
    const JniOperationContext context(kelvane::RequireCallerCredentials(env, credentials, kExport));
    kelvane::pbrpc::DirectoryEntries* produced = nullptr;
    const int status =
        call.adapter().readdir(native_path, native_cursor, entry_count,
                               exclude_posix_attributes != JNI_FALSE, exclude_xattrs != JNI_FALSE,
                               exclude_acl != JNI_FALSE, bypass_cache != JNI_FALSE, &produced);
    // Ownership is taken before the status is looked at, so a listing handed out together with an
    // error is freed as well.
    const std::unique_ptr<kelvane::pbrpc::DirectoryEntries> listing(produced);
    if (status != 0) return status;
    // Tested after the status, so that a real error number is not replaced by -EIO. Without the
    // test, a success that left the pointer null would be dereferenced below.
    if (listing == nullptr) {
      KLOG_ERROR << kExport << ": the listing succeeded without entries";
      return -EIO;
    }
    // The size limit applies to single entries; the filtered listing as a whole must still fit the
    // buffer. Because filtering follows the adapter call, Java can receive fewer entries than the
    // adapter listed.
    return kelvane::WriteMessageToBuffer(
        env, result, kelvane::FilterLargeEntries(*listing, max_entry_size),
        "Failed to serialize directory entries to given buffer. ", -ENOMEM);
  });
}
