// The example program's client: the stand-in cluster program started as a child process (a
// registry, three storage devices and the volumes "alpha" and "beta"), and a path adapter over
// it serving every volume below its root, as the Java bridge drives one: its client created
// and registered, the root listed (one entry per volume), then in each volume files created,
// written, read back and compared, listed, renamed and removed by path, and the adapter
// stopped (which unregisters the client).
#pragma once

namespace kelvane::demo {

// True when every step went as expected. Needs the process's buffer pool
// (ScopedGlobalBufferPool).
bool UseAClientOfTheStandinCluster();

}  // namespace kelvane::demo
