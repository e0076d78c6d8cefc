// MD5 digests: the incremental `MD5` object (one OpenSSL digest context) and the one-shot
// `Md5Of`. An `MD5` object is used by one caller at a time and never copied; `Md5Of` is
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kelvane {

constexpr size_t kMd5DigestSize = 16;

class MD5 {
 public:
  // Throws KelvaneException when OpenSSL cannot provide MD5 (e.g. a provider configuration
  // without it), so that no caller ever receives a digest that was not computed.
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  // A failing OpenSSL update is a fatal assertion.
  void update(const void* data, uint32_t length);
  // Writes the 16 digest bytes; afterwards the object is only destroyed. A failing OpenSSL
  // finish is a fatal assertion.
  void digest(unsigned char* out);

 private:
  EVP_MD_CTX* context_;
};

// The MD5 of `length` bytes into the 16 bytes at `out`. Throws KelvaneException when OpenSSL
// fails to compute it.
void Md5Of(const void* data, uint64_t length, unsigned char* out);

}  // namespace kelvane
