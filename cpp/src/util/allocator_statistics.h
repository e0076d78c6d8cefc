// The process's view of an optional memory allocator that may be loaded beside the library:
// its statistics report and its diagnostic-message hook, found by symbol name in the running
// process, since the library itself is never linked against it. Thread-safe.
#pragma once

namespace kelvane {

// Receives one piece of a report or one diagnostic message.
using AllocatorWriteCallback = void (*)(void* opaque, const char* text);

// Hands the allocator's statistics report, piece by piece, to `write` with `opaque`;
// `options` selects what the report leaves out. Without the allocator in the process,
// `write` receives the single text "jemalloc is not linked".
void PrintAllocatorStatistics(AllocatorWriteCallback write, void* opaque, const char* options);

// Makes `hook` the allocator's diagnostic-message hook. False when the allocator is not in
// the process; the hook stays installed for the rest of the process once set.
bool InstallAllocatorMessageHook(AllocatorWriteCallback hook);

}  // namespace kelvane
