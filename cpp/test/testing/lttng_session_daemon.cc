/*
 * Runs an lttng session daemon out of a temporary home directory and starts other programs against
 * it. Start has to come first: it decides whether commands shed root, places the probe library in
 * the home and learns the daemon's process id, and the later calls read that state. The same user
 * switch and home go in front of everything started here, once as shell text and once as an
 * argument list.
 */
#include "testing/lttng_session_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "time/clock.h"

namespace kelvane::testing {

// Without a successful Start there is no process id, and kill() with 0 or -1 would signal the
// test's own process group or every process it may reach.
LttngSessionDaemon::~LttngSessionDaemon() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The daemon is not our child: its end shows only as the process being gone.
  for (int i = 0; i < 1000 && kill(pid_, 0) == 0; ++i) SleepMillis(10);
  // The loop above polls at most 1000 times with 10 ms between, so a daemon gets about ten seconds
  // to end before it is killed.
  if (kill(pid_, 0) == 0) kill(pid_, SIGKILL);
}

std::string LttngSessionDaemon::Start(const std::string& probes) {
  for (const char* tool : {"/usr/bin/lttng", "/usr/bin/lttng-sessiond", "/usr/bin/env"}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  as_root_ = geteuid() == 0;
  if (as_root_) {
    if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
    // Root owns the directory, but the daemon runs as user 65534 and must create its files in it.
    chmod(home_.path().c_str(), 0777);
  }
  // A copy the unprivileged user can read, wherever the build tree lives.
  probes_ = home_.path() + "/probes.so";
  std::error_code copy_error;
  std::filesystem::copy_file(probes, probes_, copy_error);
  if (copy_error) return "cannot copy the probe library: " + copy_error.message();
  chmod(probes_.c_str(), 0755);

  int status = 0;
  const std::string output = Run("lttng-sessiond --daemonize --no-kernel 2>&1", &status);
  if (status != 0) return "the session daemon cannot run here: " + output;
  const std::string pid_text = ScopedTempDir::ReadFile(home_.path() + "/.lttng/lttng-sessiond.pid");
  // The shell command's own process ends once the daemon has detached, so the id comes from the
  // pid file; atoi gives 0 for text without a number, which the next check rejects.
  pid_ = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  if (pid_ <= 0) return "no pid file of the session daemon";
  return "";
}

// The trailing space lets a command be appended. In a shell line such as "a && b" the prefix
// covers only "a".
std::string LttngSessionDaemon::Prefix() const {
  std::string prefix =
      as_root_ ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  return prefix + "/usr/bin/env LTTNG_HOME=" + home_.path() + " HOME=" + home_.path() + " ";
}

// On return `status` holds the wait status of pclose, not the exit code (an exit code of 1 reads
// as 256 on Linux), or -1 when the pipe could not be opened.
std::string LttngSessionDaemon::Run(const std::string& command, int* status) const {
  std::string output;
  FILE* pipe = popen((Prefix() + command).c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

std::vector<std::string> LttngSessionDaemon::TracedCommand(
    const std::vector<std::string>& program, const std::vector<std::string>& environment) const {
  std::vector<std::string> arguments;
  if (as_root_) {
    arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& argument :
       {std::string("/usr/bin/env"), "LTTNG_HOME=" + home_.path(), "HOME=" + home_.path(),
        "LD_PRELOAD=" + probes_,
        // A sanitizer build's probe library brings its runtime after the program's libraries.
        std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")}) {
    arguments.push_back(argument);
  }
  // env takes assignments up to the first word without "=", so the program must come last; a
  // caller's variable follows the fixed ones and overrides one of the same name.
  arguments.insert(arguments.end(), environment.begin(), environment.end());
  arguments.insert(arguments.end(), program.begin(), program.end());
  return arguments;
}

}  // namespace kelvane::testing
