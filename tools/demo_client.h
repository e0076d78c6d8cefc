// The example program's client: the stand-in cluster program started as a child process (a
// registry, three storage devices and two volumes of the tenant "demo"), and the client object
// an adapter would build over it: started, registered with the registry, the tenant's volumes
// listed, one volume opened by name, a file created, written, read back and compared, and the
// client shut down (which unregisters it).
#pragma once

namespace kelvane::demo {

// True when every step went as expected. Needs the process's buffer pool
// (ScopedGlobalBufferPool).
bool UseAClientOfTheStandinCluster();

}  // namespace kelvane::demo
