/*
 * Turns log statements into prefixed lines and passes them to one process-wide chain of sinks. A
 * LogMessage borrows the stream cached for its thread, collects the operands, and in its
 * destructor builds the prefix and calls Logging::WriteToLog. That method serves the hook, hands
 * the line to the buffered logger, flushes for warnings and worse, and aborts at level 0. The
 * buffered logger exists from construction, so statements may run before Initialize attaches the
 * real chain; if nothing has been attached by shutdown, a fallback chain is attached before the
 * last flush.
 */
#include "util/logging.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <thread>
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

// Indexed by level, 0 to 8: level 0 gives 'e', level 3 'E' and level 8 'T'. The lower-case letter
// keeps emergencies apart from errors.
constexpr char kLevelLetters[] = "eACEWNIDT";

// Hashes the characters, not the pointer, and prints the result in hex. A null text hashes like an
// empty one.
std::string HashText(const char* text) {
  std::ostringstream out;
  out << std::hex << std::hash<std::string>()(text == nullptr ? "" : text);
  return out.str();
}

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  redirect_protobuf_logs(static_cast<int>(level), filename, line, message);
}

// The thread's kernel id; 0 until read, and again in a forked child (new id).
thread_local int t_thread_id = 0;

// The date and time text ("MM/DD HH:MM:SS") of one second, kept per thread because
// localtime_r is slow and serialises threads on the time zone lock.
thread_local int64_t t_date_second = INT64_MIN;
// Must hold kDateLength characters plus the terminator that FormatDate writes, 15 bytes in all.
thread_local char t_date_text[16];

// Five characters of date, one space and eight of time; AppendPrefix copies exactly this many.
constexpr size_t kDateLength = 14;

// Writes the local "MM/DD HH:MM:SS" of `seconds` (month and day blank-padded) into `out`.
void FormatDate(int64_t seconds, char* out) {
  time_t time = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&time, &local);
  // Roomier than the result, so snprintf has space whatever the int fields hold. 3 July, 09:05:07
  // becomes " 7/ 3 09:05:07", and `out` needs kDateLength + 1 bytes.
  char text[64];
  snprintf(text, sizeof(text), "%2d/%2d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(out, text, kDateLength);
  out[kDateLength] = '\0';
}

// Reformats only when the second differs from the one this thread formatted last. The returned
// text is overwritten by a later call on the same thread with another second, so use it at once.
const char* CachedDate(int64_t seconds) {
  if (seconds != t_date_second) {
    FormatDate(seconds, t_date_text);
    t_date_second = seconds;
  }
  return t_date_text;
}

char LevelLetter(int level) {
  if (level >= 0 && level <= 8) return kLevelLetters[level];
  // This statement is itself at a valid level, so the nested prefix finds its letter and the
  // recursion ends after one step.
  KLOG_ERROR << "Could not determine log level.\n";
  return 'U';
}

// Appends the decimal digits of a non-negative value.
void AppendDecimal(std::string* out, uint64_t value) {
  // Twenty digits are enough for the largest uint64_t, 18446744073709551615. Digits are filled in
  // from the end, and the do-while makes 0 come out as "0".
  char digits[20];
  char* end = digits + sizeof(digits);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out->append(p, static_cast<size_t>(end - p));
}

