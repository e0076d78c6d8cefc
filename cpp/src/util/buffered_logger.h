// The head of the logger chain: queues messages until a target chain is attached, then
// forwards them lock-free. The queue is bounded: a process that never sets logging up (or a
// burst before it does) keeps only the newest messages, and the attach says how many were
// dropped. Owned by `Logging` for the whole process. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "threads/mutex.h"
#include "util/logger.h"

namespace kelvane {

class BufferedLogger : public Logger {
 public:
  // How many messages wait for the target at most by default.
  static constexpr size_t kDefaultCapacity = 10000;

  explicit BufferedLogger(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ~BufferedLogger() override { delete target_.load(); }

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override;

  // Replays the queued messages into `target` in arrival order, after a warning naming how
  // many older ones were dropped (if any), then forwards to it. Takes ownership; a second
  // attach is ignored.
  void Attach(std::unique_ptr<Logger> target);
  bool IsAttached() const { return target_.load() != nullptr; }

 private:
  struct Record {
    std::string extra_json;
    std::string message;
    std::string prefix;
    int line;
    const char* function;
    const char* file;
    int level;
  };

  const size_t capacity_;
  Mutex mutex_;
  std::atomic<Logger*> target_{nullptr};  // owned; set once under mutex_
  std::deque<Record> queue_;              // guarded by mutex_
  uint64_t dropped_ = 0;                  // guarded by mutex_; oldest records dropped
};

}  // namespace kelvane
