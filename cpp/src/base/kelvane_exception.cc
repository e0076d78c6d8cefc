/*
 * Builds the common part of the exceptions and turns exceptions and their numeric codes into text.
 * The base constructor captures the call stack unless the derived type opts out. Types without a
 * printed code share one formatter, while the two that print one look its name up in the RPC
 * schema's enum descriptors.
 */
#include "base/kelvane_exception.h"

#include "pbrpc/RPC.pb.h"

namespace kelvane {

KelvaneException::KelvaneException(const std::string& message, bool skip_backtrace)
    : std::runtime_error(message) {
  // Runs while the exception is being constructed, so the throwing frames are still on the stack;
  // after unwinding they would be gone.
  if (!skip_backtrace) backtrace_.CreateBacktrace();
}

namespace {

std::ostream& PrintPlain(std::ostream& out, const char* name, const std::exception& e) {
  return out << name << "{msg=\"" << e.what() << "\"}";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const KelvaneException& e) {
  return PrintPlain(out, "KelvaneException", e);
}
std::ostream& operator<<(std::ostream& out, const InvalidCommandLineParametersException& e) {
  return PrintPlain(out, "InvalidCommandLineParametersException", e);
}
std::ostream& operator<<(std::ostream& out, const InvalidURLException& e) {
  return PrintPlain(out, "InvalidURLException", e);
}
std::ostream& operator<<(std::ostream& out, const MutexNotAcquiredException& e) {
  return PrintPlain(out, "MutexNotAcquiredException", e);
}
std::ostream& operator<<(std::ostream& out, const ClientStoppedException& e) {
  return PrintPlain(out, "ClientStoppedException", e);
}
std::ostream& operator<<(std::ostream& out, const InconsistentFileSizeException& e) {
  return PrintPlain(out, "InconsistentFileSizeException", e);
}

std::ostream& operator<<(std::ostream& out, const PosixErrorException& e) {
  return out << "PosixErrorException{errno=" << PosixErrnoName(e.posix_errno()) << ", msg=\""
             << e.what() << "\"}";
}

std::ostream& operator<<(std::ostream& out, const ErrorResponseException& e) {
  // Prints only the error type; the errno that the exception also carries does not appear in the
  // text.
  return out << "ErrorResponseException{type=" << ErrorTypeName(e.error_type()) << ", msg=\""
             << e.what() << "\"}";
}

namespace {

std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int32_t value) {
  const google::protobuf::EnumValueDescriptor* found = descriptor->FindValueByNumber(value);
  // A number the schema does not define gives an empty name, so the output then reads "errno=,
  // msg=".
  return found == nullptr ? std::string() : found->name();
}

}  // namespace

std::string PosixErrnoName(int32_t posix_errno) {
  return EnumValueName(pbrpc::POSIXErrno_descriptor(), posix_errno);
}

std::string ErrorTypeName(int32_t error_type) {
  return EnumValueName(pbrpc::ErrorType_descriptor(), error_type);
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none in flight, a bare throw ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kelvane
