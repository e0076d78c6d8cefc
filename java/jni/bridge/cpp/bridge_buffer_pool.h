// The buffer pool that the Java class Bridge sets up for the process (initializeBufferPool,
// shutdownBufferPool), as the other service-bridge exports see it.
#pragma once

#include <functional>

namespace kelvane {

// Runs `body` while the process's buffer pool is active, holding the pool holder's lock so
// that no shutdownBufferPool frees it meanwhile; false (and `body` not run) without an active
// pool. The holder's lock comes before the client bridge's adapter lock and any lock `body`
// takes; `body` must not call Java.
bool RunWhileBufferPoolActive(const std::function<void()>& body);

}  // namespace kelvane
