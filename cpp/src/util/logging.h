// The process-wide logging facade: log statements, fatal assertions and the line prefix.
// `Logging` is created on first use (safe from static initialisers) and never destroyed, so
// threads may log until the process ends. All methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace kelvane {

constexpr int kLogEmergency = 0;
constexpr int kLogAlert = 1;
constexpr int kLogCritical = 2;
constexpr int kLogError = 3;
constexpr int kLogWarning = 4;
constexpr int kLogNotice = 5;
constexpr int kLogInfo = 6;
constexpr int kLogDebug = 7;
constexpr int kLogTrace = 8;

class Logger;
class BufferedLogger;
class FileLogger;
class LoggerFilter;

// Receives every prefixed line below Debug before the logger chain does.
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void OnLogLine(const std::string& line) = 0;
};

class Logging {
 public:
  static Logging* Get();

  // True when a statement of `level` is formatted and written. Level 0 always passes.
  bool ShouldLog(int level) const {
    return level <= verbosity_.load(std::memory_order_relaxed);
  }
  static bool ShouldLogAt(int level) { return Get()->ShouldLog(level); }

  // Builds the logger chain once: the journal always, then a log file and/or standard output
  // behind a level filter and (unless switched off) a deduplicating stage.
  void Initialize(bool to_stdout, const std::string& log_file, const std::string& mount_point,
                  const std::string& service_uuid, const std::string& service_type);
  void InitializeIfNeeded(bool to_stdout, const std::string& log_file,
                          const std::string& mount_point, const std::string& service_uuid,
                          const std::string& service_type);
  void InitializeWithDefaults(bool to_stdout, const std::string& log_file);
  void InitializeWithDefaultsIfNeeded(bool to_stdout, const std::string& log_file);
  void InitializeConsole(int level);
  void InitializeConsoleIfNeeded(int level);
  bool IsInitialized() const { return initialized_.load(); }

  void SetLogLevel(int level);
  void SetLogLevelFromString(const std::string& text, int default_level);
  int verbosity() const { return verbosity_.load(); }
  int filter_level() const { return filter_level_.load(); }

  // The hook is not owned and must live until the process ends (or be replaced first).
  // Installs `hook` (null removes it) and returns once no line is still being handed to the
  // hook it replaced, so that hook may be destroyed.
  void SetLogHook(LogHook* hook);

  // A flush of kind 1 (ends a deduplicated run) through the chain.
  void Flush();
  // Attaches a fallback chain when none was built, then flushes everything.
  void FlushAtShutdown();
  // Silences the standard-output sink that Initialize added.
  void DetachStdout();

  // The single write path of every statement. Never returns for level 0.
  void WriteToLog(int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& message,
                  const std::string& extra_json);

 private:
  Logging();
  // Hands `prefix` + `text` to the hook, if one is installed, counted in hook_calls_.
  void CallLogHook(const std::string& prefix, const std::string& text);
  void AttachFallbackChainIfNeeded();

  std::atomic<bool> initialized_{false};
  std::atomic<int> verbosity_{kLogInfo};
  std::atomic<int> filter_level_{kLogInfo};
  BufferedLogger* buffered_logger_;           // owned, never destroyed
  std::atomic<LoggerFilter*> filter_{nullptr};  // owned by the chain
  std::atomic<FileLogger*> stdout_logger_{nullptr};  // owned by the chain
  std::atomic<LogHook*> hook_{nullptr};       // not owned
  std::atomic<int> hook_calls_{0};            // lines being handed to a hook now
};

namespace internal {
struct LogStream;
}  // namespace internal

// One log statement; the message is written when the object is destroyed. The text goes
// into a stream the thread reuses from statement to statement (a statement nested in the
// operands of another gets one of its own), so a statement allocates nothing once warm.
class LogMessage {
 public:
  LogMessage(const char* file, const char* function, int line, int level);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream();

 private:
  const char* file_;
  const char* function_;
  int line_;
  int level_;
  std::string extra_json_;
  internal::LogStream* stream_;  // the thread's own, or owned when owns_stream_
  bool owns_stream_;
};

// The line prefix: "[ L | MM/DD HH:MM:SS.mmm | tid   | name | version ] ". A null name or
// version leaves its column out.
std::string FormatLogPrefix(int64_t seconds, int64_t micros, int thread_id, const char* version,
                            const char* name, const char* file, int line, int level);
// The prefix for the current time, the calling thread and the short version, with no name.
std::string FormatLogPrefixNow(const char* file, int line, int level);

// "ERROR" 3, "WARN" 4, "INFO" 6, "DEBUG" 7, "TRACE" 8 (any case); else logs and returns
// `default_level`.
int ParseLogLevel(const std::string& text, int default_level);
std::string LogLevelToString(int level);

// Installed as protobuf's log handler; maps its levels onto ours.
void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message);

namespace internal {
// The kernel thread id of the calling thread, read once per thread (and again in a forked
// child). What every log line and journal record carries as the thread id.
int LogThreadId();

// Turns a stream expression into void so that the macros below work as a statement.
struct LogVoidify {
  void operator&(std::ostream&) {}
};
}  // namespace internal

}  // namespace kelvane

// A log statement at `level`; operands are evaluated only when the level is enabled.
#define KLOG(level)                                         \
  !::kelvane::Logging::ShouldLogAt(level)                   \
      ? (void)0                                             \
      : ::kelvane::internal::LogVoidify() &                 \
            ::kelvane::LogMessage(__FILE__, "", __LINE__, (level)).stream()

#define KLOG_ERROR KLOG(::kelvane::kLogError)
#define KLOG_WARNING KLOG(::kelvane::kLogWarning)
#define KLOG_NOTICE KLOG(::kelvane::kLogNotice)
#define KLOG_INFO KLOG(::kelvane::kLogInfo)
#define KLOG_DEBUG KLOG(::kelvane::kLogDebug)
#define KLOG_TRACE KLOG(::kelvane::kLogTrace)

// A fatal message: logged with the stack, then the process aborts.
#define KLOG_FATAL                                          \
  ::kelvane::internal::LogVoidify() &                       \
      ::kelvane::LogMessage(__FILE__, __func__, __LINE__, ::kelvane::kLogEmergency).stream()

// A fatal assertion of the program's own invariant. Text: "Assertion has failed " + the
// condition + ": " + whatever the caller streams. Never use it on outside input.
#define KCHECK(condition) KCHECK_AS(condition, #condition)

// KCHECK printing `text` (a string literal) as its condition: for conditions the code spells
// differently from the invariant it states (casts, accessors, intervals standing for blocks).
#define KCHECK_AS(condition, text)                                                     \
  (__builtin_expect(static_cast<bool>(condition), 1))                                  \
      ? (void)0                                                                        \
      : ::kelvane::internal::LogVoidify() &                                            \
            ::kelvane::LogMessage(__FILE__, __func__, __LINE__, ::kelvane::kLogEmergency) \
                    .stream()                                                          \
                << "Assertion has failed " text ": "
