// How persistently the RPCs of the current operation are retried: a per-thread mode with a
// force flag, a process-wide default and scoped overrides, plus the parsers from option texts
// and I/O policies. The thread values are thread-local and need no lock; the process default
// is an atomic written once by the RPC channel factory.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

namespace pbrpc {
enum RpcRetryMode : int;  // the I/O policy's enumeration (metadata/FILEDATAMODEL.proto)
}  // namespace pbrpc

enum RpcRetryMode : int32_t {
  kRetryUndefined = 0,  // no mode chosen; the next source decides
  kRetryForever = 1,
  kRetryForeverUnlessFull = 2,
  kRetryInteractive = 3,
  kRetryOnlyRedirect = 4,
  kRetryNever = 5,
  kRetryMaintenance = 6,
};

// The mode that applies to an RPC made now on this thread: a forced thread mode, else the
// process default, else the thread mode, else forever.
RpcRetryMode GetCurrentRpcRetryMode();
void SetDefaultRpcRetryMode(RpcRetryMode mode);
void SetThreadRpcRetryMode(RpcRetryMode mode);

// Option text to mode. "never" means only-redirect; unknown texts warn and give undefined.
RpcRetryMode ParseRpcRetryMode(const std::string& text);
// I/O policy value to mode. RETRY_NEVER means only-redirect; unknown values warn and give
// forever.
RpcRetryMode RpcRetryModeFromConfig(pbrpc::RpcRetryMode config_mode);
// The mode's name; "invalid" for values outside the enumeration.
std::string RpcRetryModeToString(RpcRetryMode mode);

// Saves the thread mode and force flag, sets them for the scope and restores them at its
// end. A mode of undefined changes only the force flag. Belongs to the thread that made it.
class ScopedRpcRetryMode {
 public:
  explicit ScopedRpcRetryMode(RpcRetryMode mode, bool force = false);
  ~ScopedRpcRetryMode();
  ScopedRpcRetryMode(const ScopedRpcRetryMode&) = delete;
  ScopedRpcRetryMode& operator=(const ScopedRpcRetryMode&) = delete;

 private:
  const RpcRetryMode saved_mode_;
  const bool saved_force_;
};

// The steady-clock time (Clock::SteadyNow, ns) by which every RPC that this thread starts
// and waits for ends, retries included; 0 when none applies. Calls started outside such a
// scope, and calls completed through a callback, keep their retry mode.
int64_t GetThreadRpcDeadlineNs();

// Sets the thread's RPC deadline for the scope (the earlier one when a scope is already in
// force) and restores the previous one at its end. Belongs to the thread that made it.
class ScopedRpcDeadline {
 public:
  explicit ScopedRpcDeadline(int64_t deadline_ns);
  ~ScopedRpcDeadline();
  ScopedRpcDeadline(const ScopedRpcDeadline&) = delete;
  ScopedRpcDeadline& operator=(const ScopedRpcDeadline&) = delete;

 private:
  const int64_t saved_deadline_ns_;
};

}  // namespace kelvane
