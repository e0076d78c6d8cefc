/*
 * Starts a program with fork and execve and collects its exit. The constructor blocks on a pipe
 * until the exec has succeeded or failed, then keeps the pid. Wait and the destructor share
 * `reaped_`, so a collected pid, which the system may reuse, is not signalled or waited for again.
 */
#include "testing/scoped_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace kelvane::testing {

namespace {

std::vector<char*> ToArgv(const std::vector<std::string>& texts) {
  std::vector<char*> argv;
  for (const std::string& text : texts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ScopedChildProcess::ScopedChildProcess(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
  // Built before the fork: the child of a threaded process may call only async-signal-safe
  // functions until exec, which rules out allocating.
  std::vector<char*> argv = ToArgv(arguments);
  std::vector<char*> envp = ToArgv(environment);
  // The write end closes on a successful exec; a failed exec writes its errno.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << errno;
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(exec_pipe[0]);
    execve(argv[0], argv.data(), envp.data());
    int error = errno;
    (void)!write(exec_pipe[1], &error, sizeof(error));
    _exit(127);
  }
  // Otherwise the parent would hold a write end itself and the read below would not see end of
  // file.
  close(exec_pipe[1]);
  if (pid < 0) {
    close(exec_pipe[0]);
    ADD_FAILURE() << "fork failed: " << errno;
    return;
  }
  pid_ = pid;
  int exec_error = 0;
  ssize_t count;
  do {
    count = read(exec_pipe[0], &exec_error, sizeof(exec_error));
  } while (count < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (count > 0) {
    ADD_FAILURE() << "exec of " << arguments[0] << " failed: " << exec_error;
    // Reaping comes first, because Wait does nothing once pid_ is -1.
    Wait();
    pid_ = -1;
  }
}

int ScopedChildProcess::Wait() {
  int status = 0;
  if (pid_ > 0 && !reaped_) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status;
}

ScopedChildProcess::~ScopedChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

}  // namespace kelvane::testing
