// The peer program of the tests on soft-RoCE as a child process with pipes: the test writes
// command lines to its standard input and waits for the lines it prints (a reader thread
// collects them). The destructor closes the input, gives the child a minute to end and then
// kills it. Owned by one test; Send, WaitFor and Lines may be called from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::rdma::rdma_guest {

class PeerProcess {
 public:
  // Starts `arguments` (an absolute program path first); fails the test when it cannot.
  explicit PeerProcess(const std::vector<std::string>& arguments);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void Send(const std::string& line);
  // The rest of the next line, after those already returned, that starts with `prefix` + " "
  // (or is `prefix`); none when the child ends or a minute passes first.
  std::optional<std::string> WaitFor(const std::string& prefix);
  // Every line printed so far.
  std::vector<std::string> Lines() const;
  // Closes the input and waits (at most a minute) for the child to end; its exit status, or
  // -1 when it had to be killed.
  int Finish();
  // SIGKILL, then reaps the child.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  void ReadLines();
  void Reap(bool kill_first);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  size_t next_ = 0;                 // guarded by mutex_: the first line WaitFor looks at
  bool ended_ = false;              // guarded by mutex_: the output reached its end
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace kelvane::rdma::rdma_guest
