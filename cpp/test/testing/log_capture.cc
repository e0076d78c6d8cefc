/*
 * Installs itself as the log hook for its lifetime and keeps each line under a mutex, so tests can
 * count or copy lines while other threads log. Destruction sets the hook to null.
 */
#include "testing/log_capture.h"

#include <algorithm>

namespace kelvane::testing {

LogCapture::LogCapture() { Logging::Get()->SetLogHook(this); }

LogCapture::~LogCapture() { Logging::Get()->SetLogHook(nullptr); }

void LogCapture::OnLogLine(const std::string& line) {
  MutexLock lock(&mutex_);
  lines_.push_back(line);
}

int LogCapture::Count(const std::string& text) const {
  MutexLock lock(&mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::vector<std::string> LogCapture::lines() const {
  MutexLock lock(&mutex_);
  return lines_;
}

}  // namespace kelvane::testing
