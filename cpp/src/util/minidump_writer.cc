/*
 * Writes a minidump of the running process by forking a child that traces its parent, so the
 * process can be read from outside while it waits. WriteMinidump takes the limits from global
 * constants, uses the descriptor given or creates a file in the dump directory, and hands over to
 * WriteMinidumpToFd. That function reserves all memory before the fork, passes the request through
 * a shared page, releases the child over a pipe once tracing is permitted, waits for it and reads
 * the report back from the same page. Failures travel as a step name plus an errno value in
 * MinidumpOutcome.
 */
#include "util/minidump_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/global_constant.h"
#include "util/dump_directory.h"
#include "util/logging.h"
#include "util/minidump_child.h"

namespace kelvane {

namespace {

// The object is allocated once and never deleted, so a dump written during static destruction can
// still read it.
GlobalConstant<unsigned long>& MinidumpMaxStackKib() {
  static auto* constant = new GlobalConstant<unsigned long>(
      "minidump_max_stack_kib", 256, "Bytes of each thread's stack a minidump keeps, in KiB");
  return *constant;
}
GlobalConstant<unsigned long>& MinidumpMaxThreads() {
  static auto* constant = new GlobalConstant<unsigned long>("minidump_max_threads", 8192,
                                                            "Threads a minidump holds at most");
  return *constant;
}
GlobalConstant<unsigned long>& MinidumpMaxMib() {
  static auto* constant = new GlobalConstant<unsigned long>("minidump_max_mib", 64,
                                                            "Size of a minidump at most, in MiB");
  return *constant;
}
// Binding these references calls the three functions during static initialization, so the
// constants exist before the first dump asks for them.
[[maybe_unused]] GlobalConstant<unsigned long>& kMinidumpMaxStackKibAtLoad = MinidumpMaxStackKib();
[[maybe_unused]] GlobalConstant<unsigned long>& kMinidumpMaxThreadsAtLoad = MinidumpMaxThreads();
[[maybe_unused]] GlobalConstant<unsigned long>& kMinidumpMaxMibAtLoad = MinidumpMaxMib();

// Folds the C library's -1 plus errno into one negative value, so callers can compare directly
// with codes such as -EINTR.
long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = syscall(number, a, b, c, d, 0, 0);
  return result < 0 ? -errno : result;
}

MinidumpOutcome FailedOutcome(const char* step, int error) {
  MinidumpOutcome outcome;
  outcome.failed_step = step;
  outcome.failed_errno = error;
  return outcome;
}

// Says once per process why dumps hold only the calling thread.
void ReportTraceRefusalOnce(int error) {
  static std::atomic<bool> reported{false};
  // exchange returns the previous value, so of several threads arriving together just one logs.
  if (reported.exchange(true)) return;
  std::string scope;
  std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
  if (yama >> scope) scope = " (kernel.yama.ptrace_scope is " + scope + ")";
  KLOG_WARNING << "Minidumps hold only the thread that writes them: the kernel refused to let "
                  "the dump writer trace the process's other threads: "
               << std::error_code(error, std::generic_category()).message() << scope;
}

// Registers of the calling function's frame, for the requesting thread.
[[gnu::noinline]] MinidumpOutcome DumpCallingThread(int fd, const MinidumpLimits& limits) {
  // getcontext leaves the scratch registers and most of the floating-point area unset: what
  // an earlier call left in those stack bytes must not reach the dump.
  ucontext_t context{};
  // The captured registers point into this frame, which stays alive during the call below; the
  // forked child therefore finds the matching stack.
  getcontext(&context);
  return WriteMinidumpToFd(fd, context, nullptr, limits);
}

// Creates "<uuid>.dmp" in the directory; the descriptor and path, or a failure.
int CreateDumpFileInDirectory(const std::string& directory, std::string* path, std::string* error) {
  // A negative result is an errno value with its sign flipped; -EPERM gets its own wording.
  const int directory_fd = OpenPrivateDumpDirectory(directory.c_str());
  if (directory_fd < 0) {
    *error = "the dump directory " + directory + " cannot be used: " +
             (directory_fd == -EPERM
                  ? std::string("it is not private")
                  : std::error_code(-directory_fd, std::generic_category()).message());
    return -1;
  }
  int count = 0;
  uint64_t bytes = 0;
  int fd = -1;
  // Reaching either cap is enough to refuse. When the counting itself fails, the caps are not
  // applied and the dump goes ahead.
  if (CountUnsentDumps(directory_fd, &count, &bytes) &&
      (count >= kMaxUnsentDumps || bytes >= kMaxUnsentDumpBytes)) {
    *error = "the dump directory " + directory + " already holds " + std::to_string(count) +
             " unsent minidumps of " + std::to_string(bytes) + " bytes; no new dump is written";
  } else {
    // Only a name collision (-EEXIST) leads to another random name, at most 8 in all; other errors
    // end the loop.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      char name[kDumpNameBytes];
      if (!FormatRandomDumpName(name)) {
        *error = "no random name for a dump file";
        break;
      }
      fd = CreateExclusiveDumpFile(directory_fd, name);
      if (fd >= 0) {
        *path = directory + "/" + name;
      } else if (fd != -EEXIST) {
        *error = "cannot create a dump file in " + directory + ": " +
                 std::error_code(-fd, std::generic_category()).message();
        break;
      }
    }
  }
  // Only the directory is closed here; the dump's descriptor stays open and belongs to the caller.
  close(directory_fd);
  return fd < 0 ? -1 : fd;
}

}  // namespace

