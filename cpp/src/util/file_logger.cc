#include "util/file_logger.h"

#include <cerrno>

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

}  // namespace

FileLogger::FileLogger(FILE* stream)
    : FileLogger(stream, IsTerminal(stream), IAmFeelingHappy().Get()) {}

FileLogger::FileLogger(FILE* stream, bool is_terminal, bool rainbow)
    : is_terminal_(is_terminal), rainbow_(rainbow), stream_(stream) {}

FileLogger::~FileLogger() { CloseStream(stream_.exchange(nullptr)); }

void FileLogger::CloseStream(FILE* stream) {
  if (stream != nullptr && stream != stdout && stream != stderr) fclose(stream);
}

void FileLogger::Close() { CloseStream(stream_.exchange(nullptr)); }

void FileLogger::Log(int level, const char*, const char*, int, const std::string& prefix,
                     const std::string& message, const std::string&) {
  FILE* stream = stream_.load();
  if (stream == nullptr) return;
  std::string line;
  if (is_terminal_) {
    std::string color;
    if (rainbow_) {
      color = "\033[" + std::to_string(30 + counter_.fetch_add(1) % 8) + "m";
    } else if (level == 0 || level == 3) {
      color = "\033[1m\033[31m";
    } else if (level == 4) {
      color = "\033[1m";
    }
    line = prefix + color + message + "\033[0m\n";
  } else {
    line = prefix + message + "\n";
  }
  if (fputs(line.c_str(), stream) < 0) {
    int error = errno;
    if (stream_.exchange(nullptr) == stream) CloseStream(stream);
    throw LoggerPermanentFailureException("Logging to file failed with error: " +
                                          ErrnoToString(error) +
                                          " when logging message: " + prefix + message);
  }
}

void FileLogger::Flush(int) {
  FILE* stream = stream_.load();
  if (stream != nullptr) fflush(stream);
}

}  // namespace kelvane
