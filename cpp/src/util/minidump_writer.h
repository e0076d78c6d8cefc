// Our writer of minidumps (the published format: header "MDMP", stream directory, system
// info, threads with registers and stacks, modules with ELF build ids, memory list, exception
// record, and /proc/self's maps, status, auxv and redacted command line; no environment).
// A dump is written on the calling thread: it forks a child that stops the other threads with
// ptrace (the process lets it with PR_SET_PTRACER), copies them and writes the file, while the
// caller waits. Where the kernel refuses tracing, the dump holds the calling thread alone.
// Stacks leave out the argument and environment strings, and every copy of a secret value
// (those the command-line stream redacts, those of environment variables with a secret name)
// left in a stack or a register is zeroed.
// Functions are thread-safe; one dump at a time per process is the caller's business.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane {

// Where a dump goes: a new file in a directory, or an open descriptor (the caller keeps it).
class MinidumpDescriptor {
 public:
  explicit MinidumpDescriptor(std::string directory) : directory_(std::move(directory)) {}
  explicit MinidumpDescriptor(int fd) : fd_(fd) {}

  bool IsDescriptor() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& directory() const { return directory_; }
  // The file a dump into the directory went to; empty before, and for a descriptor.
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }

 private:
  std::string directory_;
  int fd_ = -1;
  std::string path_;
};

// Bounds of one dump.
struct MinidumpLimits {
  uint64_t max_stack_bytes_per_thread = 256 << 10;
  uint64_t max_threads = 8192;
  uint64_t max_dump_bytes = 64 << 20;

  // The limits the settings "minidump_max_stack_kib", "minidump_max_threads" and
  // "minidump_max_mib" hold.
  static MinidumpLimits FromSettings();
};

// How a dump went.
struct MinidumpOutcome {
  bool succeeded = false;
  const char* failed_step = nullptr;  // static text naming the step that failed
  int failed_errno = 0;
  uint64_t bytes = 0;
  uint32_t threads = 0;  // threads in the dump
  uint32_t threads_seen = 0;
  int trace_errno = 0;  // non-zero: only the calling thread is in it, the kernel refused ptrace
};

// "<step>: <errno text>" of a failed outcome.
std::string DescribeFailure(const MinidumpOutcome& outcome);

// Run once on the calling thread when a dump ends, with whether it succeeded. Its result is
// passed back by WriteMinidump.
using MinidumpCallback = std::function<bool(const MinidumpDescriptor& descriptor, bool succeeded)>;

// Writes a minidump of the running process now, into the descriptor or a new file
// "<uuid>.dmp" in the directory (created 0600, exclusively, never through a link; the
// directory must be private and hold fewer than 32 unsent dumps and 1 GiB, else an Error
// line). Runs `callback` once with the result and returns what it returns (or the result
// when it is empty). Logs once per process when the kernel refuses tracing.
bool WriteMinidump(MinidumpDescriptor& descriptor, const MinidumpCallback& callback);

// The writer's core, async-signal-safe: dumps into `fd` (from its current offset, which ends
// after the dump) with `context` as the calling thread's registers and `info` (may be null)
// as the crash. Allocates nothing; maps and frees its scratch memory.
MinidumpOutcome WriteMinidumpToFd(int fd, const ucontext_t& context, const siginfo_t* info,
                                  const MinidumpLimits& limits);

}  // namespace kelvane
