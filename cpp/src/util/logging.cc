#include "util/logging.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iomanip>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "base/backtrace.h"
#include "base/global_constant.h"
#include "base/process_util.h"
#include "base/string_util.h"
#include "base/version.h"
#include "util/buffered_logger.h"
#include "util/deduplicating_logger.h"
#include "util/file_logger.h"
#include "util/journald_logger.h"
#include "util/logger.h"

namespace kelvane {
namespace {

GlobalConstant<bool> kLoggingDisableDedup("logging_disable_dedup", false,
                                          "Disable deduplication logger");
GlobalConstant<int> kJournaldStackdumpLevel(
    "journald-stackdump-level", 0,
    "Create a stackdump for each journald message with a priority lower than this");

constexpr char kLevelLetters[] = "eACEWNIDT";

std::string HashText(const char* text) {
  std::ostringstream out;
  out << std::hex << std::hash<std::string>()(text == nullptr ? "" : text);
  return out.str();
}

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  redirect_protobuf_logs(static_cast<int>(level), filename, line, message);
}

}  // namespace

Logging* Logging::Get() {
  // Never destroyed: threads may log while the process exits.
  static Logging* instance = [] {
    auto* logging = new Logging();
    atexit([] { Logging::Get()->FlushAtShutdown(); });
    return logging;
  }();
  return instance;
}

// Creating the singleton from a static initialiser registers its exit handler early, so it
// runs after the exit-time work of everything registered later.
[[maybe_unused]] static Logging* const kLoggingAtLoad = Logging::Get();

