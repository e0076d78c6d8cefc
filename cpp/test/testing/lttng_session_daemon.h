// A private lttng session daemon for the trace tests: its own home directory, an unprivileged
// user when the test runs as root (so that the system's global sockets stay untouched), and a
// copy of the preloadable probe library that user can read. The destructor stops the daemon
// by its process id. Owned by one test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/scoped_temp_dir.h"

namespace kelvane::testing {

class LttngSessionDaemon {
 public:
  LttngSessionDaemon() = default;
  ~LttngSessionDaemon();
  LttngSessionDaemon(const LttngSessionDaemon&) = delete;
  LttngSessionDaemon& operator=(const LttngSessionDaemon&) = delete;

  // Starts the daemon with `probes` (the probe library) copied into its home. Empty on
  // success, else why the tools cannot run here (a reason to skip the test).
  std::string Start(const std::string& probes);

  // Runs a shell command as the daemon's user with its home; its standard output and error.
  std::string Run(const std::string& command, int* status) const;
  // The argument list that starts `program` as the daemon's user with its home, the probe
  // library preloaded and `environment` ("NAME=value") added.
  std::vector<std::string> TracedCommand(const std::vector<std::string>& program,
                                         const std::vector<std::string>& environment) const;

  const std::string& home() const { return home_.path(); }

 private:
  std::string Prefix() const;

  ScopedTempDir home_;
  bool as_root_ = false;
  std::string probes_;
  pid_t pid_ = -1;
};

}  // namespace kelvane::testing