// "[ L | date.mmm | tid   | name | version ] " with the date text already formatted.
void AppendPrefix(std::string* out, char letter, const char* date, int64_t millis, int thread_id,
                  const char* version, const char* name) {
  out->append("[ ");
  out->push_back(letter);
  out->append(" | ");
  out->append(date, kDateLength);
  out->push_back('.');
  // The usual case writes three digits by hand: 42 gives '0', '4', '2'. FormatLogPrefix accepts
  // arbitrary microseconds, so other values go through snprintf, where 1234 stays "1234" and -5
  // becomes "-05".
  if (millis >= 0 && millis <= 999) {
    out->push_back(static_cast<char>('0' + millis / 100));
    out->push_back(static_cast<char>('0' + millis / 10 % 10));
    out->push_back(static_cast<char>('0' + millis % 10));
  } else {
    char text[24];
    snprintf(text, sizeof(text), "%03d", static_cast<int>(millis));
    out->append(text);
  }
  out->append(" | ");
  const size_t tid_start = out->size();
  // A negative id cast to uint64_t would print as a huge number, hence the separate branch.
  if (thread_id >= 0) {
    AppendDecimal(out, static_cast<uint64_t>(thread_id));
  } else {
    out->append(std::to_string(thread_id));
  }
  const size_t tid_width = out->size() - tid_start;
  // Pads on the right to five columns, so 42 is followed by three spaces. Longer ids are kept
  // whole and shift the rest of the line.
  if (tid_width < 5) out->append(5 - tid_width, ' ');
  if (name != nullptr) {
    out->append(" | ");
    const size_t name_length = strlen(name);
    // Names are padded on the left to 20 columns and are not cut when longer.
    if (name_length < 20) out->append(20 - name_length, ' ');
    out->append(name, name_length);
  }
  if (version != nullptr) {
    out->append(" | ");
    out->append(version);
  }
  out->append(" ] ");
}

// The prefix for now, the calling thread and the short version, with no name.
void AppendPrefixNow(std::string* out, int level) {
  // Seconds and milliseconds come from one clock reading, so they can't straddle a change of
  // second.
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Looked up before CachedDate is called: for an unknown level this logs a statement of its own,
  // which may rewrite the thread's date text.
  const char letter = LevelLetter(level);
  AppendPrefix(out, letter, CachedDate(now.tv_sec), now.tv_usec / 1000, internal::LogThreadId(),
               GetShortVersion().c_str(), nullptr);
}

}  // namespace

namespace internal {

int LogThreadId() {
  int id = t_thread_id;
  if (id == 0) id = t_thread_id = GetTid();
  return id;
}

// A stream buffer that writes straight into a string whose capacity stays from statement to
// statement. Not thread-safe; used by one statement at a time.
class LogStreamBuffer : public std::streambuf {
 public:
  LogStreamBuffer() { Restart(); }

  void Restart() {
    // Opens the whole allocated capacity as the put area, so text that fits in it needs no
    // allocation.
    text_.resize(text_.capacity());
    setp(text_.data(), text_.data() + text_.size());
  }

  // The text written since Restart.
  const std::string& Finish() {
    // Cuts the string to the characters written while its capacity stays for the next Restart. The
    // put pointers still describe the longer string, so nothing may be written between Finish and
    // Restart.
    text_.resize(static_cast<size_t>(pptr() - pbase()));
    return text_;
  }

 protected:
  // Reached through the base class when the put area is full. An eof argument carries no
  // character, so it is answered with a non-eof value, meaning success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Reserve(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  // Copies a block in one go instead of character by character, growing at most once.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (count <= 0) return 0;
    const auto length = static_cast<size_t>(count);
    if (static_cast<size_t>(epptr() - pptr()) < length) Reserve(length);
    std::memcpy(pptr(), text, length);
    Advance(length);
    return count;
  }

 private:
  // Grows to double the size or to what is needed, whichever is larger: with size 15, 10 used and
  // 30 more, max(30, 40) gives 40. The resize may move the text and setp puts the write position
  // back at the start, so the position is restored by Advance.
  void Reserve(size_t more) {
    const size_t used = static_cast<size_t>(pptr() - pbase());
    text_.resize(std::max(2 * text_.size(), used + more));
    setp(text_.data(), text_.data() + text_.size());
    Advance(used);
  }

  // pbump takes an int, so a larger distance is covered in steps of INT_MAX.
  void Advance(size_t count) {
    for (; count > INT_MAX; count -= INT_MAX) pbump(INT_MAX);
    pbump(static_cast<int>(count));
  }

  std::string text_;
};

struct LogStream {
  LogStream() : stream(&buffer) {}

  // Empty text and default formatting, whatever the previous statement left behind.
  void Restart() {
    buffer.Restart();
    // Clears error bits; a stream left in a failed state would swallow the text of the next
    // statement.
    stream.clear();
    // Undoes manipulators such as std::hex, which would otherwise make a later 255 print as "ff".
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
  }

