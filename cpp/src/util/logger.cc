/*
 * Passes log records and flushes along a logger chain, either to several loggers in turn or
 * through a level check.
 */
#include "util/logger.h"

namespace kelvane {

void MultiLogger::Log(int level, const char* file, const char* function, int line,
                      const std::string& prefix, const std::string& message,
                      const std::string& extra_json) {
  // Nothing is caught here, so an exception from one logger reaches the caller and the loggers
  // after it are skipped.
  for (const auto& logger : loggers_) {
    logger->Log(level, file, function, line, prefix, message, extra_json);
  }
}

void MultiLogger::Flush(int kind) {
  for (const auto& logger : loggers_) logger->Flush(kind);
}

void LoggerFilter::Log(int level, const char* file, const char* function, int line,
                       const std::string& prefix, const std::string& message,
                       const std::string& extra_json) {
  // A filter at level 4 passes 4 and below and drops 5. Relaxed order is enough because no other
  // data depends on the level.
  if (level <= level_.load(std::memory_order_relaxed)) {
    inner_->Log(level, file, function, line, prefix, message, extra_json);
  }
}

}  // namespace kelvane
