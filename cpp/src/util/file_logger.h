// Writes prefixed lines to a C stream (a log file or standard output), coloured on a
// terminal. Disables itself after the first failed write. Thread-safe: every use of the
// stream (write, flush, close) happens under the logger's mutex, so a stream closed after a
// failure is never touched again by another thread. A line written to stdout or stderr holds
// the stream's own lock from its first byte to its newline, so other writers of that stream
// never split it. Lock order: mutex_, then the stream's lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

#include "threads/mutex.h"
#include "util/logger.h"

namespace kelvane {

class FileLogger : public Logger {
 public:
  // Takes ownership of `stream` unless it is stdout or stderr.
  explicit FileLogger(FILE* stream);
  FileLogger(FILE* stream, bool is_terminal, bool rainbow);
  ~FileLogger() override;

  // Throws LoggerPermanentFailureException when the write fails; the stream is then closed
  // and nothing is written afterwards. Takes mutex_.
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  // fflush of the stream unless closed. Takes mutex_.
  void Flush(int kind) override;
  // Closes the stream (unless stdout or stderr); nothing is written afterwards. Takes mutex_.
  void Close();

 private:
  bool PutUnmutexed(std::string_view text);
  void CloseUnmutexed();

  const bool is_terminal_;
  const bool rainbow_;
  // Nobody else writes a stream we own, so under mutex_ its own lock can be skipped; a
  // standard stream's lock is taken for each line.
  const bool owns_stream_;
  std::atomic<unsigned> counter_{0};
  Mutex mutex_;
  FILE* stream_;  // guarded by mutex_; null once closed
};

}  // namespace kelvane
