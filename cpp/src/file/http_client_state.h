// The process-wide state of the HTTP client library: its global initialisation (all
// features, once at load; the result is kept for the library's lifetime and the crash dumps'
// upload relies on it too), one share handle through which all external-location reads share
// DNS results and TLS sessions (never cookies, never connections), and one easy handle per
// thread, reused so that a thread's connections stay open between reads. Created at load,
// never destroyed (reads may still run while the process exits). Thread-safe.
#pragma once

#include <curl/curl.h>

namespace kelvane {

// The result code of curl_global_init(CURL_GLOBAL_ALL); non-zero means the library is unusable.
int CurlGlobalInitResult();
// The shared handle; null when the library is unusable. Its options are set once, at creation.
CURLSH* ExternalLocationShareHandle();
// The calling thread's easy handle, reset to the library's defaults; null when the library is
// unusable or no handle could be made. Belongs to the calling thread and lives until it ends.
CURL* ThreadEasyHandle();

}  // namespace kelvane
