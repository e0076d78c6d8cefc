// Makes OpenSSL in child processes start with only its "base" provider, which offers no
// digest or cipher: for death tests that show how crypto code reports an unusable OpenSSL.
// Owned by one test; sets and restores OPENSSL_CONF, so not for concurrent use.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

// While alive, processes started from this one (death-test children) load a configuration
// that activates the base provider alone. The current process keeps its providers.
class ScopedOpenSslBaseProviderOnly {
 public:
  ScopedOpenSslBaseProviderOnly();
  ~ScopedOpenSslBaseProviderOnly();
  ScopedOpenSslBaseProviderOnly(const ScopedOpenSslBaseProviderOnly&) = delete;
  ScopedOpenSslBaseProviderOnly& operator=(const ScopedOpenSslBaseProviderOnly&) = delete;

 private:
  std::string path_;  // empty when the parent process made the file
  std::optional<std::string> previous_;
};

}  // namespace kelvane
