#include "util/deduplicating_logger.h"

#include <functional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/logging.h"

namespace kelvane {
namespace {

// The time under the lock is short (a hash compare and a buffered write), so a thread that
// finds it taken tries again for a moment before it sleeps in the kernel.
void LockSpinningBriefly(Mutex* mutex) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (mutex->try_lock()) return;
#if defined(__x86_64__)
    for (int i = 0; i < 8; ++i) _mm_pause();
#endif
  }
  mutex->lock();
}

}  // namespace

void DeduplicatingLogger::Log(int level, const char* file, const char* function, int line,
                              const std::string& prefix, const std::string& message,
                              const std::string& extra_json) {
  const uint64_t hash = std::hash<std::string>()(message);  // outside the lock
  LockSpinningBriefly(&mutex_);
  MutexGuard lock(&mutex_, nullptr);
  if (hash == last_hash_) {
    if (count_ == 0) {
      count_ = 1;
      summary_level_ = level;
    } else {
      ++count_;
      if (count_ % 100 == 0) EmitSummaryUnmutexed();
    }
    return;
  }
  if (count_ != 0) {
    if (count_ % 100 != 0) EmitSummaryUnmutexed();
    count_ = 0;
  }
  last_hash_ = hash;
  inner_->Log(level, file, function, line, prefix, message, extra_json);
}

void DeduplicatingLogger::Flush(int kind) {
  if (kind == kFlushExplicit || kind == kFlushShutdown) {
    MutexLock lock(&mutex_);
    if (count_ != 0) {
      if (count_ % 100 != 0) EmitSummaryUnmutexed();
      count_ = 0;
      last_hash_ = 0;
    }
  }
  inner_->Flush(kind);
}

void DeduplicatingLogger::EmitSummaryUnmutexed() {
  std::string message = " `-> suppressed previous message " + std::to_string(count_) + " time";
  if (count_ >= 2) message += "s";
  inner_->Log(summary_level_, "", "", 0, FormatLogPrefixNow(nullptr, 0, summary_level_),
              message, "");
}

}  // namespace kelvane