MinidumpLimits MinidumpLimits::FromSettings() {
  MinidumpLimits limits;
  // KiB to bytes: the default 256 << 10 gives 262144. The dump size below goes from MiB to bytes:
  // 64 << 20 gives 67108864.
  limits.max_stack_bytes_per_thread = uint64_t{MinidumpMaxStackKib().Get()} << 10;
  limits.max_threads = MinidumpMaxThreads().Get() == 0 ? 1 : MinidumpMaxThreads().Get();
  limits.max_dump_bytes = uint64_t{MinidumpMaxMib().Get()} << 20;
  return limits;
}

// Yields text such as "reserve memory: Cannot allocate memory", or an empty string when no step
// failed.
std::string DescribeFailure(const MinidumpOutcome& outcome) {
  if (outcome.failed_step == nullptr) return "";
  return std::string(outcome.failed_step) + ": " +
         std::error_code(outcome.failed_errno, std::generic_category()).message();
}

// The dump starts at the descriptor's current offset, so `fd` must be seekable; a pipe fails at
// the first step. `info` may be null when no signal caused the dump. The caller keeps ownership of
// `fd`.
MinidumpOutcome WriteMinidumpToFd(int fd, const ucontext_t& context, const siginfo_t* info,
                                  const MinidumpLimits& limits) {
  const long base = RawSyscall(SYS_lseek, fd, 0, SEEK_CUR);
  if (base < 0) return FailedOutcome("find the descriptor's offset", static_cast<int>(-base));

  // The zero check is repeated because limits need not come from FromSettings.
  minidump::DumpLimits child_limits{limits.max_stack_bytes_per_thread,
                                    limits.max_threads == 0 ? 1 : limits.max_threads,
                                    limits.max_dump_bytes};
  // Reserved now: the child may not allocate. The report is shared, the rest private to it.
  const size_t scratch_bytes = minidump::ScratchBytesFor(child_limits);
  const size_t shared_bytes = 4096;
  void* shared =
      mmap(nullptr, shared_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return FailedOutcome("reserve memory", errno);
  // MAP_NORESERVE lets the size be generous, as only pages actually touched cost memory.
  void* scratch = mmap(nullptr, scratch_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (scratch == MAP_FAILED) {
    // Saved first, since munmap may overwrite errno.
    const int error = errno;
    munmap(shared, shared_bytes);
    return FailedOutcome("reserve memory", error);
  }
  auto* report = new (shared) minidump::DumpReport();
  // Report and request share one page: the report at offset 0, the request at 512. The assertion
  // keeps the request from running past the 4096 bytes mapped.
  auto* request = new (static_cast<char*>(shared) + 512) minidump::DumpRequest();
  static_assert(sizeof(minidump::DumpRequest) + 512 <= 4096);
  request->fd = fd;
  request->base_offset = static_cast<uint64_t>(base);
  // Both ids are taken before the fork; asked in the child, they would name the child.
  request->pid = static_cast<pid_t>(RawSyscall(SYS_getpid));
  request->requester_tid = static_cast<pid_t>(RawSyscall(SYS_gettid));
  if (info != nullptr) {
    request->signal_number = info->si_signo;
    request->signal_code = info->si_code;
    request->fault_address = reinterpret_cast<uint64_t>(info->si_addr);
  }
  minidump::ContextFromUcontext(context, &request->requester_context);
  request->limits = child_limits;
  request->scratch = scratch;
  request->scratch_bytes = scratch_bytes;
  request->report = report;

  MinidumpOutcome outcome;
  int go[2];
  // O_CLOEXEC keeps the pipe ends out of programs that other threads may exec meanwhile.
  if (RawSyscall(SYS_pipe2, reinterpret_cast<long>(go), O_CLOEXEC) < 0) {
    outcome = FailedOutcome("create a pipe", errno);
  } else {
    // A plain fork without the C library's fork handlers: other threads may hold its locks.
    const long child = RawSyscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0);
    if (child == 0) {
      // Without this the child would hold a write end itself and never see end of file if the
      // parent died before writing.
      RawSyscall(SYS_close, go[1]);
      char byte;
      // Blocks until the parent has granted tracing; a byte or end of file ends the wait, an
      // interrupting signal does not.
      while (RawSyscall(SYS_read, go[0], reinterpret_cast<long>(&byte), 1) == -EINTR) {
      }
      minidump::WriteDumpInChild(*request);
      // Leaves at once, without running the exit handlers or flushing the stdio buffers copied
      // from the parent.
      syscall(SYS_exit_group, 0);
    }
    RawSyscall(SYS_close, go[0]);
    if (child < 0) {
      outcome = FailedOutcome("fork the dump writer", static_cast<int>(-child));
      RawSyscall(SYS_close, go[1]);
    } else {
      // Only this child may trace us, and only while it writes (Yama's restricted mode).
      const bool allowed = prctl(PR_SET_PTRACER, child, 0, 0, 0) == 0;
      const char byte = 1;
      // Must follow the prctl above, or the child could try to attach before it is allowed to.
      RawSyscall(SYS_write, go[1], reinterpret_cast<long>(&byte), 1);
      RawSyscall(SYS_close, go[1]);
      int status = 0;
      long waited;
      do {
        waited = RawSyscall(SYS_wait4, child, reinterpret_cast<long>(&status), __WALL, 0);
      } while (waited == -EINTR);
      if (allowed) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
      // Where children are reaped by the kernel (SIGCHLD ignored), the report still tells.
      if (!report->finished) {
        // Also covers a child that died midway: it never set `finished`, which is why `status`
        // goes unexamined.
        outcome = FailedOutcome("run the dump writer", ECHILD);
      } else {
        outcome.succeeded = report->succeeded;
        // This pointer was stored by the child; it is valid here only for strings that already
        // existed at the same address before the fork.
        outcome.failed_step = report->failed_step;
        outcome.failed_errno = report->failed_errno;
        outcome.bytes = report->bytes;
        outcome.threads = report->threads_written;
        outcome.threads_seen = report->threads_seen;
        outcome.trace_errno = report->trace_errno;
      }
    }
  }
  // Reached by success and failure alike after the fork; the report must have been copied out by
  // now.
  munmap(scratch, scratch_bytes);
  munmap(shared, shared_bytes);
  return outcome;
}

// The callback, if set, runs after failures too, and its return value replaces the dump's own
// result.
bool WriteMinidump(MinidumpDescriptor& descriptor, const MinidumpCallback& callback) {
  const MinidumpLimits limits = MinidumpLimits::FromSettings();
  MinidumpOutcome outcome;
  if (descriptor.IsDescriptor()) {
    outcome = DumpCallingThread(descriptor.fd(), limits);
  } else {
    std::string path;
    std::string error;
    const int fd = CreateDumpFileInDirectory(descriptor.directory(), &path, &error);
    if (fd < 0) {
      KLOG_ERROR << "Minidump not written: " << error;
      outcome = FailedOutcome("create the dump file", EPERM);
    } else {
      // Set before dumping, so the callback sees the path even when the dump fails.
      descriptor.set_path(path);
      outcome = DumpCallingThread(fd, limits);
      close(fd);
    }
  }
  // Checked apart from success, since a refused trace can still leave a dump of the calling
  // thread.
  if (outcome.trace_errno != 0) ReportTraceRefusalOnce(outcome.trace_errno);
  // A failure to create the file was already logged above with its precise reason, so it is
  // recognized by its step name and not logged twice.
  if (!outcome.succeeded && outcome.failed_step != nullptr &&
      std::string(outcome.failed_step) != "create the dump file") {
    KLOG_ERROR << "Minidump not written: " << DescribeFailure(outcome);
  }
  if (!callback) return outcome.succeeded;
  return callback(descriptor, outcome.succeeded);
}

}  // namespace kelvane
