// The sinks of the logger chain and the simple stages between them. A chain is built once by
// `Logging::Initialize` and then written by any thread: every logger here accepts concurrent
// calls (stages without state need no lock; stateful ones lock themselves).
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Flush kinds: 0 after every Warning or worse, 1 periodic or explicit, 2 at shutdown.
constexpr int kFlushAfterWarning = 0;
constexpr int kFlushExplicit = 1;
constexpr int kFlushShutdown = 2;

// Thrown by a sink that can no longer write; logging then ends the process.
class LoggerPermanentFailureException : public std::runtime_error {
 public:
  explicit LoggerPermanentFailureException(const std::string& message)
      : std::runtime_error(message) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(int level, const char* file, const char* function, int line,
                   const std::string& prefix, const std::string& message,
                   const std::string& extra_json) = 0;
  virtual void Flush(int kind) = 0;
};

// Forwards every message to each of its loggers in order.
class MultiLogger : public Logger {
 public:
  explicit MultiLogger(std::vector<std::unique_ptr<Logger>> loggers)
      : loggers_(std::move(loggers)) {}
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override;

 private:
  const std::vector<std::unique_ptr<Logger>> loggers_;
};

// Forwards messages whose level is not above its level.
class LoggerFilter : public Logger {
 public:
  LoggerFilter(std::unique_ptr<Logger> inner, int level) : inner_(std::move(inner)), level_(level) {}
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int kind) override { inner_->Flush(kind); }
  void SetLevel(int level) { level_.store(level); }
  int level() const { return level_.load(); }

 private:
  const std::unique_ptr<Logger> inner_;
  std::atomic<int> level_;
};

// Keeps its identifier and writes nothing.
class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(const std::string& name) : identifier_("kelvane-" + name) {}
  void Log(int, const char*, const char*, int, const std::string&, const std::string&,
           const std::string&) override {}
  void Flush(int) override {}

 private:
  const std::string identifier_;
};

}  // namespace kelvane
