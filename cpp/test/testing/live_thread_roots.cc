#include "testing/live_thread_roots.h"

#include <atomic>

#include "base/sanitizers.h"

#if KELVANE_ADDRESS_SANITIZER
#include <dirent.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#endif

namespace kelvane::testing {

namespace {

std::atomic<bool> live_thread_roots_armed{false};

#if KELVANE_ADDRESS_SANITIZER

constexpr int kMaxLiveThreads = 16384;
constexpr auto kAnswerWait = std::chrono::seconds(10);

// One thread asked for its stack: its id, and the stack pointer its signal handler saw.
struct LiveThread {
  std::atomic<pid_t> tid{0};
  std::atomic<uintptr_t> stack_pointer{0};
};
LiveThread live_threads[kMaxLiveThreads];
std::atomic<int> live_thread_count{0};

// A real-time signal that neither the library, the tests nor the sanitizer runtime use.
int StackQuerySignal() { return SIGRTMIN + 5; }

// Runs on the asked thread. The signal frame (with the interrupted registers) and every frame
// the thread was in lie above the handler's own local.
void RecordStackPointer(int /*signal*/) {
  const int saved_errno = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  volatile char here = 0;
  const int count = live_thread_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (live_threads[i].tid.load(std::memory_order_relaxed) == self) {
      live_threads[i].stack_pointer.store(reinterpret_cast<uintptr_t>(&here),
                                          std::memory_order_release);
      break;
    }
  }
  errno = saved_errno;
}

struct Mapping {
  uintptr_t begin;
  uintptr_t end;
};

// The readable and writable mappings of the process. A thread's stack and its thread-local
// storage above it are one such mapping: the guard page below it is not writable.
std::vector<Mapping> WritableMappings() {
  std::vector<Mapping> mappings;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return mappings;
  char line[512];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, permissions) != 3) continue;
    if (permissions[0] == 'r' && permissions[1] == 'w') mappings.push_back({begin, end});
  }
  std::fclose(maps);
  return mappings;
}

int ListOtherThreads() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0 || tid == self || count == kMaxLiveThreads) continue;
    live_threads[count++].tid.store(tid, std::memory_order_relaxed);
  }
  closedir(tasks);
  live_thread_count.store(count, std::memory_order_release);
  return count;
}

// The loader runs the program's finalisers after the exit handlers that destroy static objects
// and before the sanitizer's leak check, which it registered first of all.
__attribute__((destructor)) void HandLiveThreadsToTheLeakCheck() {
  if (!live_thread_roots_armed.load()) return;
  const int count = ListOtherThreads();
  if (count == 0) return;
  // Stays installed: a thread may still take a late signal after the wait below.
  struct sigaction action {};
  action.sa_handler = RecordStackPointer;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(StackQuerySignal(), &action, nullptr) != 0) return;
  std::vector<bool> asked(static_cast<size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    const pid_t tid = live_threads[i].tid.load(std::memory_order_relaxed);
    asked[i] = syscall(SYS_tgkill, getpid(), tid, StackQuerySignal()) == 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (int i = 0; i < count; ++i) {
    while (asked[i] && live_threads[i].stack_pointer.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::vector<Mapping> mappings = WritableMappings();
  for (int i = 0; i < count; ++i) {
    const uintptr_t stack_pointer = live_threads[i].stack_pointer.load(std::memory_order_acquire);
    if (stack_pointer == 0) continue;
    for (const Mapping& mapping : mappings) {
      if (stack_pointer < mapping.begin || stack_pointer >= mapping.end) continue;
      const uintptr_t begin = stack_pointer & ~uintptr_t{7};
      __lsan_register_root_region(reinterpret_cast<const void*>(begin), mapping.end - begin);
      break;
    }
  }
}

#endif

}  // namespace

void ShowLiveThreadsToTheLeakCheckAtExit(bool on) { live_thread_roots_armed.store(on); }

}  // namespace kelvane::testing