  // Declared before `stream`, which holds a pointer to it, so it is constructed first and
  // destroyed last.
  LogStreamBuffer buffer;
  std::ostream stream;
};

}  // namespace internal

namespace {

// What a thread reuses for its statements: the stream and the prefix text.
struct LogThreadCache {
  internal::LogStream stream;
  std::string prefix;
  bool in_use = false;  // a statement of this thread is using it
};

// Plain pointers and flags, so they stay readable while the thread's other thread-locals
// are destroyed; the reaper frees the cache at thread exit.
thread_local LogThreadCache* t_cache = nullptr;
thread_local bool t_cache_gone = false;

// Frees the cache when the thread ends. The flag it leaves behind stops a statement in a later
// thread-local destructor from creating a second cache that nothing would free.
struct LogThreadCacheReaper {
  ~LogThreadCacheReaper() {
    delete t_cache;
    t_cache = nullptr;
    t_cache_gone = true;
  }
  bool armed = false;
};
thread_local LogThreadCacheReaper t_cache_reaper;

// The thread's cache, marked in use; null when it is in use already (a statement nested in
// another's operands) or the thread is exiting.
LogThreadCache* AcquireThreadCache() {
  LogThreadCache* cache = t_cache;
  if (cache == nullptr) {
    if (t_cache_gone) return nullptr;
    t_cache_reaper.armed = true;  // registers the reaper for this thread
    cache = t_cache = new LogThreadCache();
  }
  if (cache->in_use) return nullptr;
  // Stays set until the LogMessage destructor clears it, after the line has been written.
  cache->in_use = true;
  return cache;
}

}  // namespace

Logging* Logging::Get() {
  // Never destroyed: threads may log while the process exits.
  static Logging* instance = [] {
    auto* logging = new Logging();
    // Lines still held when the process exits normally are flushed here; abort skips exit
    // handlers, so WriteToLog flushes by itself before it.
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
  // The forking thread has another id in the child.
  pthread_atfork(nullptr, nullptr, [] { t_thread_id = 0; });
}

void Logging::Initialize(bool to_stdout, const std::string& log_file,
                         const std::string& mount_point, const std::string& service_uuid,
                         const std::string& service_type) {
  // The exchange lets exactly one caller build the chain; later callers log the error with their
  // stack and leave the first configuration in place. IsInitialized is true from here on, although
  // the chain is attached only near the end.
  if (initialized_.exchange(true)) {
    KLOG_ERROR << "Logger is already initialized and gets initialized again by \n"
               << DumpStackString();
    return;
  }
  // Sinks placed directly in `outer` bypass the level filter; those in `inner` sit behind it.
  std::vector<std::unique_ptr<Logger>> outer;
  outer.push_back(std::make_unique<JournaldLogger>(service_type, service_uuid, mount_point));

  std::vector<std::unique_ptr<Logger>> inner;
  FileLogger* stdout_logger = nullptr;
  // Keeps a raw pointer before ownership moves into the chain, so that DetachStdout can reach this
  // sink later.
  auto add_stdout = [&] {
    auto logger = std::make_unique<FileLogger>(stdout);
    stdout_logger = logger.get();
    inner.push_back(std::move(logger));
  };
  // A file that opens is used, along with standard output if requested. One that fails to open
  // brings in standard output even when `to_stdout` is false. With neither requested, `inner`
  // stays empty and the journal is the one sink.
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
  // Deduplication sits inside the filter, so it sees what the filter lets through.
  if (!kLoggingDisableDedup.Get()) {
    branch = std::make_unique<DeduplicatingLogger>(std::move(branch));
  }
  auto filter = std::make_unique<LoggerFilter>(std::move(branch), filter_level_.load());
  // Published so that SetLogLevel can change the level after ownership has passed to the chain.
  filter_.store(filter.get());
  outer.push_back(std::move(filter));
  // Attached once the chain is complete; the chain owns each logger built above.
  buffered_logger_->Attach(std::make_unique<MultiLogger>(std::move(outer)));

  if (verbosity_.load() > kLogInfo) {
    KLOG_WARNING << "Debug logs won't be sent to journald or syslog. Use a log file";
  }
}

void Logging::InitializeIfNeeded(bool to_stdout, const std::string& log_file,
                                 const std::string& mount_point,
                                 const std::string& service_uuid,
                                 const std::string& service_type) {
  // A thread that loses a race between this check and the exchange in Initialize merely logs the
  // error there.
  if (!IsInitialized()) Initialize(to_stdout, log_file, mount_point, service_uuid, service_type);
}

void Logging::InitializeWithDefaults(bool to_stdout, const std::string& log_file) {
  Initialize(to_stdout, log_file, "NA", "NA", "NA");
}

void Logging::InitializeWithDefaultsIfNeeded(bool to_stdout, const std::string& log_file) {
  if (!IsInitialized()) InitializeWithDefaults(to_stdout, log_file);
}

void Logging::InitializeConsole(int level) {
  // Set first, because Initialize creates the filter with the level stored at that time.
  SetLogLevel(level);
  InitializeWithDefaults(true, "");
}

void Logging::InitializeConsoleIfNeeded(int level) {
  if (!IsInitialized()) InitializeConsole(level);
}

// Verbosity decides which statements are formatted and does not drop below Info, while the filter
// level governs the file and standard-output branch. Level 4 gives verbosity 6 and filter 4, so an
// Info line is still written to the journal; level 7 sets both to 7.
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
  // Before Initialize there is no filter, and the stored level is picked up when one is built.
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
  // Keeps a second shutdown flush from attaching another fallback chain over the first.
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
  // Null when Initialize added no standard-output sink. The fallback chain's own sink is not
  // recorded here, so it is unaffected.
  FileLogger* logger = stdout_logger_.load();
  if (logger != nullptr) logger->Close();
}

