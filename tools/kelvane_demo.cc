// A small program that shows the library's ground at work: logging to standard output and
// the journal, the clock, text helpers, exceptions and locks.
#include <iostream>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "base/version.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/logging.h"

int main() {
  using namespace kelvane;
  Logging::Get()->InitializeWithDefaults(/*to_stdout=*/true, "");
  KLOG_INFO << "kelvane " << GetVersion() << " demo starting";

  Clock* clock = Clock::Get();
  KLOG_INFO << "Coarse clock: " << (clock->IsCoarse() ? "yes" : "no") << ", wall clock "
            << FormatTimestamp(clock->GetRealtimeNanos());
  KLOG_INFO << "512M parses to " << ParseSize("512M") << " bytes ("
            << FormatBytes(ParseSize("512M"), 2) << ")";
  KLOG_INFO << "90s formats as " << FormatDuration(int64_t{90} * 1000000000);

  Mutex mutex;
  MutexLock hold(&mutex);
  try {
    MutexLock second(&mutex, /*try_lock=*/true);
  } catch (const MutexNotAcquiredException& e) {
    std::ostringstream text;
    text << e;
    KLOG_WARNING << "A busy try-lock reports " << text.str();
  }
  KLOG_INFO << "demo done";
  Logging::Get()->Flush();
  return 0;
}
