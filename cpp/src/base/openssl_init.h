// Keeps OpenSSL initialised while objects that use it exist. The process-wide instance is
// created on first `Acquire` and released at process exit once its last holder is gone.
// Thread-safe: the instance is a function-local static behind a shared pointer.
#pragma once

#include <memory>

namespace kelvane {

class OpenSslInit {
 public:
  // The shared instance; every holder keeps OpenSSL usable until it lets go.
  static std::shared_ptr<OpenSslInit> Acquire();

  OpenSslInit();
  OpenSslInit(const OpenSslInit&) = delete;
  OpenSslInit& operator=(const OpenSslInit&) = delete;
};

}  // namespace kelvane
