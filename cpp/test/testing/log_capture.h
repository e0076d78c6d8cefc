// Collects the log lines written while it lives, through the logging hook. One capture at a
// time per process; the lines may be written by any thread.
#pragma once

#include <string>
#include <vector>

#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane::testing {

class LogCapture : public LogHook {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLogLine(const std::string& line) override;

  // The number of lines that contain `text`.
  int Count(const std::string& text) const;
  std::vector<std::string> lines() const;

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace kelvane::testing
