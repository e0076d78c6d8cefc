/*
 * Turns an exception caught around an adapter operation into the negative errno the operation
 * returns. MapExceptionToErrno rethrows the stored exception and picks a handler by type, leaving
 * erasure-coding errors and service error responses to a helper each. The handlers also decide
 * what is logged and counted, so a failure is reported here and not by the operations. The two
 * throwing functions at the end are the other half: they raise exceptions that this mapping
 * understands.
 */
#include "posix/operation_frame.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <cerrno>
#include <new>
#include <typeinfo>

#include "base/backtrace.h"
#include "base/kelvane_exception.h"
#include "metrics/counter_metric.h"
#include "pbrpc/RPC.pb.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

namespace kelvane {
namespace {

constexpr char kPassingEio[] = "Passing IO error (EIO) to application";
constexpr char kPassingEagain[] =
    "Passing resource temporarily unavailable error (EAGAIN) to application";

// Allocated once and never freed, so threads still running during process exit can count without
// touching a destroyed metric.
CounterMetric& ApplicationErrors() {
  static CounterMetric* const metric = new CounterMetric(
      "/client/application_errors", "Number of internal errors sent to an application.");
  return *metric;
}

CounterMetric& StaleFileHandleOps() {
  static CounterMetric* const metric = new CounterMetric(
      "/lowlevel/stale_filehandle_ops", "Operations on non-existing files with local references");
  return *metric;
}

// Registered at load, as the status pages expect.
[[maybe_unused]] const bool kOperationFrameAtLoad =
    (ApplicationErrors(), StaleFileHandleOps(), true);

int MapEcError(const EcErrorException& e) {
  const std::string chain = e.backtrace().CallChainString();
  switch (e.posix_errno()) {
    case EAGAIN:
      KLOG_ERROR << "A temporary EC error occurred: " << e.what() << ". " << kPassingEagain
                 << chain;
      return -EAGAIN;
    // EPERM is deliberately not passed on: the application would read -1 as a permission problem,
    // so it sees -5, the same as for EIO.
    case EPERM:
    case EIO:
      KLOG_ERROR << "A permanent EC error occurred: " << e.what() << ". " << kPassingEio << chain;
      return -EIO;
    default:
      KLOG_ERROR << "An unexpected EC error occurred: " << e.what() << ". " << kPassingEio << chain;
      return -EIO;
  }
}

int MapErrorResponse(const ErrorResponseException& e) {
  // Counted before the switch, so denials and missing entities count as well, even though a denial
  // writes no log line.
  ApplicationErrors().Increment();
  switch (e.error_type()) {
    case pbrpc::RETRY:
      KLOG_ERROR << "A retryable ErrorResponseException occurred: " << e.what() << ". "
                 << kPassingEagain;
      return -EAGAIN;
    case pbrpc::ACCESS_DENIED:
      return -EACCES;
    case pbrpc::ENTITY_NOT_FOUND:
      KLOG_INFO << "Returning an ENTITY_NOT_FOUND as ENOENT: " << e.what() << ". ";
      // Stays -2 even for a stale inode, because the staleness predicate is not handed to this
      // function.
      return -ENOENT;
    case pbrpc::MAJORITY_INACCESSIBLE:
      return -EPERM;
    default:
      KLOG_ERROR << "An ErrorResponseException occurred: " << e.what() << ". " << kPassingEio;
      return -EIO;
  }
}

}  // namespace

int MapExceptionToErrno(const char* function, std::exception_ptr error,
                        const std::function<bool()>& enoent_is_stale) {
  try {
    // Makes the stored exception active again so the typed handlers can match it; `error` must not
    // be null. Handlers are tried from top to bottom, so a derived type has to stand before its
    // base.
    std::rethrow_exception(error);
  } catch (const EcErrorException& e) {
    return MapEcError(e);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ErrorResponseException::kNoErrno) {
      ApplicationErrors().Increment();
      KLOG_ERROR << "An exception without errno occurred in " << function << ": " << e.what()
                 << ". " << kPassingEio;
      return -EIO;
    }
    // The emptiness test comes first because calling an empty std::function throws. The predicate
    // runs only for ENOENT and must not throw: the sibling handlers do not catch what is thrown
    // inside this one.
    if (e.posix_errno() == ENOENT && enoent_is_stale && enoent_is_stale()) {
      StaleFileHandleOps().Increment();
      return -ESTALE;
    }
    return -e.posix_errno();
  } catch (const ErrorResponseException& e) {
    return MapErrorResponse(e);
  } catch (const KelvaneException& e) {
    ApplicationErrors().Increment();
    KLOG_ERROR << "An exception occurred: " << e.what() << ". " << kPassingEio;
    return -EIO;
  } catch (const boost::exception& e) {
    // A library failure, not one of ours: the operation fails, the JVM stays up.
    ApplicationErrors().Increment();
    KLOG_ERROR << "A boost language exception occurred in " << function << ": "
               << boost::diagnostic_information(e, true) << ". " << kPassingEio;
    return -EIO;
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise take bad_alloc as an
    // ordinary failure. The return serves the case where the call comes back.
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
    return -EIO;
  } catch (const std::exception& e) {
    ApplicationErrors().Increment();
    KLOG_ERROR << "An unexpected exception occurred in " << function << ": " << typeid(e).name()
               << ": " << e.what() << ". " << kPassingEio;
    return -EIO;
  }
}

void ThrowInvalidArgument(const char* function, const std::string& what) {
  // A null name is replaced because streaming a null char pointer is undefined.
  KLOG_ERROR << "Invalid argument of " << (function == nullptr ? "" : function) << ": " << what;
  throw PosixErrorException(EINVAL, what);
}

void ThrowUnusableAnswer(const std::string& what) { throw KelvaneException(what); }

}  // namespace kelvane
