/*
 * Computes MD5 digests through OpenSSL's EVP interface, either piecewise over a context the object
 * owns or in one call. Both ways use the same fetched algorithm. Setup and one-shot failures throw
 * with OpenSSL's error text, whereas a failure in a running digest stops at an assertion.
 */
#include "base/md5.h"

#include <openssl/evp.h>

#include <string>

#include "base/kelvane_exception.h"
#include "base/openssl_error.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Fetched once: an implicit fetch per digest costs a method-store lookup each time.
const EVP_MD* FetchMd5() {
  // A failed fetch is kept as well: the null stays for the life of the process, and later calls
  // see it too.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

[[noreturn]] void ThrowMd5Failure(const char* what) {
  throw KelvaneException(std::string(what) + ": " + GetOpenSslErrorText());
}

}  // namespace

MD5::MD5() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) {
    ThrowMd5Failure("Could not create an MD5 context");
  }
  const EVP_MD* md5 = FetchMd5();
  if (md5 == nullptr || EVP_DigestInit_ex2(context_, md5, nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context must be
    // freed here.
    EVP_MD_CTX_free(context_);
    ThrowMd5Failure("MD5 is not available");
  }
}

MD5::~MD5() { EVP_MD_CTX_free(context_); }

void MD5::update(const void* data, uint32_t length) {
  const int result = EVP_DigestUpdate(context_, data, length);
  KCHECK(result == 1) << result;
}

void MD5::digest(unsigned char* out) {
  const int result = EVP_DigestFinal_ex(context_, out, nullptr);
  KCHECK(result == 1) << result;
}

void Md5Of(const void* data, uint64_t length, unsigned char* out) {
  const EVP_MD* md5 = FetchMd5();
  if (md5 == nullptr || EVP_Digest(data, length, out, nullptr, md5, nullptr) != 1) {
    ThrowMd5Failure("MD5 is not available");
  }
}

}  // namespace kelvane
