/*
 * Puts the handler in front of one exception after another and matches its exit status and
 * standard error. The handler takes only a level, so whatever it reports has to be the exception
 * currently being handled, if there is one. Each check runs inside EXPECT_EXIT, in a child
 * process, so the handler may end that process without ending the test run.
 */
#include "util/uncaught_exceptions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <new>
#include <system_error>

#include "base/kelvane_exception.h"
#include "util/logging.h"

namespace kelvane {
namespace uncaught_exceptions_test {

// Runs the handler at Error level inside a catch block for `exception`.
template <typename E>
void ReportAtErrorLevel(const E& exception) {
  try {
    // Throws a copy with the static type E, so call this with the concrete type; through a base
    // reference the derived part would be sliced off.
    throw exception;
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogError);
  }
}

TEST(UncaughtExceptionsTest, ReportsEachKindAndReturnsAtErrorLevel) {
  struct Case {
    std::function<void()> raise;
    // A regular expression searched for anywhere in standard error, hence the escaped parentheses.
    // EPERM is 1 on Linux, which gives "generic:1".
    const char* expected;
  } cases[] = {
      {[] { ReportAtErrorLevel(KelvaneException("core failed")); },
       "Abnormal Termination\nEXCEPTION:\nKelvaneException: core failed\nORIGIN: \n  0 "},
      {[] { ReportAtErrorLevel(KelvaneException("quiet", true)); },
       "EXCEPTION:\nKelvaneException: quiet\n\nSTACK:\n"},
      {[] { ReportAtErrorLevel(std::system_error(EPERM, std::generic_category(), "denied")); },
       "EXCEPTION:\ngeneric:1 denied: Operation not permitted\n\nSTACK:\n"},
      {[] { ReportAtErrorLevel(std::runtime_error("plain")); },
       "plain \\(std::runtime_error\\)\n"},
      {[] { ReportAtErrorLevel(std::logic_error("logic")); }, "logic \\(std::exception\\)\n"},
      {[] { ReportAtErrorLevel(42); }, "Caught unknown exception\n"},
      {[] { HandleUncaughtExceptionsAndMaybeExit(kLogError); },
       "Abnormal Termination\n\nSTACK:\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          c.raise();
          exit(7);  // returned: the handler does not end the process at Error level
        },
        ::testing::ExitedWithCode(7), c.expected);
  }
}

// Shows log lines on standard error, where the death test can see them.
class StderrHook : public LogHook {
 public:
  void OnLogLine(const std::string& line) override { fprintf(stderr, "%s\n", line.c_str()); }
};

TEST(UncaughtExceptionsTest, ExhaustionEndsTheProcessAtOnce) {
  // Static, so the hook registered in the child stays valid until that process has exited.
  static StderrHook hook;
  // The anchors span the whole output: one log line, with no stack dump after it.
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogHook(&hook);
        ReportAtErrorLevel(std::bad_alloc());
      },
      ::testing::ExitedWithCode(1),
      "^[^\n]*Allocation failed with error std::bad_alloc. System is out of memory, "
      "terminating\n$");
  // EAGAIN is what std::thread raises when no thread can be started. It ends the process even at
  // Error level, whereas EPERM above returns.
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogHook(&hook);
        ReportAtErrorLevel(std::system_error(EAGAIN, std::generic_category()));
      },
      ::testing::ExitedWithCode(1),
      "^[^\n]*Some resource was unavailable, please check process limits\\.\n$");
}

TEST(UncaughtExceptionsTest, EmergencyLevelEndsTheProcess) {
  EXPECT_EXIT(
      {
        try {
          throw std::runtime_error("fatal");
        } catch (...) {
          HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
        }
      },
      ::testing::KilledBySignal(SIGABRT), "Abnormal Termination \nEXCEPTION:\nfatal");
}

}  // namespace uncaught_exceptions_test
}  // namespace kelvane
