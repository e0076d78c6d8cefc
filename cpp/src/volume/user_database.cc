/*
 * Turns user and group ids into names and back through the C library's reentrant lookups, checking
 * what those calls leave behind. The four Resolve functions differ in the library call and key
 * they use and share one loop, which allocates a guarded buffer, makes the call, checks the result
 * pointer and the guard, and then returns, retries or throws by error code. Buffer sizes live in
 * two process-wide atomics, so a size grown for one lookup serves later ones. CheckResultField is
 * for names read out of a found entry and needs the buffer still alive, because the entry points
 * into it.
 */
#include "volume/user_database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>

#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/user_mapping_metrics.h"

namespace kelvane {

namespace {

// Transient failures (EINTR, EIO, a misplaced result) are tried this often at most.
constexpr int kMaxResolutionAttempts = 30;
constexpr double kInitialEioDelaySeconds = 1.0;
constexpr double kMaxEioDelaySeconds = 60.0;
constexpr size_t kDefaultBufferSize = 16384;
// What a configured size too small to hold anything after the guard becomes.
constexpr size_t kSmallestConfiguredBufferSize = 1024;

// Starts with 0 so that a name running into the guard ends there.
constexpr char kGuardPattern[kResolutionGuardBytes] = {'\0', 'k', 'v', '-', 'g',
                                                       'u',  'a', 'r', 'd', '\n'};

// The table is filled on first use and the test setter overwrites it in place. Nothing
// synchronises lookups with that write, hence the rule that no resolution may run meanwhile.
UserDatabaseFunctions& Functions() {
  static UserDatabaseFunctions functions = SystemUserDatabaseFunctions();
  return functions;
}

std::atomic<void (*)(int64_t)> resolution_sleep{nullptr};

void SleepBetweenAttempts(int64_t millis) {
  // Loaded once into a local, so that the null test and the call see the same function even if it
  // is replaced in between.
  void (*sleep)(int64_t) = resolution_sleep.load(std::memory_order_acquire);
  if (sleep != nullptr) {
    sleep(millis);
  } else {
    SleepMillis(millis);
  }
}

// 0 until first use (and again after ResetForTesting).
std::atomic<size_t>& StoredSize(ResolutionBufferSize::Kind kind) {
  // Indexed by Kind, where kPasswd is 0 and kGroup is 1, so a change to the enum must be matched
  // here. 0 can mark an unset size because InitialSize returns at least 11.
  static std::atomic<size_t> sizes[2] = {0, 0};
  return sizes[kind];
}

// A configured value other than -1 is taken as given, -1 asks sysconf, and a sysconf answer of -1
// becomes 16384. The last check covers both sources: a configured 10 or -5 gives 1024, while 11
// passes and leaves one usable byte.
size_t InitialSize(ResolutionBufferSize::Kind kind) {
  const int32_t configured = kUserTranslationInitialBufferSize.Get();
  // Stays signed until the return, so that a negative value compares as too small instead of
  // wrapping into a huge size.
  int64_t size = configured;
  if (configured == -1) {
    size = sysconf(kind == ResolutionBufferSize::kPasswd ? _SC_GETPW_R_SIZE_MAX
                                                         : _SC_GETGR_R_SIZE_MAX);
    if (size == -1) size = kDefaultBufferSize;
  }
  // A size that leaves no room after the guard (or a negative one other than -1) is useless.
  if (size <= static_cast<int64_t>(kResolutionGuardBytes)) size = kSmallestConfiguredBufferSize;
  return static_cast<size_t>(size);
}

// Takes a void pointer on purpose: streaming a char pointer would print the characters it points
// to, not the address.
std::string PointerText(const void* pointer) {
  std::ostringstream out;
  out << pointer;
  return out.str();
}

// Clears a result pointer the library set together with an error, and turns a successful
// answer that points elsewhere than the caller's structure into an EIO (tried again).
template <typename Result>
void CheckResultPointer(const char* function, const std::string& key, const Result* result,
                        Result** result_pointer, int* rc) {
  // A null pointer goes with an ordinary error or with a plain "no such entry"; the caller's
  // switch on rc tells them apart.
  if (*result_pointer == nullptr) return;
  UserMappingMetrics& metrics = GetUserMappingMetrics();
  // Only the pointer is dropped here. The error code stays, so the caller still retries or fails
  // by it.
  if (*rc != 0) {
    KLOG_WARNING << function << " from the system library falsely set the result "
                 << "with an error present. Resolved " << EscapeControlCharacters(key)
                 << ", error: " << ErrnoToString(*rc) << "(" << *rc
                 << "). Resetting result and maybe trying again.";
    *result_pointer = nullptr;
    metrics.wrong_result_pointer.Increment();
    return;
  }
  // Success has to hand back the very structure that was passed in. As an EIO the misplaced answer
  // is retried with back-off, or ends the lookup at once under abort_on_eio.
  if (*result_pointer != result) {
    KLOG_WARNING << function << " from the system library falsely set the result "
                 << "pointer to an invalid buffer. "
                 << "Resolved " << EscapeControlCharacters(key)
                 << " without an error. Result buffer is " << PointerText(result)
                 << ", result pointer is " << PointerText(*result_pointer) << ".";
    metrics.invalid_result_pointer.Increment();
    *rc = EIO;
    *result_pointer = nullptr;
  }
}

// One checked lookup: `call`(result, buffer, usable length, &result pointer) -> rc.
template <typename Result, typename Call>
bool ResolveWithGrowingBuffer(const char* function, const std::string& key,
                              ResolutionBufferSize::Kind kind, Result* result,
                              ResolutionBuffer* buffer, bool abort_on_eio, const Call& call) {
  size_t size = ResolutionBufferSize::Get(kind);
  int attempts = 0;
  double delay_seconds = kInitialEioDelaySeconds;
  int64_t slept_millis = 0;
  int rc = 0;
  while (true) {
    // Stored sizes start at 11 or more and only grow, so this cannot wrap. A size of 16384 gives
    // 16374 usable bytes.
    const size_t usable = size - kResolutionGuardBytes;
    // Allocated before the old block is freed: if new throws, the buffer still owns valid memory
    // that its destructor frees once. Pointers into an earlier attempt's block end here.
    char* data = new char[size];
    delete[] buffer->data;
    buffer->data = data;
    buffer->usable_length = usable;
    // With the zeroes, a name the library failed to terminate ends at the first byte it did not
    // write.
    std::memset(data, 0, usable);
    std::memcpy(data + usable, kGuardPattern, kResolutionGuardBytes);

    Result* result_pointer = nullptr;
    ++attempts;
    // Cleared so that an answer of -1 without a code reads as 0, not as a leftover from some
    // earlier call.
    errno = 0;
    rc = call(result, data, usable, &result_pointer);
    // Some implementations (older NSS wrappers among them) report -1 and leave the code in
    // errno; read them as reporting that code.
    if (rc == -1) rc = errno;
    CheckResultPointer(function, key, result, &result_pointer, &rc);

    // Checked before the code is acted on, so an overrun throws even when the call reported
    // success. It is not retried, since memory beyond the guard may have been overwritten too.
    if (std::memcmp(data + usable, kGuardPattern, kResolutionGuardBytes) != 0) {
      GetUserMappingMetrics().glibc_buffer_overflow.Increment();
      std::ostringstream message;
      message << function << " wrote outside the provided buffer of size " << usable
              << ". This is a severe bug in glibc. Called " << function << "(" << key
              << ", buffer, " << usable << ", &result). Passing IO error to application.";
      throw KelvaneException(message.str());
    }

    // In this switch, continue starts another attempt, while break only leaves the switch and
    // reaches the break after it, which ends the loop and throws with the last error.
    switch (rc) {
      case 0:
        // A zero code with a null pointer is how POSIX reports that there is no such entry.
        return result_pointer != nullptr;
      case EIO: {
        if (abort_on_eio) {
          throw KelvaneException(std::string(function) + " failed to resolve " + key +
                                 " with an EIO, aborting immediately");
        }
        // The count already includes the call just made, so there are at most 30 calls, whatever
        // mix of EIO, ERANGE and EINTR they return.
        if (attempts >= kMaxResolutionAttempts) break;
        // The total back-off is bounded: stop rather than sleep past it.
        const auto delay_millis = static_cast<int64_t>(1000 * delay_seconds);
        // With EIO every time, the waits are 1000, 1500, 2250, 3375 and 5062 ms, together 13187
        // ms. Another 7593 ms would make 20780, above the limit of 20000, so the lookup gives up
        // after its sixth attempt.
        if (slept_millis + delay_millis > kMaxEioBackoffMs) break;
        SleepBetweenAttempts(delay_millis);
        slept_millis += delay_millis;
        delay_seconds = std::min(1.5 * delay_seconds, kMaxEioDelaySeconds);
        continue;
      }
      case ENOMEM:
        throw std::bad_alloc();
      case ENFILE:
      case EMFILE:
        // A shortage of file descriptors may pass, so both codes surface as EAGAIN and leave the
        // decision to try again to the caller.
        throw std::system_error(std::error_code(EAGAIN, std::generic_category()),
                                "Failure in uid/gid/user/group resolution");
      case ERANGE:
        // The usable length plus the guard is the full size that failed, so 16384 asks for 32768.
        // Growing comes before the attempt check, so even a lookup that gives up here leaves the
        // larger size to later ones.
        size = ResolutionBufferSize::Grow(kind, usable + kResolutionGuardBytes,
                                          std::string(function) + " " + key);
        if (attempts >= kMaxResolutionAttempts) break;
        continue;
      case EINTR:
        if (attempts >= kMaxResolutionAttempts) break;
        continue;
      // Databases also report a missing entry with codes such as ENOENT or ESRCH, so what is not
      // handled above counts as not found.
      default:
        return false;
    }
    break;
  }
  std::ostringstream message;
  message << function << " failed to resolve " << key << ", tried " << attempts
          << " times, last error was " << ErrnoToString(rc) << "(" << rc << ")";
  throw KelvaneException(message.str());
}

}  // namespace

UserDatabaseFunctions SystemUserDatabaseFunctions() {
  return UserDatabaseFunctions{&::getpwuid_r, &::getpwnam_r, &::getgrgid_r, &::getgrnam_r};
}

void SetUserDatabaseFunctionsForTesting(const UserDatabaseFunctions& functions) {
  Functions() = functions;
}

void SetResolutionSleepForTesting(void (*sleep_millis)(int64_t millis)) {
  resolution_sleep.store(sleep_millis, std::memory_order_release);
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // control characters. As it is, UTF-8 text goes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Room for four characters and the terminator: a newline becomes \x0a.
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

size_t ResolutionBufferSize::Get(Kind kind) {
  std::atomic<size_t>& stored = StoredSize(kind);
  size_t size = stored.load(std::memory_order_acquire);
  if (size != 0) return size;
  size_t expected = 0;
  const size_t initial = InitialSize(kind);
  // The first thread's value wins; a racing one adopts it.
  if (stored.compare_exchange_strong(expected, initial, std::memory_order_acq_rel)) {
    return initial;
  }
  // The failed exchange has written the winning thread's size into this variable.
  return expected;
}

size_t ResolutionBufferSize::Grow(Kind kind, size_t failed_size, const std::string& reason) {
  // Growth is rare (a range error of the user database): one lock keeps the metric's trail in
  // the order the sizes grew.
  static std::mutex* const grow_mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*grow_mutex);
  std::atomic<size_t>& stored = StoredSize(kind);
  // If two threads fail at 16384, the first stores 32768. The second then finds 32768, which is
  // not below its own double, and returns it without growing to 65536.
  const size_t doubled = 2 * failed_size;
  const size_t current = stored.load(std::memory_order_acquire);
  // Only a size that still is the failed one (or between it and its double) grows; one that
  // another thread already grew further is kept, so the size never shrinks.
  if (current < failed_size || current >= doubled) return current;
  // A plain store is enough under the lock: apart from the test reset, the only other writer is
  // the first-use exchange in Get, which succeeds only on 0.
  stored.store(doubled, std::memory_order_release);
  GetUserMappingMetrics().buffer_size_increment_triggers.Append(
      reason + "->" + std::to_string(doubled) + " ");
  return doubled;
}

void ResolutionBufferSize::ResetForTesting() {
  StoredSize(kPasswd).store(0);
  StoredSize(kGroup).store(0);
}

ResolutionBuffer::~ResolutionBuffer() { delete[] data; }

bool ResolveUserById(uid_t uid, struct passwd* result, ResolutionBuffer* buffer,
                     bool abort_on_eio) {
  // Read once per lookup, so that every retry calls the same function.
  const auto function = Functions().getpwuid_r;
  return ResolveWithGrowingBuffer(
      "getpwuid_r", std::to_string(uid), ResolutionBufferSize::kPasswd, result, buffer,
      abort_on_eio, [&](struct passwd* r, char* data, size_t length, struct passwd** out) {
        return function(uid, r, data, length, out);
      });
}

bool ResolveUserByName(const std::string& name, struct passwd* result,
                       ResolutionBuffer* buffer, bool abort_on_eio) {
  const auto function = Functions().getpwnam_r;
  return ResolveWithGrowingBuffer(
      "getpwnam_r", name, ResolutionBufferSize::kPasswd, result, buffer, abort_on_eio,
      [&](struct passwd* r, char* data, size_t length, struct passwd** out) {
        return function(name.c_str(), r, data, length, out);
      });
}

bool ResolveGroupById(gid_t gid, struct group* result, ResolutionBuffer* buffer,
                      bool abort_on_eio) {
  const auto function = Functions().getgrgid_r;
  return ResolveWithGrowingBuffer(
      "getgrgid_r", std::to_string(gid), ResolutionBufferSize::kGroup, result, buffer,
      abort_on_eio, [&](struct group* r, char* data, size_t length, struct group** out) {
        return function(gid, r, data, length, out);
      });
}

bool ResolveGroupByName(const std::string& name, struct group* result,
                        ResolutionBuffer* buffer, bool abort_on_eio) {
  const auto function = Functions().getgrnam_r;
  return ResolveWithGrowingBuffer(
      "getgrnam_r", name, ResolutionBufferSize::kGroup, result, buffer, abort_on_eio,
      [&](struct group* r, char* data, size_t length, struct group** out) {
        return function(name.c_str(), r, data, length, out);
      });
}

void CheckResultField(const char* kind, uint32_t id, const char* field,
                      const ResolutionBuffer& buffer) {
  UserMappingMetrics& metrics = GetUserMappingMetrics();
  if (field == nullptr) {
    metrics.invalid_result_field.Increment();
    throw KelvaneException(std::string(kind) + " " + std::to_string(id) +
                           " was resolved into a nullptr by the system library");
  }
  // Addresses as integers: the field may point anywhere, and comparing pointers into
  // different objects is not defined.
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data);
  // The end excludes the guard, so a name that starts inside the guard counts as outside the
  // buffer.
  const uintptr_t end = begin + buffer.usable_length;
  const auto at = reinterpret_cast<uintptr_t>(field);
  if (at < begin || at >= end) {
    metrics.invalid_result_field.Increment();
    std::ostringstream message;
    message << kind << " " << id << " was resolved but was put outside of the available buffer by "
            << "the system library: " << PointerText(buffer.data) << "+"
            << buffer.usable_length << ", access at " << PointerText(field);
    throw KelvaneException(message.str());
  }
  // The search for the terminator stops at the usable end. With 16374 usable bytes, a name at
  // offset 16000 has 374 bytes of room.
  const size_t room = end - at;
  if (std::memchr(field, '\0', room) != nullptr) return;

  metrics.unterminated_result_field.Increment();
  static std::atomic<uint64_t> unterminated_events{0};
  // One count for UIDs and GIDs together, so events 0, 100, 200 and so on are logged whichever
  // kind they belong to, while the metric counts each one.
  const uint64_t event = unterminated_events.fetch_add(1, std::memory_order_relaxed);
  if (event % 100 == 0) {
    // The view carries an explicit length because no terminator was found within the room.
    KLOG_ERROR << kind << " " << id << " was resolved by the system library but the result "
               << "string was not" << " null-terminated. The resolved entry up to the buffer "
               << "limit is: " << EscapeControlCharacters(std::string_view(field, room));
  }
}

}  // namespace kelvane
