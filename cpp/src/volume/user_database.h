// Checked calls into the C library's user and group database. Each reentrant lookup gets a
// buffer sized from a process-wide value that grows on ERANGE, guarded by 10 bytes at its
// end; transient failures are retried (EINTR at once, EIO with a bounded back-off that
// never exceeds kMaxEioBackoffMs in total), and library faults (a write past the buffer, a
// result pointer that is wrong or points elsewhere, an unterminated or misplaced name)
// become exceptions or counted warnings instead of undefined behaviour.
//
// Thread-safe: each call uses its own buffer; the two sizes are atomics.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// Bytes at the end of every buffer that the library is not told about.
inline constexpr size_t kResolutionGuardBytes = 10;
// Upper bound of the total time one resolution may sleep on EIO.
inline constexpr int64_t kMaxEioBackoffMs = 20000;

// The four library functions, replaceable for tests of what a real database cannot be made
// to do (EIO, EINTR, writes past the buffer, wrong result pointers).
struct UserDatabaseFunctions {
  int (*getpwuid_r)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  int (*getpwnam_r)(const char*, struct passwd*, char*, size_t, struct passwd**);
  int (*getgrgid_r)(gid_t, struct group*, char*, size_t, struct group**);
  int (*getgrnam_r)(const char*, struct group*, char*, size_t, struct group**);
};
// The C library's functions.
UserDatabaseFunctions SystemUserDatabaseFunctions();
// Installs `functions` for the process (tests only; not while resolutions run).
void SetUserDatabaseFunctionsForTesting(const UserDatabaseFunctions& functions);

// Replaces the sleep between EIO attempts (SleepMillis by default; null restores it), so that
// tests of the back-off need not wait. Tests only; not while resolutions run.
void SetResolutionSleepForTesting(void (*sleep_millis)(int64_t millis));

// `text` with every control character (and DEL) written as \xHH, for log lines that quote
// what the database, getent or a caller handed us.
std::string EscapeControlCharacters(std::string_view text);

// The process-wide buffer sizes (guard included) of the passwd and the group calls.
class ResolutionBufferSize {
 public:
  enum Kind { kPasswd, kGroup };
  // Initialised on first use from "user-translation-initial-buffer-size", else sysconf,
  // else 16384; a value of kResolutionGuardBytes or less becomes 1024.
  static size_t Get(Kind kind);
  // When the stored size is at least `failed_size` but below its double, stores 2 x
  // failed_size and appends "<reason>-><new size> " to
  // "/client/user_translation_buffer_size_increment_triggers"; a size another thread already
  // grew further is kept (it never shrinks). Returns the stored size.
  static size_t Grow(Kind kind, size_t failed_size, const std::string& reason);
  // Forgets the sizes so that the next Get initialises again (tests only).
  static void ResetForTesting();
};

// An owned buffer of the resolution; the result structure points into it.
struct ResolutionBuffer {
  ResolutionBuffer() = default;
  ~ResolutionBuffer();
  ResolutionBuffer(const ResolutionBuffer&) = delete;
  ResolutionBuffer& operator=(const ResolutionBuffer&) = delete;

  char* data = nullptr;
  size_t usable_length = 0;  // the length the library was told
};

// True when an entry was found (*result then refers into *buffer), false when the library
// reports none. Throws KelvaneException for library faults and exhausted retries (and, with
// `abort_on_eio`, at the first EIO), std::bad_alloc for ENOMEM, std::system_error(EAGAIN)
// for ENFILE/EMFILE. A library answer of -1 is read as the code it left in errno.
bool ResolveUserById(uid_t uid, struct passwd* result, ResolutionBuffer* buffer,
                     bool abort_on_eio);
bool ResolveUserByName(const std::string& name, struct passwd* result,
                       ResolutionBuffer* buffer, bool abort_on_eio);
bool ResolveGroupById(gid_t gid, struct group* result, ResolutionBuffer* buffer,
                      bool abort_on_eio);
bool ResolveGroupByName(const std::string& name, struct group* result,
                        ResolutionBuffer* buffer, bool abort_on_eio);

// Checks a name the library returned for the by-id calls (`kind` "UID" or "GID"): throws
// KelvaneException when it is null or outside the buffer; an unterminated name is logged
// (first and every hundredth time) and counted, and used as it stands.
void CheckResultField(const char* kind, uint32_t id, const char* field,
                      const ResolutionBuffer& buffer);

}  // namespace kelvane
