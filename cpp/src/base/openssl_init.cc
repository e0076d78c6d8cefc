#include "base/openssl_init.h"

#include <openssl/crypto.h>

namespace kelvane {

OpenSslInit::OpenSslInit() {
  // Loads the configuration too, so provider settings apply before the first cipher is built.
  OPENSSL_init_crypto(
      OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
      nullptr);
}

std::shared_ptr<OpenSslInit> OpenSslInit::Acquire() {
  static const std::shared_ptr<OpenSslInit> instance = std::make_shared<OpenSslInit>();
  return instance;
}

}  // namespace kelvane
