// A child process running a program with a given argument list and environment, for tests
// that read /proc or signal another process. The constructor returns once the program has
// replaced the child's image; the destructor kills (SIGKILL) and reaps it. Owned by one test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvane::testing {

class ScopedChildProcess {
 public:
  // Fails the test (and leaves pid() at -1) when the program cannot be started.
  ScopedChildProcess(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment);
  ~ScopedChildProcess();
  ScopedChildProcess(const ScopedChildProcess&) = delete;
  ScopedChildProcess& operator=(const ScopedChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end and returns its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace kelvane::testing
