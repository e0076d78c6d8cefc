/*
 * Builds a TLS server context in a fixed order: protocol floor and write modes, certificate chain,
 * private key, then a check that the two match. Certificate and key each choose separately between
 * file and PEM text, so a file can go with a text. A failed load or check becomes an exception
 * carrying OpenSSL's queued reason.
 */
#include "standin/server_tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace kelvane::standin {
namespace {

[[noreturn]] void ThrowOpenSslError(const std::string& what) {
  // Takes the oldest queued error and drops the rest, so that they are not blamed on a later call
  // of this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "no OpenSSL error queued";
  if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
  throw std::runtime_error(what + ": " + reason);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the string's memory without copying it, so `text` must outlive the returned
// pointer.
BioPtr MemoryBio(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) ThrowOpenSslError("cannot read PEM text");
  return bio;
}

void UseCertificateChainPem(SSL_CTX* context, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) ThrowOpenSslError("cannot parse the server certificate");
  const int used = SSL_CTX_use_certificate(context, leaf);
  // The context holds its own reference by now; this drops only ours, whether or not the call
  // succeeded.
  X509_free(leaf);
  if (used != 1) ThrowOpenSslError("cannot use the server certificate");
  // Further certificates of the text are the chain.
  while (X509* chain = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // On success the context takes over our reference, so the certificate is freed here only on
    // failure.
    if (SSL_CTX_add0_chain_cert(context, chain) != 1) {
      X509_free(chain);
      ThrowOpenSslError("cannot add a chain certificate");
    }
  }
  // Left queued, it could make a later SSL_get_error on this thread report a failure that never
  // happened.
  ERR_clear_error();  // the end of the text reads as an error
}

void UsePrivateKeyPem(SSL_CTX* context, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) ThrowOpenSslError("cannot parse the server key");
  const int used = SSL_CTX_use_PrivateKey(context, key);
  EVP_PKEY_free(key);
  if (used != 1) ThrowOpenSslError("cannot use the server key");
}

}  // namespace

ServerTlsContext::ServerTlsContext(const TlsServerSettings& settings)
    : context_(SSL_CTX_new(TLS_server_method())) {
  if (context_ == nullptr) ThrowOpenSslError("cannot create a TLS server context");
  try {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // A write may report success after part of the data, and a retried write may pass the same
    // bytes at another address.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!settings.cert_path.empty()) {
      if (SSL_CTX_use_certificate_chain_file(context_, settings.cert_path.c_str()) != 1) {
        ThrowOpenSslError("cannot load " + settings.cert_path);
      }
    } else {
      UseCertificateChainPem(context_, settings.cert_pem);
    }
    if (!settings.key_path.empty()) {
      if (SSL_CTX_use_PrivateKey_file(context_, settings.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        ThrowOpenSslError("cannot load " + settings.key_path);
      }
    } else {
      UsePrivateKeyPem(context_, settings.key_pem);
    }
    if (SSL_CTX_check_private_key(context_) != 1) {
      ThrowOpenSslError("the server key does not match its certificate");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the context must be
    // freed here.
    SSL_CTX_free(context_);
    throw;
  }
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(context_); }

}  // namespace kelvane::standin
