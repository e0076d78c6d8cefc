// `rpc::ResolverStatuspage`: the status page "/resolver", an HTML table of the target
// resolver's cache (target, result, endpoints, used since the last refresh pass) and what is
// known of the registry's own addresses. One process-wide instance, created on first use and
// never destroyed; it shows the cache of the most recently started resolver, and nothing once
// that cache is gone. Thread-safe.
#pragma once

#include <string>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane::rpc {

class TargetCache;

class ResolverStatuspage : public StatusServerPage {
 public:
  static ResolverStatuspage* GetInstance();

  // For tests; the process uses GetInstance.
  ResolverStatuspage();

  // The cache to show (not owned; may be null). Lock order: the page's mutex before the
  // cache's, so a caller must not hold the cache's mutex.
  void SetTargetCache(TargetCache* cache);
  // Stops showing `cache` when it is the one shown; returns once no rendering uses it.
  void ForgetTargetCache(TargetCache* cache);

  // The table; empty while no cache is shown. Target names and endpoints are escaped.
  std::string GenerateStatusPage(const std::string& sub_uri) override;

 private:
  Mutex mutex_;
  TargetCache* cache_ = nullptr;  // guarded by mutex_
};

}  // namespace kelvane::rpc
