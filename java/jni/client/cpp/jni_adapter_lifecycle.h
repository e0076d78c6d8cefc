// What other bridges may ask of the client bridge's adapters (createAdapter and
// releaseAdapter, in jni_adapter_lifecycle.cc).
#pragma once

#include <functional>

namespace kelvane {

// Runs `body` under the adapter lock when no adapter made by createAdapter is alive (none is
// being created or released either) and returns true; returns false without running it
// otherwise. `body` must not call Java: no lock of ours is held across a callback.
bool RunWithoutLiveJniAdapters(const std::function<void()>& body);

}  // namespace kelvane
