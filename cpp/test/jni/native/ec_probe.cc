// Natives of com.kelvane.testing.EcProbe: what the maintenance tests need besides the bridge's
// own exports: files written and opened through an adapter, and the metadata service's answer
// to an open, as a Java maintenance service receives it. Only in the test variant of the
// library.
#include <fcntl.h>
#include <jni.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_io.h"
#include "jni_ec_operations.h"
#include "jni_frame.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "util/logging.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// Files are written and opened as the stand-ins' superuser.
pbrpc::UserCredentials Root() {
  pbrpc::UserCredentials credentials;
  credentials.set_username("root");
  credentials.add_groups("root");
  return credentials;
}

std::optional<std::string> PathOf(JNIEnv* env, jstring path) { return JStringToString(env, path); }

// SYSTEM_V_FCNTL numbering of the open flags the tests use.
constexpr uint32_t kSystemVReadOnly = 0;
constexpr uint32_t kSystemVReadWrite = 2;

}  // namespace
}  // namespace kelvane

// Creates (or truncates) the file and writes `data`: the bytes written or a negative errno.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_EcProbe_writeFile(JNIEnv* env, jclass,
                                                                             jlong handle,
                                                                             jstring path,
                                                                             jbyteArray data) {
  using namespace kelvane;
  HighlevelAdapter* adapter = AdapterOf(handle);
  const std::optional<std::string> name = PathOf(env, path);
  if (adapter == nullptr || !name) return -EINVAL;
  const std::string bytes = JByteArrayToString(env, data);
  JniOperationContext context(Root());
  FileHandle* fh = nullptr;
  int result =
      adapter->create(name->c_str(), 0644, O_RDWR | O_CREAT | O_TRUNC, &fh, nullptr, nullptr);
  if (result != 0) return result;
  const int64_t written = adapter->write(bytes.data(), bytes.size(), 0, true, fh, FileIoCallback());
  result = adapter->release(0, &fh);
  if (written < 0) return static_cast<jint>(written);
  return result != 0 ? result : static_cast<jint>(written);
}

// Opens the file: its native file handle, or a negative errno.
extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_testing_EcProbe_openFile(JNIEnv* env, jclass,
                                                                             jlong handle,
                                                                             jstring path,
                                                                             jboolean writable) {
  using namespace kelvane;
  HighlevelAdapter* adapter = AdapterOf(handle);
  const std::optional<std::string> name = PathOf(env, path);
  if (adapter == nullptr || !name) return -EINVAL;
  JniOperationContext context(Root());
  FileHandle* fh = nullptr;
  const int result = adapter->open(name->c_str(), writable ? O_RDWR : O_RDONLY, &fh, nullptr, false,
                                   false, nullptr, false);
  if (result != 0) return result;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(fh));
}

// Closes a handle of openFile: 0 or a negative errno.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_EcProbe_closeFile(JNIEnv*, jclass,
                                                                             jlong handle,
                                                                             jlong file_handle) {
  using namespace kelvane;
  HighlevelAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr || file_handle == 0) return -EINVAL;
  auto* fh = reinterpret_cast<FileHandle*>(static_cast<intptr_t>(file_handle));
  return adapter->release(0, &fh);
}

// The metadata service's serialised answer to opening the file at `path` (read-only, or
// read-write) of volume `volume` with UUID `uuid`; null when the open fails.
extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_testing_EcProbe_openResponse(JNIEnv* env, jclass, jlong handle, jstring path,
                                              jstring volume, jstring uuid, jboolean writable) {
  using namespace kelvane;
  HighlevelAdapter* adapter = AdapterOf(handle);
  const std::optional<std::string> name = PathOf(env, path);
  const std::optional<std::string> volume_name = JStringToString(env, volume);
  const std::optional<std::string> volume_uuid = JStringToString(env, uuid);
  if (adapter == nullptr || !name || !volume_name || !volume_uuid) return nullptr;
  try {
    JniOperationContext context(Root());
    struct stat st = {};
    if (adapter->StatPath(name->c_str(), &st) != 0) return nullptr;
    const std::shared_ptr<InodeOperations> inodes = adapter->GetVolumeInodeOperations(*volume_name);
    if (inodes == nullptr) return nullptr;
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(*volume_uuid);
    request.set_open_file_id(static_cast<int64_t>(st.st_ino));
    request.set_flags(writable ? kSystemVReadWrite : kSystemVReadOnly);
    const std::string answer = inodes->SendOpenRequest(request, Root()).SerializeAsString();
    jbyteArray array = env->NewByteArray(static_cast<jsize>(answer.size()));
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(answer.size()),
                            reinterpret_cast<const jbyte*>(answer.data()));
    return array;
  } catch (const std::exception& e) {
    KLOG_ERROR << "EcProbe.openResponse: " << e.what();
    return nullptr;
  }
}

// handleEcError for an erasure-coding failure (errno, code, message) and the caller's buffer.
extern "C" JNIEXPORT jint JNICALL Java_com_kelvane_testing_EcProbe_handleEcError(
    JNIEnv* env, jclass, jint errno_value, jint code, jstring message, jobject buffer) {
  using namespace kelvane;
  const EcErrorException exception(errno_value, static_cast<EcErrorException::EcErrorCode>(code),
                                   JStringToString(env, message).value_or(""));
  return handleEcError(env, exception, buffer);
}
