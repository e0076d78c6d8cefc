/*
 * Pins down what callers can observe on the exception types: the streamed text, the errno or error
 * type carried, and when a backtrace is captured. One template turns each exception into a string,
 * so the static type of its argument selects the printed form. The last test covers the scope
 * guard, whose callback must run once however the scope ends.
 */
#include "base/kelvane_exception.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/scoped_cleanup.h"

namespace kelvane {
namespace kelvane_exception_test {

template <typename T>
std::string Print(const T& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

TEST(KelvaneExceptionTest, PrintsOneLineForms) {
  EXPECT_EQ(Print(KelvaneException("boom")), "KelvaneException{msg=\"boom\"}");
  EXPECT_EQ(Print(KelvaneException("")), "KelvaneException{msg=\"\"}");
  // The message is printed raw: inner quotes and the newline are not escaped.
  EXPECT_EQ(Print(KelvaneException("a \"q\"\nb")), "KelvaneException{msg=\"a \"q\"\nb\"}");
  EXPECT_EQ(Print(InvalidCommandLineParametersException("bad")),
            "InvalidCommandLineParametersException{msg=\"bad\"}");
  EXPECT_EQ(Print(InvalidURLException("u")), "InvalidURLException{msg=\"u\"}");
  EXPECT_EQ(Print(MutexNotAcquiredException()),
            "MutexNotAcquiredException{msg=\"Could not acquire lock\"}");
  EXPECT_EQ(Print(ClientStoppedException()), "ClientStoppedException{msg=\"RPC client stopped\"}");
  EXPECT_EQ(Print(InconsistentFileSizeException("s")), "InconsistentFileSizeException{msg=\"s\"}");
}

TEST(KelvaneExceptionTest, DerivedPrintedThroughBaseUsesBaseName) {
  MutexNotAcquiredException e;
  const KelvaneException& base = e;
  // The overload is chosen at compile time from the reference type, so the derived name is lost
  // while the message survives.
  EXPECT_EQ(Print(base), "KelvaneException{msg=\"Could not acquire lock\"}");
}

TEST(KelvaneExceptionTest, ErrnoAndErrorTypePrintByName) {
  EXPECT_EQ(Print(PosixErrorException(2, "missing")),
            "PosixErrorException{errno=POSIX_ERROR_ENOENT, msg=\"missing\"}");
  // An errno without a known name prints as nothing, not as its number.
  EXPECT_EQ(Print(PosixErrorException(12345, "odd")), "PosixErrorException{errno=, msg=\"odd\"}");
  EXPECT_EQ(Print(ErrorResponseException(7, "go elsewhere")),
            "ErrorResponseException{type=REDIRECT, msg=\"go elsewhere\"}");
  EXPECT_EQ(ErrorResponseException(7, "m").posix_errno(), 9999);
  // With three arguments the second is the errno, here 5.
  EXPECT_EQ(ErrorResponseException(6, 5, "m").posix_errno(), 5);
}

TEST(KelvaneExceptionTest, BacktraceCapturedUnlessErrnoType) {
  KelvaneException plain("x");
  EXPECT_GE(plain.backtrace().count(), 1);
  EXPECT_LE(plain.backtrace().count(), 50);
  // Passing true skips the capture, which shows as a count of -1, not 0.
  EXPECT_EQ(KelvaneException("x", true).backtrace().count(), -1);
  PosixErrorException posix(5, "io");
  EXPECT_EQ(posix.backtrace().count(), -1);
  EXPECT_EQ(posix.backtrace().CallChainString(), "");
  EXPECT_GE(ErrorResponseException(5, "e").backtrace().count(), 1);
}

TEST(KelvaneExceptionTest, EcErrorCaughtAsPosixErrorKeepsErrno) {
  try {
    throw EcErrorException(11, EcErrorException::LEASE_LOCKED, "locked");
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), 11);
    EXPECT_STREQ(e.what(), "locked");
    // Catching by reference keeps the thrown object whole; on a sliced copy this cast would throw
    // std::bad_cast.
    EXPECT_EQ(dynamic_cast<const EcErrorException&>(e).ec_error(),
              EcErrorException::LEASE_LOCKED);
  }
}

TEST(ScopedCleanupTest, RunsOnceOnNormalExitAndDuringUnwinding) {
  int runs = 0;
  { ScopedCleanup cleanup([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    // Unwinding destroys the guard before the handler is entered, which takes the count from 1 to
    // 2.
    ScopedCleanup cleanup([&] { ++runs; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace kelvane_exception_test
}  // namespace kelvane
