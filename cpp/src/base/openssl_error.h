// The text of OpenSSL's error queue for messages about a failed OpenSSL call. Reading it
// empties the calling thread's queue. Thread-safe: the queue is per thread.
#pragma once

#include <string>

namespace kelvane {

// The newest queued entry's line (each entry replaces the text collected before it), without
// the trailing line feed; empty when the queue is empty.
std::string GetOpenSslErrorText();

}  // namespace kelvane
