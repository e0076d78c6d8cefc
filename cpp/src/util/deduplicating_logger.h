// Suppresses repeated messages and writes a summary of how many were suppressed. Holds its
// mutex for the whole of Log and Flush, including the forwarding, so lines of the file
// branch leave it one at a time; the message is hashed before the lock, and a writer that
// finds the lock taken spins briefly before it sleeps. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "threads/mutex.h"
#include "util/logger.h"

namespace kelvane {

class DeduplicatingLogger : public Logger {
 public:
  explicit DeduplicatingLogger(std::unique_ptr<Logger> inner) : inner_(std::move(inner)) {}

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override;

 private:
  void EmitSummaryUnmutexed();

  const std::unique_ptr<Logger> inner_;
  Mutex mutex_;
  uint64_t last_hash_ = 0;  // guarded by mutex_
  uint32_t count_ = 0;      // guarded by mutex_
  int summary_level_ = 0;   // guarded by mutex_
};

}  // namespace kelvane
