/*
 * Decides how persistently an RPC made now is retried and by when it must end, from one
 * process-wide atomic and three thread-local values. Scope objects save the thread's values when
 * made and write them back when destroyed, so nested scopes must end in reverse order, on the
 * thread that made them. The parsers map option texts and I/O policy values onto the same modes.
 */
#include "threads/rpc_retry_mode.h"

#include <atomic>

#include "metadata/FILEDATAMODEL.pb.h"
#include "util/logging.h"

namespace kelvane {

namespace {

std::atomic<int32_t> default_rpc_retry_mode{kRetryUndefined};
thread_local RpcRetryMode thread_rpc_retry_mode = kRetryUndefined;
thread_local bool thread_rpc_retry_mode_forced = false;
thread_local int64_t thread_rpc_deadline_ns = 0;

}  // namespace

RpcRetryMode GetCurrentRpcRetryMode() {
  if (thread_rpc_retry_mode_forced) return thread_rpc_retry_mode;
  // Relaxed order is enough because the mode is a single value that publishes no other data. A
  // default that is set hides an unforced thread mode: with default 1 and thread mode 5, the
  // result is 1.
  const int32_t process_default = default_rpc_retry_mode.load(std::memory_order_relaxed);
  if (process_default != kRetryUndefined) return static_cast<RpcRetryMode>(process_default);
  if (thread_rpc_retry_mode != kRetryUndefined) return thread_rpc_retry_mode;
  return kRetryForever;
}

void SetDefaultRpcRetryMode(RpcRetryMode mode) {
  default_rpc_retry_mode.store(mode, std::memory_order_relaxed);
}

void SetThreadRpcRetryMode(RpcRetryMode mode) { thread_rpc_retry_mode = mode; }

RpcRetryMode ParseRpcRetryMode(const std::string& text) {
  if (text == "interactive") return kRetryInteractive;
  if (text == "forever-unless-full") return kRetryForeverUnlessFull;
  if (text == "forever") return kRetryForever;
  // A configured "never" still follows redirects; only code asks for no retry at all.
  if (text == "never") return kRetryOnlyRedirect;
  if (text == "undefined") return kRetryUndefined;
  if (text == "maintenance") return kRetryMaintenance;
  KLOG_WARNING << "Unknown RPC retry mode " << text << ". Fallback to undefined.";
  return kRetryUndefined;
}

RpcRetryMode RpcRetryModeFromConfig(pbrpc::RpcRetryMode config_mode) {
  switch (config_mode) {
    case pbrpc::RETRY_FOREVER:
      return kRetryForever;
    case pbrpc::RETRY_FOREVER_UNLESS_FULL:
      return kRetryForeverUnlessFull;
    case pbrpc::RETRY_INTERACTIVE:
      return kRetryInteractive;
    case pbrpc::RETRY_NEVER:
      return kRetryOnlyRedirect;
    case pbrpc::RETRY_MAINTENANCE:
      return kRetryMaintenance;
  }
  KLOG_WARNING << "Unknown RPC retry mode " << static_cast<int32_t>(config_mode)
               << ". Fallback to default 'forever'.";
  return kRetryForever;
}

// Not the inverse of ParseRpcRetryMode: kRetryNever gives "never", which parses to
// kRetryOnlyRedirect, and "only-redirect" parses to undefined with a warning.
std::string RpcRetryModeToString(RpcRetryMode mode) {
  switch (mode) {
    case kRetryUndefined:
      return "undefined";
    case kRetryForever:
      return "forever";
    case kRetryForeverUnlessFull:
      return "forever-unless-full";
    case kRetryInteractive:
      return "interactive";
    case kRetryOnlyRedirect:
      return "only-redirect";
    case kRetryNever:
      return "never";
    case kRetryMaintenance:
      return "maintenance";
  }
  return "invalid";
}

ScopedRpcRetryMode::ScopedRpcRetryMode(RpcRetryMode mode, bool force)
    : saved_mode_(thread_rpc_retry_mode), saved_force_(thread_rpc_retry_mode_forced) {
  // Overwritten even when the mode is undefined, so an unforced scope inside a forced one suspends
  // the forcing until it ends.
  thread_rpc_retry_mode_forced = force;
  if (mode != kRetryUndefined) thread_rpc_retry_mode = mode;
}

ScopedRpcRetryMode::~ScopedRpcRetryMode() {
  thread_rpc_retry_mode = saved_mode_;
  thread_rpc_retry_mode_forced = saved_force_;
}

int64_t GetThreadRpcDeadlineNs() { return thread_rpc_deadline_ns; }

ScopedRpcDeadline::ScopedRpcDeadline(int64_t deadline_ns)
    : saved_deadline_ns_(thread_rpc_deadline_ns) {
  // Nesting can only tighten the deadline: inside 500, a scope of 800 keeps 500 and one of 300
  // sets 300. Zero or a negative value changes nothing.
  if (deadline_ns > 0 && (saved_deadline_ns_ == 0 || deadline_ns < saved_deadline_ns_)) {
    thread_rpc_deadline_ns = deadline_ns;
  }
}

ScopedRpcDeadline::~ScopedRpcDeadline() { thread_rpc_deadline_ns = saved_deadline_ns_; }

}  // namespace kelvane
