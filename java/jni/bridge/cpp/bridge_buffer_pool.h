// The buffer pool that the Java class Bridge sets up for the process (initializeBufferPool,
// shutdownBufferPool), as the other service-bridge exports see it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvane {

// Runs `body` while the process's buffer pool is active, holding the pool holder's lock so
// that no shutdownBufferPool frees it meanwhile; false (and `body` not run) without an active
// pool. The holder's lock comes before the client bridge's adapter lock and any lock `body`
// takes; `body` must not call Java.
bool RunWhileBufferPoolActive(const std::function<void()>& body);

// Marks one user of the active pool that must be gone before the pool may go: the RDMA
// bridge's server and client, whose queues live on the pool's device contexts. False without
// an active pool. Every true is matched by one EndBufferPoolUse of the same name; while a user
// is marked, shutdownBufferPool refuses with its name.
bool BeginBufferPoolUse(const std::string& user);
void EndBufferPoolUse(const std::string& user);

// The pool of RdmaBufferPool's initializeForTest and shutdownForTest: registered buffers over
// the in-process test verbs, held like the pool of initializeBufferPool (which also frees it).
// The refusal, if any, for an IllegalStateException: a pool that is already active; a pool
// still in use (as for shutdownBufferPool). Shutting down does nothing unless the held pool is
// such a test pool.
std::optional<std::string> InitializeTestBufferPool();
std::optional<std::string> ShutdownTestBufferPool();

}  // namespace kelvane
