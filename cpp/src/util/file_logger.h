// Writes prefixed lines to a C stream (a log file or standard output), coloured on a
// terminal. Disables itself after the first failed write. Thread-safe: each line is one
// fputs, relying on the stream's own lock.
#pragma once

#include <atomic>
#include <cstdio>

#include "util/logger.h"

namespace kelvane {

class FileLogger : public Logger {
 public:
  // Takes ownership of `stream` unless it is stdout or stderr.
  explicit FileLogger(FILE* stream);
  FileLogger(FILE* stream, bool is_terminal, bool rainbow);
  ~FileLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override;
  // Closes the stream (unless stdout or stderr); nothing is written afterwards.
  void Close();

 private:
  static void CloseStream(FILE* stream);

  const bool is_terminal_;
  const bool rainbow_;
  std::atomic<unsigned> counter_{0};
  std::atomic<FILE*> stream_;
};

}  // namespace kelvane
