/*
 * Answers questions about the process, its user and the system from system calls, the user
 * database and /proc, turning failures into empty or sentinel results or error texts. The user
 * name and home lookups share one query that grows its buffer. The umask and CPU pinning functions
 * come in pairs: the overload without a path supplies the usual one, the other does the work. Only
 * the process id is remembered, per thread, and a fork handler makes the child read it afresh.
 */
#include "base/process_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/cpu_set.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr size_t kMaxPasswdBufferSize = 1 << 20;

// Looks up `uid` with the reentrant call, growing the buffer while it is too small.
// Returns what `use` makes of the entry, or the empty text when there is none.
template <typename Use>
std::string WithPasswdEntry(uid_t uid, Use use) {
  // sysconf gives -1 when the system names no limit; the lookup then starts at 16384 bytes.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  while (true) {
    std::vector<char> buffer(size);
    struct passwd entry;
    struct passwd* result = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // Doubling from 16384 reaches the 1 MiB cap after six rounds; an ERANGE at or above the cap
    // falls through to the empty result, so the loop ends.
    if (rc == ERANGE && size < kMaxPasswdBufferSize) {
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr) return "";
    // The entry's strings point into `buffer`, so `use` must return a copy, not a pointer, before
    // the buffer goes away.
    return use(*result);
  }
}

}  // namespace

int GetTid() { return static_cast<int>(syscall(SYS_gettid)); }

pid_t GetPid() { return getpid(); }

namespace {

thread_local bool pid_cached = false;
thread_local pid_t cached_pid = 0;

// Runs in the child of a fork, on the one thread it has: the forking thread's cache holds
// the parent's id.
void ForgetCachedPid() { pid_cached = false; }

}  // namespace

pid_t GetCachedPid() {
  // Registered before any thread caches a value, so no cache can miss a fork.
  static const bool fork_handler_registered =
      pthread_atfork(nullptr, nullptr, &ForgetCachedPid) == 0;
  (void)fork_handler_registered;
  if (!pid_cached) {
    cached_pid = getpid();
    pid_cached = true;
  }
  return cached_pid;
}

bool IsTerminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

std::string GetCurrentUserName() {
  return WithPasswdEntry(geteuid(), [](const struct passwd& entry) {
    return std::string(entry.pw_name != nullptr ? entry.pw_name : "");
  });
}

std::string GetHomeDirectory() {
  const char* home = getenv("HOME");
  if (home != nullptr) return home;
  return WithPasswdEntry(getuid(), [](const struct passwd& entry) {
    return std::string(entry.pw_dir != nullptr ? entry.pw_dir : "");
  });
}

std::string GetOsDescription() {
  // Zeroed first, so a failing uname leaves empty fields and the result is just the four joining
  // blanks.
  struct utsname names {};
  uname(&names);
  return std::string(names.sysname) + " " + names.nodename + " " + names.release + " " +
         names.version + " " + names.machine;
}

std::vector<int> ParseKernelRelease(const std::string& release) {
  std::vector<int> numbers;
  for (const std::string& piece : SplitString(release, ".", true)) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    errno = 0;
    long value = strtol(begin, &end, 10);
    // strtol stops at the first non-digit, so "0-91-generic" counts as 0. A piece that starts with
    // no number, or does not fit an int, ends the list: "5.x.3" gives only 5.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) break;
    numbers.push_back(static_cast<int>(value));
  }
  return numbers;
}

std::vector<int> GetKernelVersion() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return ParseKernelRelease(names.release);
}

bool IsRoot() { return geteuid() == 0; }

std::optional<mode_t> ReadUmaskFromStatusFile(const std::string& status_path) {
  std::ifstream status(status_path);
  if (!status.is_open()) return std::nullopt;
  static const std::string kKey = "Umask:";
  std::string line;
  while (std::getline(status, line)) {
    if (!StartsWith(line, kKey)) continue;
    std::string digits = Trim(line.substr(kKey.size()));
    // The digit check also keeps stoul from throwing. "0022" is read as octal and gives 18, while
    // "1777" passes here but is rejected below as larger than 0777.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("01234567") != std::string::npos) {
      return std::nullopt;
    }
    mode_t mask = static_cast<mode_t>(std::stoul(digits, nullptr, 8));
    if (mask > 0777) return std::nullopt;
    return mask;
  }
  return std::nullopt;
}

mode_t GetProcessUmask(const std::string& status_path) {
  std::optional<mode_t> mask = ReadUmaskFromStatusFile(status_path);
  if (mask.has_value()) return *mask;
  // Kernels before 4.7 have no such line: swap the mask for a moment.
  mode_t old_mask = umask(0);
  // umask reports the old mask only by setting a new one, so this second call must follow at once
  // to restore it.
  umask(old_mask);
  return old_mask;
}

mode_t GetProcessUmask() { return GetProcessUmask("/proc/self/status"); }

bool IsSystemdActive() { return getenv("INVOCATION_ID") != nullptr; }

int GetIncomingCoreForSocket(int socket_fd) {
  int cpu = -1;
  socklen_t length = sizeof(cpu);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length) != 0) return -1;
  return cpu;
}

std::expected<void, std::string> PinToAllOnlineCores(const std::string& online_list_path) {
  // Online CPUs need not be numbered 0 to n - 1 (CPUs taken offline leave gaps).
  std::expected<std::vector<int>, std::string> online = ReadCpuList(online_list_path);
  if (!online) return std::unexpected(online.error());
  // Sized by the highest CPU number, not by how many are online: CPUs 0-3 and 8 need 9 bits, not
  // 5. This relies on the list being non-empty and ascending.
  const int count = online->back() + 1;
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) return std::unexpected("Failed to allocate a CPU set");
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  for (int cpu : *online) CPU_SET_S(cpu, size, set);
  int result = sched_setaffinity(0, size, set);
  // Saved before CPU_FREE, which may overwrite errno.
  int error = errno;
  CPU_FREE(set);
  if (result != 0) return std::unexpected("sched_setaffinity failed: " + ErrnoToString(error));
  return {};
}

void PinToAllOnlineCores() {
  // Best effort: a thread that stays pinned keeps working, only less spread.
  std::expected<void, std::string> pinned = PinToAllOnlineCores(kOnlineCpuListPath);
  if (!pinned) {
    KLOG_WARNING << "Could not let the thread run on all online CPUs: " << pinned.error();
  }
}

std::string GetProcessCommand(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[128] = {};
  ssize_t count = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (count <= 0) return "";
  std::string command(buffer, static_cast<size_t>(count));
  // Arguments in cmdline are separated by NUL bytes. The explicit length 2 keeps the NUL in the
  // search set; without it the text would end at once and nothing would be cut.
  size_t end = command.find_first_of(std::string("\0 ", 2));
  if (end != std::string::npos) command.resize(end);
  return command;
}

std::string GetProcessNameByPid(pid_t pid) {
  std::string command = GetProcessCommand(pid);
  size_t slash = command.rfind('/');
  // "/usr/bin/foo" gives "foo"; a command without a slash, including the empty one of an
  // unreadable process, is returned unchanged.
  if (slash == std::string::npos) return command;
  return command.substr(slash + 1);
}

int SendSignalToThread(int thread_id, int signal_number) {
  return static_cast<int>(syscall(SYS_tkill, thread_id, signal_number));
}

}  // namespace kelvane