void Logging::SetLogHook(LogHook* hook) {
  // The new hook is stored before the count is read: a caller not yet counted will then load the
  // new hook, and one already counted is waited for. Calling this from inside OnLogLine would wait
  // for itself forever.
  hook_.store(hook);
  while (hook_calls_.load() != 0) std::this_thread::yield();
}

void Logging::CallLogHook(const std::string& prefix, const std::string& text) {
  // Without a hook nothing is counted, so lines cost no more than before.
  if (hook_.load(std::memory_order_relaxed) == nullptr) return;
  // Counted before the hook is loaded again. In the other order SetLogHook could see zero and
  // return while this thread was about to call the old hook.
  hook_calls_.fetch_add(1);
  LogHook* hook = hook_.load();
  // The hook may have been removed since the first check.
  if (hook != nullptr) hook->OnLogLine(prefix + text);
  hook_calls_.fetch_sub(1);
}

void Logging::WriteToLog(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& message,
                         const std::string& extra_json) {
  if (level < kLogDebug) CallLogHook(prefix, message);
  try {
    buffered_logger_->Log(level, file, function, line, prefix, message, extra_json);
    // Info at level 6 stops here without a flush, a warning at 4 is flushed and returns, and level
    // 0 goes on to the abort.
    if (level > kLogWarning) return;
    buffered_logger_->Flush(kFlushAfterWarning);
    if (level != kLogEmergency) return;

    std::string fatal = "Fatal error at " + HashText(file) + ":" + HashText(function) + ":" +
                        std::to_string(line) + ". Aborting process.\n" + DumpStackString();
    CallLogHook(prefix, fatal);
    // Written with an empty prefix, as a second record after the message itself; the hook received
    // the same text with the prefix.
    buffered_logger_->Log(kLogEmergency, file, function, line, "", fatal, extra_json);
    buffered_logger_->Flush(kFlushShutdown);
    // Also covers a process that dies before Initialize: the fallback chain is attached now and
    // flushed.
    FlushAtShutdown();
    // Repeated straight to stderr, independent of which sinks the chain has.
    fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
    fflush(stderr);
    fprintf(stderr, "%s\n", fatal.c_str());
    fflush(stderr);
    abort();
  } catch (const LoggerPermanentFailureException& e) {
    // The temporary is destroyed at the end of this statement and enters WriteToLog again at level
    // 0, so a permanent failure on even an Info line brings the process down.
    LogMessage(__FILE__, "WriteToLog", __LINE__, kLogEmergency).stream()
        << "Logging failed permanently, shutting down: " << e.what();
  }
  // A level-0 statement never returns, even when a sink failed on the way.
  if (level == kLogEmergency) abort();
}

