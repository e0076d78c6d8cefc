// The hidden status page "/timer": the timers of the default timer executor with the time
// left until each fires. A process-wide singleton built on first use (timer wheels build it
// before themselves, so it outlives them). Thread-safe: it keeps no state and takes no lock
// of its own; the wheel only tries its locks.
#pragma once

#include <string>

#include "util/status_server_page.h"

namespace kelvane {

class TimerStatusPage : public StatusServerPage {
 public:
  TimerStatusPage();
  ~TimerStatusPage() override;

  // The table of timers in the wheel's storage order; timer names are escaped. Builds and
  // starts the process-wide wheel when no default timer exists. The sub-URI is not used.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  bool IsHidden() override;
};

// The process-wide "/timer" page, built on first use.
TimerStatusPage* GetTimerStatusPage();

}  // namespace kelvane
