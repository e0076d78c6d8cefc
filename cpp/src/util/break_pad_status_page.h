// `BreakPadStatusPage`: the status page "/client-minidump.dmp", through which an operator asks
// a running client for a minidump, at most once a minute. One page per process, created on
// first use and never destroyed; every client with a crash handler registers it with its own
// status server and binds it to its handler, so that requests dump through the most recently
// bound client that still runs. The dump goes to "mount.kelvane.<client uuid>.dmp" in the
// handler's dump directory (the temporary directory when it has none), replaced by each dump.
// All methods are thread-safe; requests are serialised by the page's mutex, which is taken
// before any lock of the pages a dump renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane {

class BreakPad;

// Seconds between two accepted requests of the page.
inline constexpr int64_t kMinimumSecondsBetweenPageDumps = 60;

class BreakPadStatusPage : public StatusServerPage {
 public:
  BreakPadStatusPage();

  // Makes `crash_handler` (kept until Unbind) the one that requests dump through, naming the
  // file after `client_uuid`.
  void Bind(const std::string& client_uuid, BreakPad* crash_handler);
  // Forgets `crash_handler`; the previous binding still held takes over, without one the
  // page answers "No crash handler". Waits for a request that is dumping.
  void Unbind(BreakPad* crash_handler);

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  // Writes a dump unless one was accepted less than a minute ago; says where it went.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // Writes a dump without the interval test and returns the file's bytes (empty on failure).
  std::string GenerateBinary(const std::string& sub_uri) override;
  // Collecting the pages for a dump must never write a dump.
  bool IncludeInDump() override;

 private:
  struct Binding {
    std::string client_uuid;
    BreakPad* crash_handler;
  };

  // Writes a dump into the file of the current binding; false with `*error` set otherwise.
  bool DumpLocked(std::string* path, std::string* error);

  Mutex mutex_;
  std::vector<Binding> bindings_;  // guarded by mutex_; the last one serves requests
  int64_t last_dump_seconds_ = 0;  // guarded by mutex_; coarse steady clock
};

// The process-wide page, bound to `crash_handler` (not null) for `client_uuid`.
BreakPadStatusPage* GetBreakPadStatusPage(const std::string& client_uuid, BreakPad* crash_handler);

}  // namespace kelvane
