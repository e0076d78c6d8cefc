/*
 * Reports the exception in flight and the current stack, first on standard error and then in the
 * log at the caller's level. The exception is rethrown inside a try block so that its type selects
 * the wording. Memory or resource exhaustion leaves this path early: one log line is written and
 * the process exits before a stack is collected.
 */
#include "util/uncaught_exceptions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <sstream>
#include <system_error>

#include "base/backtrace.h"
#include "base/kelvane_exception.h"
#include "util/logging.h"

namespace kelvane {
namespace {

[[noreturn]] void ExitNow() { _exit(1); }

// Needs an exception in flight, because a bare `throw` without one calls std::terminate; the
// caller checks this first. Handlers run from derived to base: std::system_error is a
// std::runtime_error, so it must be caught before it to keep its error code.
void DescribeCurrentException(std::ostringstream* report) {
  try {
    throw;
  } catch (const KelvaneException& e) {
    *report << "KelvaneException: " << e.what();
    std::string origin = e.backtrace().CallChainString();
    if (!origin.empty()) *report << "\nORIGIN: \n" << origin;
  } catch (const std::bad_alloc& e) {
    KLOG_ERROR << "Allocation failed with error " << e.what()
               << ". System is out of memory, terminating";
    ExitNow();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::not_enough_memory) {
      KLOG_ERROR << "Allocation failed with error " << e.what()
                 << ". System is out of memory, terminating";
      ExitNow();
    }
    if (e.code() == std::errc::resource_unavailable_try_again) {
      KLOG_ERROR << "Some resource was unavailable, please check process limits.";
      ExitNow();
    }
    *report << e.code().category().name() << ":" << e.code().value() << " " << e.what();
  } catch (const std::runtime_error& e) {
    *report << e.what() << " (std::runtime_error)";
  } catch (const std::exception& e) {
    *report << e.what() << " (std::exception)";
  } catch (...) {
    *report << "Caught unknown exception";
  }
}

}  // namespace

void HandleUncaughtExceptionsAndMaybeExit(int level) {
  std::ostringstream report;
  // A terminate handler can also run without an exception, for example when a joinable std::thread
  // is destroyed; the report then holds just the stack.
  if (std::current_exception() != nullptr) {
    report << "EXCEPTION:\n";
    DescribeCurrentException(&report);
    report << "\n";
  }
  report << "\nSTACK:\n" << DumpStackString();
  fputs("Abnormal Termination\n", stderr);
  fflush(stderr);
  fprintf(stderr, "%s\n", report.str().c_str());
  fflush(stderr);
  LogMessage(__FILE__, level == kLogEmergency ? "HandleUncaughtExceptionsAndMaybeExit" : "",
             __LINE__, level)
          .stream()
      << "Abnormal Termination \n"
      << report.str();
}

}  // namespace kelvane
