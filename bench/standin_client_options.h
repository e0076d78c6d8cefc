// The client options of the adapter benchmarks over a stand-in cluster on loopback.
// Header-only; benchmarks only.
#pragma once

#include <string>

#include "options/options.h"

namespace kelvane::bench {

// Points `options` at the stand-in registry and turns off what the stand-ins do not serve
// (status page, time sync, metric pushes); calls are never retried, so a fault shows as a
// failed step instead of a slow one.
inline void UseStandinRegistry(Options* options, const std::string& registry_address) {
  options->registry_addresses_ = {registry_address};
  options->hostname_ = "localhost";
  options->no_statuspage_server_ = true;
  options->no_timesync_ = true;
  options->no_metric_pushes_ = true;
  options->rpc_retry_mode_ = "never";
  options->connect_timeout_ = 5;
}

}  // namespace kelvane::bench
