#include "util/file_logger.h"

#include <cerrno>
#include <string>

#include "base/global_constant.h"
#include "base/process_util.h"
#include "base/string_util.h"

namespace kelvane {

namespace {

// Read by loggers built at exit, so it is never destroyed.
GlobalConstant<bool>& IAmFeelingHappy() {
  static auto* constant = new GlobalConstant<bool>("i_am_feeling_happy", false, "Happyness");
  return *constant;
}
[[maybe_unused]] GlobalConstant<bool>& kIAmFeelingHappyAtLoad = IAmFeelingHappy();

bool IsStandardStream(FILE* stream) { return stream == stdout || stream == stderr; }

constexpr std::string_view kReset = "\033[0m\n";

}  // namespace

FileLogger::FileLogger(FILE* stream)
    : FileLogger(stream, IsTerminal(stream), IAmFeelingHappy().Get()) {}

FileLogger::FileLogger(FILE* stream, bool is_terminal, bool rainbow)
    : is_terminal_(is_terminal),
      rainbow_(rainbow),
      owns_stream_(!IsStandardStream(stream)),
      stream_(stream) {}

FileLogger::~FileLogger() { Close(); }

void FileLogger::CloseUnmutexed() {
  if (stream_ != nullptr && !IsStandardStream(stream_)) fclose(stream_);
  stream_ = nullptr;
}

void FileLogger::Close() {
  MutexLock lock(&mutex_);
  CloseUnmutexed();
}

bool FileLogger::PutUnmutexed(std::string_view text) {
  if (text.empty()) return true;
  return fwrite_unlocked(text.data(), 1, text.size(), stream_) == text.size();
}

void FileLogger::Log(int level, const char*, const char*, int, const std::string& prefix,
                     const std::string& message, const std::string&) {
  // The colour is chosen before the lock; the line goes out in pieces under it.
  char rainbow_color[8] = "\033[3?m";
  std::string_view color;
  std::string_view end = "\n";
  if (is_terminal_) {
    if (rainbow_) {
      rainbow_color[3] = static_cast<char>('0' + counter_.fetch_add(1) % 8);
      color = rainbow_color;
    } else if (level == 0 || level == 3) {
      color = "\033[1m\033[31m";
    } else if (level == 4) {
      color = "\033[1m";
    }
    end = kReset;
  }
  int error = 0;
  {
    MutexLock lock(&mutex_);
    if (stream_ == nullptr) return;
    FILE* const stream = stream_;
    // A standard stream has other writers (the program's own output, a test runner's): its
    // lock is held for the whole line, so that none of their writes lands inside the line.
    if (!owns_stream_) flockfile(stream);
    // fwrite may report a full count for a write that failed; the error flag tells the truth.
    clearerr_unlocked(stream);
    const bool written = PutUnmutexed(prefix) && PutUnmutexed(color) && PutUnmutexed(message) &&
                         PutUnmutexed(end) && !ferror_unlocked(stream);
    error = errno;
    if (!owns_stream_) funlockfile(stream);
    if (written) return;
    CloseUnmutexed();
  }
  throw LoggerPermanentFailureException("Logging to file failed with error: " +
                                        ErrnoToString(error) + " when logging message: " + prefix +
                                        message);
}

void FileLogger::Flush(int) {
  MutexLock lock(&mutex_);
  if (stream_ == nullptr) return;
  if (owns_stream_) {
    fflush_unlocked(stream_);
  } else {
    fflush(stream_);
  }
}

}  // namespace kelvane
