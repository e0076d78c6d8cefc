// A latency log: individual operations of one component (start, end, latency and columns of
// the component's own) recorded in memory and written as a CSV file in the directory of the
// option "latency_log_dir" when the log is flushed, at the latest by its destructor. Owned by
// its component. Log() and ScopeTimer may be used from any thread; WriteQueued() and the
// destructor run on the owner's thread, with no recorder left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/global_constant.h"
#include "threads/striped_queue.h"

namespace kelvane {

// The directory of the log files; relative to the working directory when relative.
extern GlobalConstant<std::string> latencyLogDir;

struct LatencyLogEntry {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::string extra;  // values of the extra columns, comma-separated; may be empty
};

class LatencyLog {
 public:
  // Entries held in memory at most; more are dropped and counted, so that a log left on
  // cannot take the process's memory.
  static constexpr size_t kDefaultMaxQueuedEntries = size_t{1} << 20;

  // Records while *enabled is true; `enabled` must outlive the log.
  LatencyLog(std::string name, std::string extra_columns, const std::atomic<bool>* enabled,
             size_t max_queued_entries = kDefaultMaxQueuedEntries);
  // Records while the option is set; the option must outlive the log.
  LatencyLog(std::string name, std::string extra_columns, const GlobalConstant<bool>& enabled,
             size_t max_queued_entries = kDefaultMaxQueuedEntries);
  // Always records.
  LatencyLog(std::string name, std::string extra_columns,
             size_t max_queued_entries = kDefaultMaxQueuedEntries);
  ~LatencyLog();
  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  bool IsEnabled() const;

  // Queues an entry when the log is enabled. The extra text ends at its first NUL.
  void Log(int64_t start_ns, int64_t end_ns, const char* extra);
  void Log(int64_t start_ns, int64_t end_ns, const std::string& extra = std::string());

  // Writes every queued entry to the file, creating the directory and the file (truncated)
  // on the first entry. When neither can be made, logs an error and drops the entries.
  void WriteQueued();

  // The file's path: the directory, "/", the name with every character outside
  // [A-Za-z0-9._-] replaced by '_', and ".csv".
  std::string FilePath() const;
  // Entries dropped because the queue was full.
  int64_t dropped_entries() const { return dropped_.load(std::memory_order_relaxed); }

  // Measures one operation from construction to destruction.
  class ScopeTimer {
   public:
    explicit ScopeTimer(LatencyLog* log, std::string extra = std::string());
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

   private:
    LatencyLog* const log_;
    const int64_t start_;  // -1 when the log was off at construction
    const std::string extra_;
  };

 private:
  // Creates the directory (mode 0700 for what is made), opens the file without following a
  // link and writes the header. False, with an error logged, when either fails.
  bool ReOpenLogFile();
  void CloseFile();

  const std::string name_;
  const std::string extra_columns_;
  const std::atomic<bool>* const enabled_flag_;       // null when enabled_option_ is set
  const GlobalConstant<bool>* const enabled_option_;  // null when enabled_flag_ is set
  const size_t max_queued_entries_;
  StripedQueue<LatencyLogEntry> queue_;
  std::atomic<size_t> queued_{0};  // entries admitted and not yet written
  std::atomic<int64_t> dropped_{0};
  int64_t dropped_reported_ = 0;  // owner's thread only
  int fd_ = -1;                   // owner's thread only; -1 until the first write
};

}  // namespace kelvane
