/*
 * Converts kernel CPU lists and affinity masks to vectors of ids and sets the calling thread's
 * affinity. The mask functions size their sets with GetCpuSetSize, which has FindCpuSetSize probe
 * sched_getaffinity once and keeps the answer, so reading and pinning use sets of the same size.
 * When the affinity cannot be read, GetUsableCpus falls back to ids counted up from 0. List
 * parsing is independent of the masks and returns its errors as text instead of logging them.
 */
#include "base/cpu_set.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int kMaxProbedCpuCount = 8192;
constexpr size_t kMaxCpuListBytes = 65536;

int GetOnlineCpuCount() {
  static const int count = [] {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }();
  return count;
}

// True when sched_getaffinity accepts a set for `count` CPUs; logs failed allocations.
bool AffinityAcceptsSetFor(int count) {
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) {
    KLOG_ERROR << "Failed to initialize cpuset for " << count << " number of CPUs";
    return false;
  }
  // The size is rounded up to whole words of the mask: a count of 6 gives 8 bytes on a 64-bit
  // host.
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  // The kernel refuses a mask shorter than its own, which is what makes this call usable as a
  // probe.
  bool accepted = sched_getaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return accepted;
}

std::vector<int> AllOnlineCpus() {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < GetOnlineCpuCount(); ++cpu) cpus.push_back(cpu);
  return cpus;
}

}  // namespace

// Marks each range in a bitmap and then reads the bitmap in order, which sorts and merges:
// "8-9,0-1,1" gives 0, 1, 8, 9.
std::expected<std::vector<int>, std::string> ParseCpuList(const std::string& text) {
  const std::string list = Trim(text);
  auto invalid = [&text](const std::string& why) {
    return std::unexpected("Invalid CPU list '" + text + "': " + why);
  };
  if (list.empty()) return invalid("empty");
  // Reads a whole id; false for anything but decimal digits within the limit.
  auto parse_id = [](const std::string& digits, int* id) {
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, *id);
    // from_chars would accept a leading minus sign, hence the digit test; `ptr == end` rejects
    // trailing characters as in "3x".
    return !digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0])) &&
           ec == std::errc() && ptr == end && *id <= kMaxCpuId;
  };
  // A bitmap, so that repeated ranges cost nothing.
  std::vector<bool> listed(kMaxCpuId + 1, false);
  for (const std::string& piece : SplitString(list, ",", false)) {
    const size_t dash = piece.find('-');
    int first = 0;
    // Without a dash, substr takes the whole piece, so "5" becomes the range 5 to 5.
    if (!parse_id(piece.substr(0, dash), &first)) return invalid("bad id in '" + piece + "'");
    int last = first;
    if (dash != std::string::npos && !parse_id(piece.substr(dash + 1), &last)) {
      return invalid("bad range end in '" + piece + "'");
    }
    if (last < first) return invalid("descending range '" + piece + "'");
    std::fill(listed.begin() + first, listed.begin() + last + 1, true);
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu <= kMaxCpuId; ++cpu) {
    if (listed[static_cast<size_t>(cpu)]) cpus.push_back(cpu);
  }
  return cpus;
}

std::expected<std::vector<int>, std::string> ReadCpuList(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) return std::unexpected("Cannot read the CPU list " + path);
  // The kernel's lists are short; a longer file is no list.
  std::string text(kMaxCpuListBytes + 1, '\0');
  // Asks for one byte more than the limit, so that a file of exactly 65536 bytes passes and a
  // longer one is noticed.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > kMaxCpuListBytes) return std::unexpected("CPU list too long in " + path);
  return ParseCpuList(text);
}

int FindCpuSetSize() {
  int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (online > 0 && AffinityAcceptsSetFor(online)) return online;
  for (int count = 1; count <= kMaxProbedCpuCount; ++count) {
    if (AffinityAcceptsSetFor(count)) return count;
  }
  KLOG_ERROR << "Failed to find a CPU set which works for sched_getaffinity()";
  // May be zero or negative when sysconf failed; GetUsableCpus and PinToCores test for that before
  // they allocate.
  return online;
}

int GetCpuSetSize() {
  static const int size = FindCpuSetSize();
  return size;
}

std::vector<int> GetUsableCpus() {
  int count = GetCpuSetSize();
  cpu_set_t* set = count > 0 ? CPU_ALLOC(count) : nullptr;
  if (set == nullptr) {
    KLOG_ERROR << "Failed to initialize cpuset";
    return AllOnlineCpus();
  }
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  if (sched_getaffinity(0, size, set) != 0) {
    // Saved first, since freeing the set may change errno.
    int error = errno;
    CPU_FREE(set);
    KLOG_ERROR << "Failed to call sched_getaffinity(): " << ErrnoToString(error);
    return AllOnlineCpus();
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < count && static_cast<size_t>(cpu / 8) < size; ++cpu) {
    if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
  }
  CPU_FREE(set);
  return cpus.empty() ? AllOnlineCpus() : cpus;
}

int GetNumberOfUsableCpus() { return static_cast<int>(GetUsableCpus().size()); }

bool PinToCores(const std::vector<int>& cpus) {
  int count = GetCpuSetSize();
  cpu_set_t* set = count > 0 ? CPU_ALLOC(count) : nullptr;
  if (set == nullptr) return false;
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  for (int cpu : cpus) {
    // The bound is the set's size in bytes, not `count`: with a count of 6 and 8 bytes, id 63 is
    // still set and left to the kernel to judge.
    if (cpu >= 0 && static_cast<size_t>(cpu / 8) < size) CPU_SET_S(cpu, size, set);
  }
  bool pinned = sched_setaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return pinned;
}

bool PinToCore(int cpu) { return PinToCores({cpu}); }

int GetIncomingCpu(int fd) {
  // SO_INCOMING_CPU, which older C library headers lack.
  constexpr int kIncomingCpuOption = 49;
  int cpu = -1;
  socklen_t length = sizeof(cpu);
  if (getsockopt(fd, SOL_SOCKET, kIncomingCpuOption, &cpu, &length) != 0) return -1;
  return cpu;
}

unsigned HardwareConcurrency() {
  // The standard library returns 0 when the number is unknown, hence the floor of 1.
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

}  // namespace kelvane