LogMessage::LogMessage(const char* file, const char* function, int line, int level)
    : file_(file), function_(function), line_(line), level_(level) {
  if (level == kLogEmergency) {
    // Taken in the constructor, while the stack is still that of the failing statement and before
    // its operands are streamed.
    RawBacktrace trace;
    trace.CreateBacktrace();
    extra_json_ = nlohmann::json::array({trace.ToJson()}).dump();
  }
  if (LogThreadCache* cache = AcquireThreadCache()) {
    stream_ = &cache->stream;
    owns_stream_ = false;
  } else {
    stream_ = new internal::LogStream();
    owns_stream_ = true;
  }
  // A cached stream still has the previous statement's text and formatting until this call.
  stream_->Restart();
}

std::ostream& LogMessage::stream() { return stream_->stream; }

LogMessage::~LogMessage() {
  const char* file = file_;
  // Drops one leading "../", so "../src/a.cc" is reported as "src/a.cc".
  if (strncmp(file, "../", 3) == 0) file += 3;
  // Refers to the string inside the stream buffer, so the stream must not be deleted or released
  // until WriteToLog has returned.
  const std::string& message = stream_->buffer.Finish();
  if (owns_stream_) {
    std::string prefix;
    AppendPrefixNow(&prefix, level_);
    Logging::Get()->WriteToLog(level_, file, function_, line_, prefix, message, extra_json_);
    delete stream_;
    return;
  }
  // The statement runs on the thread that made it, so t_cache is the cache it took.
  LogThreadCache* cache = t_cache;
  // Empties the text but keeps its capacity for reuse.
  cache->prefix.clear();
  AppendPrefixNow(&cache->prefix, level_);
  Logging::Get()->WriteToLog(level_, file, function_, line_, cache->prefix, message,
                             extra_json_);
  // Released last: a statement made by a sink or hook during the write finds the cache busy and
  // gets its own stream, leaving `message` and the prefix intact.
  cache->in_use = false;
}

std::string FormatLogPrefix(int64_t seconds, int64_t micros, int thread_id, const char* version,
                            const char* name, const char*, int, int level) {
  const char letter = LevelLetter(level);
  char date[kDateLength + 1];
  // Formats into a local buffer, so an arbitrary time passed in doesn't displace the thread's
  // cached second.
  FormatDate(seconds, date);
  std::string prefix;
  AppendPrefix(&prefix, letter, date, micros / 1000, thread_id, version, name);
  return prefix;
}

std::string FormatLogPrefixNow(const char*, int, int level) {
  std::string prefix;
  AppendPrefixNow(&prefix, level);
  return prefix;
}

int ParseLogLevel(const std::string& text, int default_level) {
  std::string upper = text;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"ERROR", kLogError}, {"WARN", kLogWarning}, {"INFO", kLogInfo},
                 {"DEBUG", kLogDebug}, {"TRACE", kLogTrace}};
  for (const auto& entry : kLevels) {
    // The whole word must match: "warn" is accepted, while "warning" and "notice" end in the
    // default.
    if (upper == entry.name) return entry.level;
  }
  KLOG_ERROR << "Unknown log level " << text << ", falling back to default";
  return default_level;
}

std::string LogLevelToString(int level) {
  static const char* const kNames[] = {"Emergency", "Alert", "Critical", "Error", "Warning",
                                       "Notice",    "Info",  "Debug",    "Trace"};
  // Guards the table below, whose index is the level itself.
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
      // Fatal maps to level 0, so the LogMessage below aborts the process and this call doesn't
      // return.
      level = kLogEmergency;
      function = "redirect_protobuf_logs";
      break;
    default:
      // Values outside 0 to 3 are dropped without a line.
      return;
  }
  // LogMessage is used directly here, without the level check in KLOG, so the check is made by
  // hand.
  if (!Logging::ShouldLogAt(level)) return;
  LogMessage(__FILE__, function, __LINE__, level).stream()
      << "protobuf:" << " " << filename << ":" << line << ": " << message;
}

}  // namespace kelvane
