#include "file/read_latency.h"

#include <array>
#include <new>

namespace kelvane {
namespace {

// Enough for the reads a thread has in flight on a few streams; more go back to the heap.
constexpr size_t kKeptReadLatencyBlocks = 32;

struct KeptReadLatencyBlocks {
  std::array<void*, kKeptReadLatencyBlocks> blocks{};
  size_t count = 0;
  ~KeptReadLatencyBlocks();
};

// Set when the thread's kept blocks are gone (at thread exit): later blocks use the heap.
thread_local bool kept_read_latency_blocks_gone = false;
thread_local KeptReadLatencyBlocks kept_read_latency_blocks;

KeptReadLatencyBlocks::~KeptReadLatencyBlocks() {
  kept_read_latency_blocks_gone = true;
  while (count > 0) ::operator delete(blocks[--count]);
}

}  // namespace

void* AllocateReadLatencyBlock() {
  if (!kept_read_latency_blocks_gone) {
    KeptReadLatencyBlocks& kept = kept_read_latency_blocks;
    if (kept.count > 0) return kept.blocks[--kept.count];
  }
  return ::operator new(kReadLatencyBlockBytes);
}

void FreeReadLatencyBlock(void* block) {
  if (!kept_read_latency_blocks_gone) {
    KeptReadLatencyBlocks& kept = kept_read_latency_blocks;
    if (kept.count < kKeptReadLatencyBlocks) {
      kept.blocks[kept.count++] = block;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace kelvane
