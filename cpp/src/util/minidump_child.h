// The half of the minidump writer that runs in the process the writer forks: it stops the
// other threads of the dumped process with ptrace, reads their registers and stacks, reads
// the dumped process's maps, status, auxv and command line, and writes the whole minidump
// into the descriptor. Between the fork and its exit the child may use only
// async-signal-safe calls (the parent may be a JVM with any lock held by another thread), so
// everything here uses raw system calls and the scratch memory the parent reserved.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "util/minidump_format.h"

namespace kelvane::minidump {

struct DumpLimits {
  uint64_t max_stack_bytes_per_thread;
  uint64_t max_threads;
  uint64_t max_dump_bytes;
};

// What the child writes back into memory shared with the parent.
struct DumpReport {
  bool finished = false;              // the child got to its end
  bool succeeded = false;             // the whole dump is in the descriptor
  int failed_errno = 0;               // errno of the step that failed
  const char* failed_step = nullptr;  // static text naming it
  uint64_t bytes = 0;                 // size of the dump
  uint32_t threads_written = 0;
  uint32_t threads_seen = 0;  // threads listed in /proc/<pid>/task
  int trace_errno = 0;        // non-zero: the kernel refused to trace the other threads
};

// Everything the child needs; prepared by the parent before the fork.
struct DumpRequest {
  int fd = -1;
  uint64_t base_offset = 0;  // where the dump starts in the descriptor
  pid_t pid = 0;
  pid_t requester_tid = 0;
  int signal_number = 0;  // 0: a dump asked for without a crash
  int signal_code = 0;
  uint64_t fault_address = 0;
  ContextAmd64 requester_context{};
  DumpLimits limits{};
  void* scratch = nullptr;  // ScratchBytesFor(limits) bytes, private to the child once forked
  size_t scratch_bytes = 0;
  DumpReport* report = nullptr;  // shared memory
};

// The scratch memory the child needs for `limits`.
size_t ScratchBytesFor(const DumpLimits& limits);

// Fills a minidump context from the registers of a ucontext (getcontext or a signal frame).
void ContextFromUcontext(const ucontext_t& context, ContextAmd64* out);

// Runs in the forked child: writes the dump and fills the report. Async-signal-safe.
void WriteDumpInChild(const DumpRequest& request);

}  // namespace kelvane::minidump
