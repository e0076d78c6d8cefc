// The example program's data path: a stand-in metadata service and a stand-in storage cluster
// (4 stripes x 3 replicas), a file created through the metadata service's client, and the
// segment stack built from its open answer as the file layer will build it (credentials
// holder, storage-client factory, stripe-file factory, striped segment, file segment). A few
// MiB go through the file segment and come back; what each stripe and device received is
// logged.
#pragma once

namespace kelvane::demo {

// True when the data came back unchanged and every replica of every stripe holds its part.
// Needs the process's buffer pool (ScopedGlobalBufferPool).
bool WriteAndReadThroughAFileSegment();

}  // namespace kelvane::demo
