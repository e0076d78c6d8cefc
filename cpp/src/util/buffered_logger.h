// The head of the logger chain: queues messages until a target chain is attached, then
// forwards them lock-free. Owned by `Logging` for the whole process. Thread-safe.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "threads/mutex.h"
#include "util/logger.h"

namespace kelvane {

class BufferedLogger : public Logger {
 public:
  BufferedLogger() = default;
  ~BufferedLogger() override { delete target_.load(); }

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override;

  // Replays the queued messages into `target` in arrival order, then forwards to it. Takes
  // ownership; a second attach is ignored.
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

  Mutex mutex_;
  std::atomic<Logger*> target_{nullptr};  // owned; set once under mutex_
  std::deque<Record> queue_;              // guarded by mutex_
};

}  // namespace kelvane
