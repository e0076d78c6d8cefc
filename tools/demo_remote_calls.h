// The example program's remote calls: a stand-in time source on loopback and three calls of
// the generated TimeSource client through an RPC channel, one answered, one failing with a
// service error and one timing out. Each outcome is logged.
#pragma once

namespace kelvane::demo {

// Returns once the three calls have completed; false when one ended otherwise than shown.
// Needs the process's buffer pool (ScopedGlobalBufferPool).
bool MakeRemoteCalls();

}  // namespace kelvane::demo