Logging::Logging() : buffered_logger_(new BufferedLogger()) {
  google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

void Logging::Initialize(bool to_stdout, const std::string& log_file,
                         const std::string& mount_point, const std::string& service_uuid,
                         const std::string& service_type) {
  if (initialized_.exchange(true)) {
    KLOG_ERROR << "Logger is already initialized and gets initialized again by \n"
               << DumpStackString();
    return;
  }
  std::vector<std::unique_ptr<Logger>> outer;
  outer.push_back(std::make_unique<JournaldLogger>(service_type, service_uuid, mount_point));

  std::vector<std::unique_ptr<Logger>> inner;
  FileLogger* stdout_logger = nullptr;
  auto add_stdout = [&] {
    auto logger = std::make_unique<FileLogger>(stdout);
    stdout_logger = logger.get();
    inner.push_back(std::move(logger));
  };
  if (!log_file.empty()) {
    FILE* file = fopen(log_file.c_str(), "a");
    if (file != nullptr) {
      inner.push_back(std::make_unique<FileLogger>(file));
      if (to_stdout) add_stdout();
    } else {
      std::string text = "Failed to open logfile " + log_file + ": " + ErrnoToString(errno) +
                         ". Falling back to stdout.";
      fprintf(stderr, "%s\n", text.c_str());
      KLOG_ERROR << text;
      add_stdout();
    }
  } else if (to_stdout) {
    add_stdout();
  }
  stdout_logger_.store(stdout_logger);

  std::unique_ptr<Logger> branch = std::make_unique<MultiLogger>(std::move(inner));
  if (!kLoggingDisableDedup.Get()) {
    branch = std::make_unique<DeduplicatingLogger>(std::move(branch));
  }
  auto filter = std::make_unique<LoggerFilter>(std::move(branch), filter_level_.load());
  filter_.store(filter.get());
  outer.push_back(std::move(filter));
  buffered_logger_->Attach(std::make_unique<MultiLogger>(std::move(outer)));

  if (verbosity_.load() > kLogInfo) {
    KLOG_WARNING << "Debug logs won't be sent to journald or syslog. Use a log file";
  }
}

void Logging::InitializeIfNeeded(bool to_stdout, const std::string& log_file,
                                 const std::string& mount_point,
                                 const std::string& service_uuid,
                                 const std::string& service_type) {
  if (!IsInitialized()) Initialize(to_stdout, log_file, mount_point, service_uuid, service_type);
}

void Logging::InitializeWithDefaults(bool to_stdout, const std::string& log_file) {
  Initialize(to_stdout, log_file, "NA", "NA", "NA");
}

void Logging::InitializeWithDefaultsIfNeeded(bool to_stdout, const std::string& log_file) {
  if (!IsInitialized()) InitializeWithDefaults(to_stdout, log_file);
}

void Logging::InitializeConsole(int level) {
  SetLogLevel(level);
  InitializeWithDefaults(true, "");
}

void Logging::InitializeConsoleIfNeeded(int level) {
  if (!IsInitialized()) InitializeConsole(level);
}

void Logging::SetLogLevel(int level) {
  if (level <= kLogInfo) {
    verbosity_.store(kLogInfo);
    filter_level_.store(level);
  } else {
    verbosity_.store(level);
    filter_level_.store(level);
    KLOG_ERROR << "Logging level " << level
               << " selected but most log messages beyond log level " << kLogInfo
               << " will not be printed because the binary does not support that.";
  }
  LoggerFilter* filter = filter_.load();
  if (filter != nullptr) filter->SetLevel(filter_level_.load());
}

void Logging::SetLogLevelFromString(const std::string& text, int default_level) {
  SetLogLevel(ParseLogLevel(text, default_level));
}

void Logging::Flush() {
  KCHECK(buffered_logger_ != nullptr);
  buffered_logger_->Flush(kFlushExplicit);
}

void Logging::AttachFallbackChainIfNeeded() {
  if (IsInitialized() && filter_.load() != nullptr) return;
  if (buffered_logger_->IsAttached()) return;
  std::vector<std::unique_ptr<Logger>> loggers;
  loggers.push_back(std::make_unique<JournaldLogger>("client", "NA", "NA"));
  loggers.push_back(std::make_unique<SyslogLogger>("client"));
  loggers.push_back(std::make_unique<FileLogger>(stdout));
  buffered_logger_->Attach(std::make_unique<MultiLogger>(std::move(loggers)));
}

void Logging::FlushAtShutdown() {
  AttachFallbackChainIfNeeded();
  buffered_logger_->Flush(kFlushShutdown);
}

void Logging::DetachStdout() {
  FileLogger* logger = stdout_logger_.load();
  if (logger != nullptr) logger->Close();
}

void Logging::WriteToLog(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& message,
                         const std::string& extra_json) {
  LogHook* hook = hook_.load();
  if (hook != nullptr && level < kLogDebug) hook->OnLogLine(prefix + message);
  try {
    buffered_logger_->Log(level, file, function, line, prefix, message, extra_json);
    if (level > kLogWarning) return;
    buffered_logger_->Flush(kFlushAfterWarning);
    if (level != kLogEmergency) return;

    std::string fatal = "Fatal error at " + HashText(file) + ":" + HashText(function) + ":" +
                        std::to_string(line) + ". Aborting process.\n" + DumpStackString();
    if (hook != nullptr) hook->OnLogLine(prefix + fatal);
    buffered_logger_->Log(kLogEmergency, file, function, line, "", fatal, extra_json);
    buffered_logger_->Flush(kFlushShutdown);
    FlushAtShutdown();
    fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
    fflush(stderr);
    fprintf(stderr, "%s\n", fatal.c_str());
    fflush(stderr);
    abort();
  } catch (const LoggerPermanentFailureException& e) {
    LogMessage(__FILE__, "WriteToLog", __LINE__, kLogEmergency).stream()
        << "Logging failed permanently, shutting down: " << e.what();
  }
  // A level-0 statement never returns, even when a sink failed on the way.
  if (level == kLogEmergency) abort();
}

LogMessage::LogMessage(const char* file, const char* function, int line, int level)
    : file_(file), function_(function), line_(line), level_(level) {
  if (level == kLogEmergency) {
    RawBacktrace trace;
    trace.CreateBacktrace();
    extra_json_ = nlohmann::json::array({trace.ToJson()}).dump();
  }
}

LogMessage::~LogMessage() {
  const char* file = file_;
  if (strncmp(file, "../", 3) == 0) file += 3;
  struct timeval now;
  gettimeofday(&now, nullptr);
  std::string prefix = FormatLogPrefix(now.tv_sec, now.tv_usec, GetTid(),
                                       GetShortVersion().c_str(), nullptr, file, line_, level_);
  Logging::Get()->WriteToLog(level_, file, function_, line_, prefix, stream_.str(),
                             extra_json_);
}

std::string FormatLogPrefix(int64_t seconds, int64_t micros, int thread_id, const char* version,
                            const char* name, const char*, int, int level) {
  char letter;
  if (level >= 0 && level <= 8) {
    letter = kLevelLetters[level];
  } else {
    KLOG_ERROR << "Could not determine log level.\n";
    letter = 'U';
  }
  time_t time = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&time, &local);
  char date[64];
  snprintf(date, sizeof(date), "%2d/%2d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros / 1000));
  std::ostringstream out;
  out << "[ " << letter << " | " << date << " | " << std::left << std::setw(5) << thread_id;
  if (name != nullptr) out << " | " << std::right << std::setw(20) << name;
  if (version != nullptr) out << " | " << version;
  out << " ] ";
  return out.str();
}

std::string FormatLogPrefixNow(const char* file, int line, int level) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return FormatLogPrefix(now.tv_sec, now.tv_usec, GetTid(), GetShortVersion().c_str(), nullptr,
                         file, line, level);
}

int ParseLogLevel(const std::string& text, int default_level) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"ERROR", kLogError}, {"WARN", kLogWarning}, {"INFO", kLogInfo},
                 {"DEBUG", kLogDebug}, {"TRACE", kLogTrace}};
  for (const auto& entry : kLevels) {
    if (upper == entry.name) return entry.level;
  }
  KLOG_ERROR << "Unknown log level " << text << ", falling back to default";
  return default_level;
}

std::string LogLevelToString(int level) {
  static const char* const kNames[] = {"Emergency", "Alert", "Critical", "Error", "Warning",
                                       "Notice",    "Info",  "Debug",    "Trace"};
  if (level < 0 || level > 8) return "Unknown";
  return kNames[level];
}

void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message) {
  int level;
  const char* function = "";
  switch (protobuf_level) {
    case 0:
      level = kLogInfo;
      break;
    case 1:
      level = kLogWarning;
      break;
    case 2:
      level = kLogError;
      break;
    case 3:
      level = kLogEmergency;
      function = "redirect_protobuf_logs";
      break;
    default:
      return;
  }
  if (!Logging::ShouldLogAt(level)) return;
  LogMessage(__FILE__, function, __LINE__, level).stream()
      << "protobuf:" << " " << filename << ":" << line << ": " << message;
}

}  // namespace kelvane
