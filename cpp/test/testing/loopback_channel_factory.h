// A started standalone channel factory for tests that talk to stand-in services on loopback:
// 5 s to connect, 30 s per request, no TLS, 1 s between retries under `retry_mode` (the
// default mode of every channel it makes). Owned by the caller.
#pragma once

#include <memory>

#include "rpc/rpc_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {

std::unique_ptr<RpcChannelFactory> StartLoopbackChannelFactory(RpcRetryMode retry_mode);

}  // namespace kelvane::testing
