/*
 * Encodes bytes by writing them through an OpenSSL base64 filter stacked on a memory BIO and
 * copying out the text collected there.
 */
#include "base/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kelvane {

std::string Base64Encode(const void* data, int32_t length) {
  // BIO_write reports nothing written for an empty input, which is no failure.
  if (length == 0) {
    return std::string();
  }
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* memory = BIO_new(BIO_s_mem());
  if (base64 == nullptr || memory == nullptr) {
    BIO_free(base64);
    BIO_free(memory);
    throw std::runtime_error("BIO_new failed, out of memory?");
  }
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(base64, memory);
  // The flush makes the filter write the last incomplete group with its padding: the single byte
  // "M" yields "TQ==" only then.
  if (BIO_write(chain, data, length) <= 0 || BIO_flush(chain) <= 0) {
    BIO_free_all(chain);
    throw std::runtime_error("BIO_write or flush failed, out of memory?");
  }
  // `contents` points into the memory BIO, so the text is copied before the chain is freed.
  char* contents = nullptr;
  const long size = BIO_get_mem_data(memory, &contents);
  std::string result(contents, static_cast<size_t>(size));
  BIO_free_all(chain);
  return result;
}

}  // namespace kelvane
