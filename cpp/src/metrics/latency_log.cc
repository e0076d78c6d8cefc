/*
 * Buffers timed operations in a bounded queue and writes them out as CSV lines. Recording threads
 * go through Log, which reserves a slot in queued_ before it pushes, or counts the entry in
 * dropped_ when the limit is reached; they do no file work. WriteQueued pops the entries, gives
 * their slots back, opens the file when needed and writes in chunks. The descriptor stays open
 * between flushes, so later ones continue the same file, and the destructor flushes before it
 * closes.
 */
#include "metrics/latency_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/cpu_set.h"
#include "base/string_util.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

GlobalConstant<std::string> latencyLogDir("latency_log_dir", "latency_logs",
                                          "Directory to store latency log information");

namespace {

// Lets the always-recording constructor share the flag path of IsEnabled; static, so it outlives
// the logs that point to it.
const std::atomic<bool> kAlwaysEnabled{true};
constexpr size_t kWriteChunkBytes = 64 * 1024;

// The lower limit of 1 guarantees at least 10 stripes whatever the CPU count says; 4 CPUs give 40.
size_t NumberOfStripes() { return static_cast<size_t>(std::max(GetNumberOfUsableCpus(), 1)) * 10; }

// Makes `dir` and its missing parents; what is made is private to the process's user, since
// the files reveal the timing of every operation. Returns 0 or the errno of the failure.
int MakeDirectories(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
  // prefix: "/a/b" makes "/a", then "/a/b".
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) break;
  }
  struct stat info;
  // mkdir also reports EEXIST when the path is a plain file, so the final path is checked to be a
  // directory.
  if (stat(dir.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

void WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    // A signal may interrupt the write before any byte is out; that is retried, and a short write
    // continues with the rest.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // write errors lose the entries, nothing more
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

LatencyLog::LatencyLog(std::string name, std::string extra_columns,
                       const std::atomic<bool>* enabled, size_t max_queued_entries)
    : name_(std::move(name)),
      extra_columns_(std::move(extra_columns)),
      enabled_flag_(enabled),
      enabled_option_(nullptr),
      max_queued_entries_(max_queued_entries),
      queue_(NumberOfStripes()) {
  KCHECK(enabled_flag_ != nullptr);
}

LatencyLog::LatencyLog(std::string name, std::string extra_columns,
                       const GlobalConstant<bool>& enabled, size_t max_queued_entries)
    : name_(std::move(name)),
      extra_columns_(std::move(extra_columns)),
      enabled_flag_(nullptr),
      enabled_option_(&enabled),
      max_queued_entries_(max_queued_entries),
      queue_(NumberOfStripes()) {}

LatencyLog::LatencyLog(std::string name, std::string extra_columns, size_t max_queued_entries)
    : LatencyLog(std::move(name), std::move(extra_columns), &kAlwaysEnabled, max_queued_entries) {}

LatencyLog::~LatencyLog() {
  // Flushing comes first because it may open the file or need the open descriptor.
  WriteQueued();
  CloseFile();
}

bool LatencyLog::IsEnabled() const {
  return enabled_option_ != nullptr ? enabled_option_->Get()
                                    : enabled_flag_->load(std::memory_order_relaxed);
}

void LatencyLog::Log(int64_t start_ns, int64_t end_ns, const char* extra) {
  if (!IsEnabled()) return;
  // The enabled check above spares building the string when the log is off; a null pointer counts
  // as empty text.
  Log(start_ns, end_ns, std::string(extra != nullptr ? extra : ""));
}

void LatencyLog::Log(int64_t start_ns, int64_t end_ns, const std::string& extra) {
  if (!IsEnabled()) return;
  // Adding first and undoing on failure keeps the limit under concurrent calls, where a separate
  // check would let several threads through at once. With a limit of 2 and 2 queued, fetch_add
  // returns 2 and the entry is dropped.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= max_queued_entries_) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Without a NUL, find returns npos and substr copies the whole text.
  queue_.Push(LatencyLogEntry{start_ns, end_ns, extra.substr(0, extra.find('\0'))});
}

std::string LatencyLog::FilePath() const {
  std::string file = name_;
  for (char& c : file) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    // Replacing '/' as well keeps the file directly inside the log directory: "a/b c" becomes
    // "a_b_c.csv".
    if (!safe) c = '_';
  }
  return latencyLogDir.Get() + "/" + file + ".csv";
}

void LatencyLog::WriteQueued() {
  std::string lines;
  bool can_write = fd_ >= 0;
  // Limits opening to one attempt per flush, so a failure logs one error and not one per entry;
  // the next flush with entries tries again.
  bool tried_open = false;
  LatencyLogEntry entry;
  while (queue_.Pop(&entry)) {
    // The slot is free as soon as the entry is popped, so recorders can queue more while this
    // flush is still writing.
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (!can_write && !tried_open) {
      tried_open = true;
      can_write = ReOpenLogFile();
    }
    // Keeps popping without a file, so the queue is emptied and its memory released.
    if (!can_write) continue;
    lines += std::to_string(entry.start_ns) + "," + std::to_string(entry.end_ns) + "," +
             std::to_string(entry.end_ns - entry.start_ns);
    if (!entry.extra.empty()) lines += "," + entry.extra;
    lines += '\n';
    // Written in pieces, so that a long queue does not need a second copy in memory.
    if (lines.size() >= kWriteChunkBytes) {
      WriteAll(fd_, lines);
      lines.clear();
    }
  }
  if (can_write && !lines.empty()) WriteAll(fd_, lines);

  // Read once, so the number logged and the number remembered match. After 5 reported drops, a
  // count of 8 warns about 3.
  const int64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped > dropped_reported_) {
    KLOG_WARNING << "Latency log " << name_ << " dropped " << dropped - dropped_reported_
                 << " entries beyond its limit of " << max_queued_entries_;
    dropped_reported_ = dropped;
  }
}

bool LatencyLog::ReOpenLogFile() {
  // Releases a descriptor still held, which the assignment below would otherwise leak.
  CloseFile();
  const std::string dir = latencyLogDir.Get();
  if (int error = MakeDirectories(dir); error != 0) {
    KLOG_ERROR << "Failed to create dir " << dir << " for latency log " << name_ << ": "
               << ErrnoToString(error) << "; its entries are dropped";
    return false;
  }
  const std::string path = FilePath();
  // No link is followed at the file itself, so a link planted there cannot redirect the
  // truncation and the writes to another file.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    KLOG_ERROR << "Failed to open latency log " << path << ": " << ErrnoToString(errno)
               << "; its entries are dropped";
    return false;
  }
  std::string header = "start_ns,end_ns,latency_ns";
  if (!extra_columns_.empty()) header += "," + extra_columns_;
  WriteAll(fd_, header + "\n");
  std::cout << "Opened latency log " << path << std::endl;
  return true;
}

void LatencyLog::CloseFile() {
  if (fd_ >= 0) close(fd_);
  // Marks the file as closed, so a second call does nothing and the next flush opens it again.
  fd_ = -1;
}

LatencyLog::ScopeTimer::ScopeTimer(LatencyLog* log, std::string extra)
    : log_(log),
      start_(log->IsEnabled() ? Clock::Get()->SteadyNow() : -1),
      extra_(std::move(extra)) {}

LatencyLog::ScopeTimer::~ScopeTimer() {
  if (log_->IsEnabled()) log_->Log(start_, Clock::Get()->SteadyNow(), extra_);
}

}  // namespace kelvane
