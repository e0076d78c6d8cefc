/*
 * Writes a small OpenSSL configuration file and points OPENSSL_CONF at it for the object's
 * lifetime, then puts the variable back and deletes the file.
 */
#include "testing/openssl_base_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kelvane {

namespace {
constexpr char kFilePrefix[] = "openssl_base_only.";
}  // namespace

ScopedOpenSslBaseProviderOnly::ScopedOpenSslBaseProviderOnly() {
  const char* current = std::getenv("OPENSSL_CONF");
  // A death-test child runs the test body again: it reuses its parent's file.
  if (current != nullptr && std::string(current).find(kFilePrefix) != std::string::npos) {
    return;
  }
  // An absent variable leaves previous_ without a value, which differs from one set to an empty
  // string; the destructor unsets it in the first case and restores it in the second.
  if (current != nullptr) {
    previous_ = current;
  }
  path_ = ::testing::TempDir() + kFilePrefix + std::to_string(getpid()) + ".cnf";
  std::ofstream file(path_);
  file << "openssl_conf = openssl_init\n"
          "[openssl_init]\n"
          "providers = provider_sect\n"
          "[provider_sect]\n"
          "base = base_sect\n"
          "[base_sect]\n"
          "activate = 1\n";
  // Closing flushes the text, so the file is complete before the variable names it.
  file.close();
  setenv("OPENSSL_CONF", path_.c_str(), 1);
}

ScopedOpenSslBaseProviderOnly::~ScopedOpenSslBaseProviderOnly() {
  // An object that reused its parent's file must neither change the variable nor delete the file,
  // which the parent still owns.
  if (path_.empty()) {
    return;
  }
  if (previous_) {
    setenv("OPENSSL_CONF", previous_->c_str(), 1);
  } else {
    unsetenv("OPENSSL_CONF");
  }
  std::remove(path_.c_str());
}

}  // namespace kelvane
