/*
 * Passes log calls to a target once one is attached and queues them before that. The mutex orders
 * queuing against Attach; afterwards the atomic target pointer alone decides the path.
 */
#include "util/buffered_logger.h"

#include "util/logging.h"

namespace kelvane {

void BufferedLogger::Log(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& message,
                         const std::string& extra_json) {
  Logger* target = target_.load();
  if (target == nullptr) {
    MutexLock lock(&mutex_);
    // Attach may have finished while this thread waited for the lock; queuing now would strand the
    // message.
    target = target_.load();
    if (target == nullptr) {
      if (capacity_ == 0) {
        ++dropped_;
        return;
      }
      // With capacity 3, five messages leave the last three queued and dropped_ at 2.
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(Record{extra_json, message, prefix, line, function, file, level});
      return;
    }
  }
  target->Log(level, file, function, line, prefix, message, extra_json);
}

void BufferedLogger::Flush(int kind) {
  Logger* target = target_.load();
  if (target != nullptr) target->Flush(kind);
}

void BufferedLogger::Attach(std::unique_ptr<Logger> target) {
  MutexLock lock(&mutex_);
  if (target_.load() != nullptr) return;
  if (dropped_ != 0) {
    target->Log(kLogWarning, __FILE__, __func__, __LINE__, "",
                std::to_string(dropped_) +
                    " log messages were dropped while logging was not set up yet",
                "");
    dropped_ = 0;
  }
  while (!queue_.empty()) {
    const Record& record = queue_.front();
    target->Log(record.level, record.file, record.function, record.line, record.prefix,
                record.message, record.extra_json);
    queue_.pop_front();
  }
  // Published only after the replay: any earlier, new messages could overtake queued ones.
  target_.store(target.release());
}

}  // namespace kelvane
