// The shape the synchronous exports share: one `JniSynchronousCall` per export call (the
// frame of jni_frame.h plus the adapter behind the handle) and the argument checks that turn
// Java input the adapter cannot take into -22 before anything runs. Everything here lives on
// the calling Java thread for one call; nothing is shared.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "jni_frame.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kelvane {

class FileHandle;
class HighlevelAdapter;

// The open file behind a file handle Java holds (the address open, openById and create
// answered); null for 0, which the adapter answers with -22.
inline FileHandle* FileHandleOf(jlong file_handle) {
  return reinterpret_cast<FileHandle*>(static_cast<intptr_t>(file_handle));
}
inline jlong FileHandleToJava(FileHandle* file_handle) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(file_handle));
}

// The adapter behind `adapter_handle` when `retry_mode` is one Java may pass too; otherwise
// null, with `*problem` saying why (the retry mode is checked first).
HighlevelAdapter* CheckAdapterArguments(jlong adapter_handle, jint retry_mode,
                                        std::string* problem);

// Steps 1 to 3 of a synchronous export: the retry mode is checked (-22 outside the valid
// modes), the call frame opened (operation scope when `operation_name` is not null, retry
// mode) and the handle's adapter taken (-22 without one). Throws PosixErrorException(EINVAL)
// through ThrowInvalidArgument; run it inside `RunErrnoExport` or `RunStringExport`.
class JniSynchronousCall {
 public:
  JniSynchronousCall(const char* export_name, const char* operation_name, jint retry_mode,
                     jlong adapter_handle);
  // With the operation's entries resolved once by the export (see
  // ResolveJniOperationCounters), for the exports of the data path.
  JniSynchronousCall(const char* export_name, const JniOperationCounters& counters,
                     jint retry_mode, jlong adapter_handle);
  JniSynchronousCall(const JniSynchronousCall&) = delete;
  JniSynchronousCall& operator=(const JniSynchronousCall&) = delete;

  HighlevelAdapter& adapter() const { return *adapter_; }

 private:
  JniCallFrame frame_;
  HighlevelAdapter* const adapter_;
};

// Runs an export that answers a number: a PosixErrorException (the argument checks) is its
// negated errno, anything else that escapes -5 with an Error line.
template <typename R, typename Body>
R RunErrnoExport(const char* export_name, Body&& body) noexcept {
  return RunJniExport<R>(export_name, static_cast<R>(-EIO), [&]() -> R {
    try {
      return body();
    } catch (const PosixErrorException& e) {
      const int32_t error = e.posix_errno();
      return static_cast<R>(error > 0 && error < 4096 ? -error : -EIO);
    }
  });
}

// Runs an export that answers a Java string: null for every failure.
template <typename Body>
jstring RunStringExport(const char* export_name, Body&& body) noexcept {
  return RunJniExport<jstring>(export_name, nullptr, [&]() -> jstring {
    try {
      return body();
    } catch (const PosixErrorException&) {
      return nullptr;  // ThrowInvalidArgument logged it
    }
  });
}

// A path or name argument: -22 for a null array or one holding a NUL byte.
std::string RequirePathArgument(JNIEnv* env, jbyteArray array, const char* export_name,
                                const char* what);
// A serialised message argument: -22 when the bytes do not parse completely. A null array
// leaves `message` empty.
void RequireMessageArgument(JNIEnv* env, jbyteArray array, google::protobuf::Message* message,
                            const char* export_name, const char* what);
// The caller's credentials (empty for a null array); -22 when they do not parse.
pbrpc::UserCredentials RequireCredentials(JNIEnv* env, jbyteArray array, const char* export_name);
// The same for an export's operation context. A Java service passes the same few credentials
// again and again: serialised forms of up to 256 bytes are parsed once and kept until exit in
// a table of the process (at most 1024 of them; later ones are parsed per call), and each
// thread remembers the last one it passed, so a repeated call neither parses nor allocates.
// The table's mutex is taken only when a thread passes other credentials than last time, and
// nothing else is locked or called while it is held.
JniCallerCredentials RequireCallerCredentials(JNIEnv* env, jbyteArray array,
                                              const char* export_name);
// A Java string that must be given (-22 for null).
std::string RequireStringArgument(JNIEnv* env, jstring text, const char* export_name,
                                  const char* what);
// The characters of an optional string, or null; valid while `text` lives.
inline const char* CStringOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace kelvane
