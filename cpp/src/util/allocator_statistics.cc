#include "util/allocator_statistics.h"

#include <dlfcn.h>

namespace kelvane {
namespace {

using StatsPrintFunction = void (*)(AllocatorWriteCallback, void*, const char*);

// Looked up on every use: the allocator may be loaded after the first call.
void* FindSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace

void PrintAllocatorStatistics(AllocatorWriteCallback write, void* opaque, const char* options) {
  auto* print = reinterpret_cast<StatsPrintFunction>(FindSymbol("malloc_stats_print"));
  if (print == nullptr) {
    write(opaque, "jemalloc is not linked");
    return;
  }
  print(write, opaque, options);
}

bool InstallAllocatorMessageHook(AllocatorWriteCallback hook) {
  auto* slot = static_cast<AllocatorWriteCallback*>(FindSymbol("malloc_message"));
  if (slot == nullptr) return false;
  *slot = hook;
  return true;
}

}  // namespace kelvane
