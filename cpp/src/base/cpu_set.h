// The CPUs the calling thread may run on and pinning it to CPUs, over the C library's
// dynamically sized CPU sets. Thread-safe: the online CPU count and the set size are computed
// once per process (safe from static initialisers); the affinity calls act on the calling
// thread only.
#pragma once

#include <sched.h>
#include <sys/rseq.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kelvane {

// The kernel's list of online CPUs, such as "0-3,8-11".
inline constexpr char kOnlineCpuListPath[] = "/sys/devices/system/cpu/online";
// The highest CPU id a list may name; the kernel supports fewer.
inline constexpr int kMaxCpuId = 65535;

// The ids of a kernel CPU list ("0-3,8-11", "5", blanks and a line end around it allowed),
// ascending without duplicates; an error text for anything else, the empty list included.
std::expected<std::vector<int>, std::string> ParseCpuList(const std::string& text);
// ParseCpuList of the file at `path`; an error text when it cannot be read or parsed.
std::expected<std::vector<int>, std::string> ReadCpuList(const std::string& path);

// A CPU count whose set sched_getaffinity accepts: the online count, else the smallest count
// up to 8192 that works, else the online count again.
int FindCpuSetSize();
// FindCpuSetSize, computed on the first call.
int GetCpuSetSize();
// The ids of the calling thread's affinity set below GetCpuSetSize, ascending; 0 ... online-1
// when the set cannot be read or is empty.
std::vector<int> GetUsableCpus();
// The number of GetUsableCpus, read anew on each call (not for hot paths).
int GetNumberOfUsableCpus();
// std::thread::hardware_concurrency (at least 1), read once per process: the C library reads
// a file under /sys on every call, and per-object sizing calls it often.
unsigned HardwareConcurrency();
// Pins the calling thread; ids that are negative or beyond the set are skipped. False when
// the kernel refused (also for an empty resulting set).
bool PinToCore(int cpu);
bool PinToCores(const std::vector<int>& cpus);
// The CPU the calling thread runs on now (it may move on at any time): the number the kernel
// keeps in the thread's rseq area, one load; sched_getcpu (a system call's cost here) when the
// C library did not register the area; -1 when that fails too.
inline int CurrentCpu() {
  const char* area = static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset;
  const auto cpu = static_cast<int>(
      *reinterpret_cast<const volatile uint32_t*>(area + offsetof(struct rseq, cpu_id)));
  return cpu >= 0 ? cpu : sched_getcpu();
}
// The CPU that last processed the socket's incoming packets (SO_INCOMING_CPU); -1 when `fd`
// is no socket or the kernel does not report one.
int GetIncomingCpu(int fd);

}  // namespace kelvane
