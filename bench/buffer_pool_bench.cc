// The buffer pool's allocate and release of 4 KiB and 1 MiB buffers, from 1 and 8 threads,
// against glibc's malloc and free and jemalloc's mallocx and sdallocx of the same sizes.
// jemalloc is loaded privately with dlopen, so it never replaces the process's malloc. Before
// the benchmarks run, the program prints the resident memory that an idle pool costs.
// NewMemory/*: the first use of memory no buffer held before, as a cache that grows meets it:
// each iteration takes 64 blocks of the 512 KiB class and fills the 128 KiB an object uses,
// then (untimed, as a pool returns memory only in its sweeps) gives them back to the system.
// NewMemory/pool runs through a pool of each thread's own
// (emptied at the end of every iteration); its peer NewMemory/mmap maps and unmaps each block
// by itself and lets every page fault in, from 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane {
namespace {

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

ScopedGlobalBufferPool* global_pool = nullptr;

void BM_BufferPool(benchmark::State& state) {
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  const int64_t size = state.range(0);
  for (auto _ : state) {
    BufferView view = pool->AllocateView(size);
    benchmark::DoNotOptimize(view.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GlibcMalloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* memory = std::malloc(size);
    benchmark::DoNotOptimize(memory);
    std::free(memory);
  }
  state.SetItemsProcessed(state.iterations());
}

using MallocxFunction = void* (*)(size_t, int);
using SdallocxFunction = void (*)(void*, size_t, int);
MallocxFunction je_mallocx = nullptr;
SdallocxFunction je_sdallocx = nullptr;

bool LoadJemalloc() {
  void* library = dlopen("libjemalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "jemalloc not loaded: %s\n", dlerror());
    return false;
  }
  je_mallocx = reinterpret_cast<MallocxFunction>(dlsym(library, "mallocx"));
  je_sdallocx = reinterpret_cast<SdallocxFunction>(dlsym(library, "sdallocx"));
  return je_mallocx != nullptr && je_sdallocx != nullptr;
}

void BM_Jemalloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* memory = je_mallocx(size, 0);
    benchmark::DoNotOptimize(memory);
    je_sdallocx(memory, size, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_BufferPool)->Apply(Sizes);
BENCHMARK(BM_GlibcMalloc)->Apply(Sizes);

constexpr int kNewBlocks = 64;
constexpr int64_t kNewBlockCapacity = 524288;
constexpr int64_t kNewBlockUse = 128 * 1024;

void BM_NewMemoryPool(benchmark::State& state) {
  BufferPool pool(std::make_unique<MallocBufferPoolAllocator>());
  std::vector<BufferView> views;
  views.reserve(kNewBlocks);
  for (auto _ : state) {
    for (int i = 0; i < kNewBlocks; ++i) {
      views.push_back(pool.AllocateView(kNewBlockUse));
      std::memset(views.back().data(), i, static_cast<size_t>(kNewBlockUse));
    }
    state.PauseTiming();
    views.clear();
    pool.FreeAllBuffers();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kNewBlocks * kNewBlockUse);
}

void BM_NewMemoryMmap(benchmark::State& state) {
  std::vector<void*> blocks;
  blocks.reserve(kNewBlocks);
  for (auto _ : state) {
    for (int i = 0; i < kNewBlocks; ++i) {
      void* block = mmap(nullptr, kNewBlockCapacity, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        break;
      }
      std::memset(block, i, static_cast<size_t>(kNewBlockUse));
      blocks.push_back(block);
    }
    state.PauseTiming();
    for (void* block : blocks) munmap(block, kNewBlockCapacity);
    blocks.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kNewBlocks * kNewBlockUse);
}

BENCHMARK(BM_NewMemoryPool)->Name("NewMemory/pool")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NewMemoryMmap)->Name("NewMemory/mmap")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  // jemalloc keeps its thread state in static TLS, more than glibc leaves for libraries loaded
  // later; start again once with a larger reserve.
  if (std::getenv("GLIBC_TUNABLES") == nullptr) {
    setenv("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=65536", 1);
    execv("/proc/self/exe", argv);
  }
  const int64_t before = kelvane::ResidentBytes();
  kelvane::global_pool = new kelvane::ScopedGlobalBufferPool();
  const int64_t after = kelvane::ResidentBytes();
  std::fprintf(stderr, "idle buffer pool resident memory: %lld KiB\n",
               static_cast<long long>((after - before) / 1024));
  if (kelvane::LoadJemalloc()) BENCHMARK(kelvane::BM_Jemalloc)->Apply(kelvane::Sizes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
