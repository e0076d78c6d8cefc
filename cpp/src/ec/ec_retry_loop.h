// `EcRetryLoop`: runs an erasure-coding operation until it succeeds, retrying with back-off
// while too few devices answer, and gives up on the operation's own rule or, in interactive
// retry mode, after more than three failed attempts. One loop object serves one run on the
// caller's thread; it holds no lock while it waits.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

class EcOperation;

class EcRetryLoop {
 public:
  explicit EcRetryLoop(std::string description);

  // Returns when the operation succeeded. Giving up throws PosixErrorException with the
  // give-up errno and "<operation> on <description> gave up after <n> attempts: <errno
  // text> <short state>"; an interruption during a wait throws EINTR; what the operation
  // throws passes through.
  void Run(EcOperation& operation);

  int32_t attempts() const { return attempts_; }

 private:
  const std::string description_;
  int32_t attempts_ = 0;  // failed attempts so far
};

// POSIX_ERROR_EIO when the thread's RPC retry mode is interactive and `attempts` > 3, else
// 9999 (go on).
int32_t GetRetryLimitError(int32_t attempts);

}  // namespace kelvane
