/*
 * Runs small lambdas that throw through RunInCatchChain and checks what the caller gets back: a
 * negative errno, a possible increase of the application error metric and a possible log line. A
 * table drives one test over the exception types the chain tells apart, and separate tests cover
 * the body's own result, the two throwing helpers and memory exhaustion. The last test puts the
 * chain inside a ScopedWatchedOperation and lets an exception the chain doesn't handle pass
 * through both. Metrics are compared with a reading taken beforehand, because their values carry
 * over from one test to the next in the same process.
 */
#include "posix/operation_frame.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/kelvane_exception.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "pbrpc/RPC.pb.h"
#include "posix/operation_watchdog.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "volume/client_implementation.h"

namespace kelvane {
namespace operation_frame_test {

constexpr char kApplicationErrors[] = "/client/application_errors";
// Starts with the full stop because it directly follows the exception's text, as in "An exception
// occurred: boom. Passing IO error (EIO) to application".
constexpr char kEio[] = ". Passing IO error (EIO) to application";
constexpr char kEagain[] =
    ". Passing resource temporarily unavailable error (EAGAIN) to application";

// A boost exception from outside the standard library's hierarchy.
struct BoostOnlyError : virtual boost::exception {};

// One row of the table: what is thrown, and the result, metric change and log line expected for
// it.
struct Case {
  const char* name;
  // Has to throw. If it returned, the body would yield 0, which no row expects.
  std::function<void()> thrower;
  int result;
  bool counted;
  // The line the chain writes ("" for none) and its level letter.
  std::string line;
  // Not read when the expected line is empty; such rows hold a blank here.
  char level;
};

// Every thrown text holds "boom", so that the lines of the chain are told from others.
std::vector<Case> Cases() {
  using Ec = EcErrorException;
  // The result need not be the errno that was thrown: the permanent EC error built with EPERM
  // still gives -EIO, while MAJORITY_INACCESSIBLE gives -EPERM. EC errors and Posix errors with a
  // real errno leave the metric alone; the other rows raise it by one, even those that log
  // nothing. The Boost and standard library rows give only the start of their line, up to the
  // operation's name.
  return {
      {"EcTemporary", [] { throw Ec(EAGAIN, Ec::TOO_MANY_STRIPES_LOST, "boom"); }, -EAGAIN, false,
       std::string("A temporary EC error occurred: boom") + kEagain, 'E'},
      {"EcPermanentIo", [] { throw Ec(EIO, Ec::TOO_MANY_STRIPES_UNAVAILABLE, "boom"); }, -EIO,
       false, std::string("A permanent EC error occurred: boom") + kEio, 'E'},
      {"EcPermanentPerm", [] { throw Ec(EPERM, Ec::LEASE_LOCKED, "boom"); }, -EIO, false,
       std::string("A permanent EC error occurred: boom") + kEio, 'E'},
      {"EcUnexpected", [] { throw Ec(9999, Ec::NO_EC_ERROR, "boom"); }, -EIO, false,
       std::string("An unexpected EC error occurred: boom") + kEio, 'E'},
      {"PosixNotFound", [] { throw PosixErrorException(ENOENT, "boom"); }, -ENOENT, false, "", ' '},
      {"PosixAccess", [] { throw PosixErrorException(EACCES, "boom"); }, -EACCES, false, "", ' '},
      // Errno "none" is no errno a caller could take.
      {"PosixNone", [] { throw PosixErrorException(9999, "boom"); }, -EIO, true,
       std::string("An exception without errno occurred in frame_test_op: boom") + kEio, 'E'},
      {"ResponseRetry", [] { throw ErrorResponseException(pbrpc::RETRY, "boom"); }, -EAGAIN, true,
       std::string("A retryable ErrorResponseException occurred: boom") + kEagain, 'E'},
      {"ResponseAccessDenied", [] { throw ErrorResponseException(pbrpc::ACCESS_DENIED, "boom"); },
       -EACCES, true, "", ' '},
      {"ResponseNotFound", [] { throw ErrorResponseException(pbrpc::ENTITY_NOT_FOUND, "boom"); },
       -ENOENT, true, "Returning an ENTITY_NOT_FOUND as ENOENT: boom. ", 'I'},
      {"ResponseMajority",
       [] { throw ErrorResponseException(pbrpc::MAJORITY_INACCESSIBLE, "boom"); }, -EPERM, true, "",
       ' '},
      // The errno a response carries is not consulted.
      {"ResponseErrno", [] { throw ErrorResponseException(pbrpc::ERRNO, ENOENT, "boom"); }, -EIO,
       true, std::string("An ErrorResponseException occurred: boom") + kEio, 'E'},
      {"Kelvane", [] { throw KelvaneException("boom"); }, -EIO, true,
       std::string("An exception occurred: boom") + kEio, 'E'},
      {"BoostStd", [] { boost::throw_exception(std::logic_error("boom")); }, -EIO, true,
       "A boost language exception occurred in frame_test_op: ", 'E'},
      {"BoostOnly", [] { throw BoostOnlyError(); }, -EIO, true,
       "A boost language exception occurred in frame_test_op: ", 'E'},
      {"StdRuntime", [] { throw std::runtime_error("boom"); }, -EIO, true,
       "An unexpected exception occurred in frame_test_op: ", 'E'},
      {"StdOutOfRange", [] { throw std::out_of_range("boom"); }, -EIO, true,
       "An unexpected exception occurred in frame_test_op: ", 'E'},
  };
}

TEST(OperationFrameTest, MapsEachFailureToItsErrnoCountAndLine) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so a line logged for an earlier row can't satisfy or spoil this
    // one.
    testing::LogCapture capture;
    const int64_t counted_before = testing::MetricValue(kApplicationErrors);
    const int result = RunInCatchChain("frame_test_op", [&]() -> int {
      c.thrower();
      return 0;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(testing::MetricValue(kApplicationErrors) - counted_before, c.counted ? 1 : 0);

    // Either marker is enough. BoostOnlyError carries no text, so its line is recognised by the
    // operation's name alone.
    std::vector<std::string> chain_lines;
    for (const std::string& line : capture.lines()) {
      if (line.find("boom") != std::string::npos ||
          line.find("frame_test_op") != std::string::npos) {
        chain_lines.push_back(line);
      }
    }
    if (c.line.empty()) {
      // The streamed front() is evaluated only if the expectation fails, and then the vector has
      // an element.
      EXPECT_TRUE(chain_lines.empty()) << chain_lines.front();
      continue;
    }
    // An ASSERT, since front() below needs an element; a failure here ends the whole test,
    // including the rows still to come.
    ASSERT_EQ(chain_lines.size(), 1u);
    const std::string& line = chain_lines.front();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: level 'E' requires the line to begin with "[ E ".
    EXPECT_EQ(line.rfind(std::string("[ ") + c.level + " ", 0), 0u) << line;
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
  }
}

TEST(OperationFrameTest, KeepsTheBodysResultAndWidth) {
  EXPECT_EQ(RunInCatchChain("frame_test_op", [] { return 17; }), 17);
  // 2^40 doesn't fit in 32 bits, so the value would change if the chain passed results through an
  // int.
  const int64_t big = int64_t{1} << 40;
  EXPECT_EQ(RunInCatchChain("frame_test_op", [&] { return big; }), big);
  // The failure path has to produce the body's 64-bit type as well, here the negated ENOSPC.
  const int64_t failed = RunInCatchChain(
      "frame_test_op", []() -> int64_t { throw PosixErrorException(ENOSPC, "full"); });
  EXPECT_EQ(failed, -int64_t{ENOSPC});
}

TEST(OperationFrameTest, InvalidArgumentAndUnusableAnswerBecomeEinvalAndEio) {
  testing::LogCapture capture;
  const int64_t counted_before = testing::MetricValue(kApplicationErrors);
  // The lambda states its return type because its body has no return statement to deduce int from.
  EXPECT_EQ(RunInCatchChain("frame_test_op",
                            []() -> int { ThrowInvalidArgument("frame_test_op", "no path"); }),
            -EINVAL);
  EXPECT_EQ(capture.Count("Invalid argument of frame_test_op: no path"), 1);
  EXPECT_EQ(testing::MetricValue(kApplicationErrors), counted_before);

  EXPECT_EQ(RunInCatchChain("frame_test_op",
                            []() -> int { ThrowUnusableAnswer("a stat without attributes"); }),
            -EIO);
  EXPECT_EQ(capture.Count("An exception occurred: a stat without attributes. Passing IO error"), 1);
  // Still measured from the first reading: the invalid argument added nothing, the unusable answer
  // added one.
  EXPECT_EQ(testing::MetricValue(kApplicationErrors), counted_before + 1);
}

TEST(OperationFrameDeathTest, MemoryExhaustionEndsTheProcess) {
  // The statement runs in a child process, which must exit by itself with status 1; being killed
  // by a signal, as abort() would do, fails the test.
  EXPECT_EXIT(RunInCatchChain("frame_test_op", []() -> int { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(1), "");
}

// The in-flight cell of `kind`; nothing when the metric or the cell is missing.
std::optional<int64_t> InFlight(int kind) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/client/filesystem_operations/in_flight");
  if (it == snapshot.end()) return std::nullopt;
  // One sample per cell, qualified by the operation's name.
  metrics::MetricStream stream;
  it->second->GetData(&stream);
  for (const auto& sample : stream.sample()) {
    // The size is tested first so that qualifier(0) is read only when it exists.
    if (sample.qualifier_size() == 1 && sample.qualifier(0) == kOperationNames[kind]) {
      return static_cast<int64_t>(sample.double_value());
    }
  }
  return std::nullopt;
}

// Keeps the watched operation in a function of its own, so that unwinding destroys it before the
// exception reaches the caller's EXPECT_THROW.
int WatchedOperationThatThrowsAnInt(AdapterWatchdog* watchdog) {
  ScopedWatchedOperation operation(watchdog, kOpRead);
  // An int belongs to no exception hierarchy, and the chain is expected to let it through instead
  // of turning it into an errno.
  return RunInCatchChain("frame_test_op", []() -> int { throw 42; });
}

TEST(OperationFrameTest, ForeignExceptionsLeaveTheOperationAfterItStopped) {
  AdapterWatchdog watchdog(kServiceTypeClient);
  {
    // Registers the watchdog's metrics.
    ScopedWatchedOperation warm_up(&watchdog, kOpRead);
  }
  const std::optional<int64_t> before = InFlight(kOpRead);
  // Without this check, two missing cells would compare equal below and the test would pass
  // without having measured anything.
  ASSERT_TRUE(before.has_value());
  EXPECT_THROW(WatchedOperationThatThrowsAnInt(&watchdog), int);
  // Equality with the earlier reading shows that the operation was stopped during unwinding;
  // otherwise the cell would stay one higher.
  EXPECT_EQ(InFlight(kOpRead), before);
  // The record is idle again: a new operation is an outer one and lowers its own cell.
  const std::optional<int64_t> getattr_before = InFlight(kOpGetattr);
  {
    ScopedWatchedOperation next(&watchdog, kOpGetattr);
    EXPECT_EQ(InFlight(kOpGetattr), *getattr_before + 1);
  }
  EXPECT_EQ(InFlight(kOpGetattr), getattr_before);
  EXPECT_EQ(InFlight(kOpRead), before);
}

}  // namespace operation_frame_test
}  // namespace kelvane
