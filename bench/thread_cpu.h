// CPU time of this process's threads by name, read from /proc/self/task, for benchmarks that
// show which side of a loopback run spent it: the client's threads ("K-asio-", "K-rpc-wrk")
// beside the stand-in servers' own count (standin_cpu.h); and the calling thread's own usage
// (`ThreadUsage`). Free functions; thread-safe.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "standin_cpu.h"

namespace kelvane::bench {

// The whole of a small /proc file; empty when it cannot be read. A thread that ends between
// the directory walk and the read makes the read fail (ESRCH), which a file stream throws.
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got <= 0) {
      if (got < 0) text.clear();
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Calls `visit(task_dir, name_matches, fields)` for every live thread of this process:
// its /proc/self/task directory, whether its name starts with `prefix`, and the fields of its
// stat file from the third on (after the name, which may hold blanks and parentheses).
template <typename Visit>
void ForEachThreadStat(const std::string& prefix, Visit visit) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* entry = readdir(tasks)) {
    if (std::strtol(entry->d_name, nullptr, 10) <= 0) continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    const std::string stat = ReadProcFile(base + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    visit(base, stat.compare(open + 1, prefix.size(), prefix) == 0, fields);
  }
  closedir(tasks);
}

// CPU seconds of the threads whose name starts with `prefix`, without the thread `except`.
inline double ThreadCpuSeconds(const std::string& prefix, long except = 0) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string except_dir = "/proc/self/task/" + std::to_string(except);
  double seconds = 0;
  ForEachThreadStat(prefix, [&](const std::string& base, bool matches, std::istream& fields) {
    if (!matches || base == except_dir) return;
    std::string field;
    double utime = 0;
    double stime = 0;
    // Fields 3 to 15 of the file: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    seconds += (utime + stime) / tick;
  });
  return seconds;
}

// Minor page faults and context switches of live threads, from /proc/self/task.
struct ThreadEvents {
  int64_t minor_faults = 0;
  int64_t switches = 0;  // voluntary and involuntary
};

// ThreadEvents of the threads whose name starts with `prefix` (`matching`), or of all the
// others (`matching` false). Threads that ended are not counted.
inline ThreadEvents ThreadEventsOf(const std::string& prefix, bool matching) {
  ThreadEvents events;
  ForEachThreadStat(prefix, [&](const std::string& base, bool matches, std::istream& fields) {
    if (matches != matching) return;
    std::string field;
    // minflt is the file's 10th field.
    for (int i = 3; i <= 10 && fields >> field; ++i) {
      if (i == 10) events.minor_faults += std::stoll(field);
    }
    std::istringstream status(ReadProcFile(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        events.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  });
  return events;
}

// The calling thread's CPU time (from its clock: getrusage's times lag by up to a tick), of it
// in the kernel, its sleeps (voluntary switches), preemptions (involuntary ones) and minor
// page faults; the difference of two readings is a span's.
struct ThreadUsage {
  double cpu_us = 0;
  double sys_us = 0;
  double waits = 0;
  double preemptions = 0;
  double faults = 0;

  static ThreadUsage Now() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return ThreadUsage{
        static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1e3,
        static_cast<double>(usage.ru_stime.tv_sec) * 1e6 +
            static_cast<double>(usage.ru_stime.tv_usec),
        static_cast<double>(usage.ru_nvcsw), static_cast<double>(usage.ru_nivcsw),
        static_cast<double>(usage.ru_minflt)};
  }
  ThreadUsage operator-(const ThreadUsage& earlier) const {
    return ThreadUsage{cpu_us - earlier.cpu_us, sys_us - earlier.sys_us, waits - earlier.waits,
                       preemptions - earlier.preemptions, faults - earlier.faults};
  }
  ThreadUsage& operator+=(const ThreadUsage& span) {
    cpu_us += span.cpu_us;
    sys_us += span.sys_us;
    waits += span.waits;
    preemptions += span.preemptions;
    faults += span.faults;
    return *this;
  }
};

// The name of the calling thread.
inline std::string ThisThreadName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The CPU of a client's threads and of the stand-in's between construction and `Report`,
// reported per call as counters beside the result.
class ClientAndStandInCpu {
 public:
  // `client_prefix` names the client's threads.
  explicit ClientAndStandInCpu(std::string client_prefix)
      : client_prefix_(std::move(client_prefix)),
        client_start_(ThreadCpuSeconds(client_prefix_)),
        standin_start_ns_(StandinCpuNanos()) {}

  void Report(benchmark::State& state, double calls) const {
    if (calls <= 0) return;
    state.counters["client_cpu_us_per_call"] =
        (ThreadCpuSeconds(client_prefix_) - client_start_) / calls * 1e6;
    state.counters["standin_cpu_us_per_call"] =
        static_cast<double>(StandinCpuNanos() - standin_start_ns_) / calls / 1e3;
  }

 private:
  const std::string client_prefix_;
  const double client_start_;
  const int64_t standin_start_ns_;
};

}  // namespace kelvane::bench
