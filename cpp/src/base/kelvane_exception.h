// The exception family of the client core. Every type derives from `KelvaneException`, which
// records the call stack of its throw point (except the errno-carrying types, thrown on
// ordinary failures). Exception objects belong to one thread at a time.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "base/backtrace.h"

namespace kelvane {

class KelvaneException : public std::runtime_error {
 public:
  explicit KelvaneException(const std::string& message, bool skip_backtrace = false);
  ~KelvaneException() override = default;

  const RawBacktrace& backtrace() const { return backtrace_; }

 private:
  RawBacktrace backtrace_;
};

class InvalidCommandLineParametersException : public KelvaneException {
 public:
  explicit InvalidCommandLineParametersException(const std::string& message)
      : KelvaneException(message) {}
};

class InvalidURLException : public KelvaneException {
 public:
  explicit InvalidURLException(const std::string& message) : KelvaneException(message) {}
};

class MutexNotAcquiredException : public KelvaneException {
 public:
  MutexNotAcquiredException() : KelvaneException("Could not acquire lock") {}
};

class ClientStoppedException : public KelvaneException {
 public:
  ClientStoppedException() : KelvaneException("RPC client stopped") {}
};

class InconsistentFileSizeException : public KelvaneException {
 public:
  explicit InconsistentFileSizeException(const std::string& message)
      : KelvaneException(message) {}
};

// A failure with an errno value (a `POSIXErrno` of the RPC schema; 9999 means none).
class PosixErrorException : public KelvaneException {
 public:
  PosixErrorException(int32_t posix_errno, const std::string& message)
      : KelvaneException(message, /*skip_backtrace=*/true), posix_errno_(posix_errno) {}

  int32_t posix_errno() const { return posix_errno_; }

 private:
  int32_t posix_errno_;
};

// An erasure-coding refusal; the errno says whether it is temporary (EAGAIN) or not.
class EcErrorException : public PosixErrorException {
 public:
  enum EcErrorCode : int32_t {
    NO_EC_ERROR = 0,
    TOO_MANY_STRIPES_NOT_HEALTHY = 1,
    TOO_MANY_STRIPES_UNAVAILABLE = 2,
    TOO_MANY_STRIPES_LOST = 3,
    POTENTIAL_CONCURRENCY = 4,
    INCOMPLETE_REPAIR = 5,
    CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE = 10,
    CATCHUP_DID_NOT_YIELD_HEALTHY = 11,
    REBUILD_FAILED_COULD_NOT_COMMIT = 20,
    REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE = 21,
    CONSISTENCY_CHECK_SEGMENT_REPAIRED = 22,
    CONSISTENCY_CHECK_SEGMENT_INCONSISTENT = 23,
    CONSISTENCY_CHECK_SEGMENT_UNDECIDED = 24,
    CONSISTENCY_CHECK_SEGMENT_SKIPPED = 25,
    LEASE_LOCKED = 26,
  };

  EcErrorException(int32_t posix_errno, EcErrorCode ec_error, const std::string& message)
      : PosixErrorException(posix_errno, message), ec_error_(ec_error) {}

  EcErrorCode ec_error() const { return ec_error_; }

 private:
  EcErrorCode ec_error_;
};

// A failed RPC: the error type of the response (an `ErrorType`) and its errno (9999: none).
class ErrorResponseException : public KelvaneException {
 public:
  static constexpr int32_t kNoErrno = 9999;

  ErrorResponseException(int32_t error_type, int32_t posix_errno, const std::string& message)
      : KelvaneException(message), error_type_(error_type), posix_errno_(posix_errno) {}
  ErrorResponseException(int32_t error_type, const std::string& message)
      : ErrorResponseException(error_type, kNoErrno, message) {}

  int32_t error_type() const { return error_type_; }
  int32_t posix_errno() const { return posix_errno_; }

 private:
  int32_t error_type_;
  int32_t posix_errno_;
};

// One-line forms: `Type{msg="..."}`, with "errno=NAME, " or "type=NAME, " before the message
// where the type carries a value. Not virtual: the static type decides the name.
std::ostream& operator<<(std::ostream& out, const KelvaneException& e);
std::ostream& operator<<(std::ostream& out, const InvalidCommandLineParametersException& e);
std::ostream& operator<<(std::ostream& out, const InvalidURLException& e);
std::ostream& operator<<(std::ostream& out, const MutexNotAcquiredException& e);
std::ostream& operator<<(std::ostream& out, const ClientStoppedException& e);
std::ostream& operator<<(std::ostream& out, const InconsistentFileSizeException& e);
std::ostream& operator<<(std::ostream& out, const PosixErrorException& e);
std::ostream& operator<<(std::ostream& out, const ErrorResponseException& e);

// The enum names of the RPC schema's `POSIXErrno` and `ErrorType`; empty for unknown values.
std::string PosixErrnoName(int32_t posix_errno);
std::string ErrorTypeName(int32_t error_type);
// What the exception being handled says (its what(), or "unknown exception"), for log lines
// of code that must catch everything. Call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace kelvane
