/*
 * Makes a key and certificate with the openssl tool and offers checks on PEM text. The constructor
 * has the tool write both files into the object's own directory, then loads them into memory. The
 * checks parse either with the linked library or with the tool, so a test can compare the two.
 */
#include "testing/self_signed_certificate.h"

#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelvane::testing {

SelfSignedCertificate::SelfSignedCertificate() {
  pair_.cert_path = dir_.path() + "/cert.pem";
  pair_.key_path = dir_.path() + "/key.pem";
  RunOrThrow("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test -days 1"
             " -keyout '" + pair_.key_path + "' -out '" + pair_.cert_path + "'");
  pair_.cert_pem = ScopedTempDir::ReadFile(pair_.cert_path);
  pair_.key_pem = ScopedTempDir::ReadFile(pair_.key_path);
}

std::string JoinLines(const std::string& text) {
  std::string joined;
  // Only '\n' goes: "ab\ncd\n" becomes "abcd", while a '\r' would stay.
  for (char c : text) {
    if (c != '\n') joined += c;
  }
  return joined;
}

bool OpenSslReadsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's error queue, where a later OpenSSL call's error
  // check could mistake them for its own.
  ERR_clear_error();
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

bool OpenSslReadsPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

bool OpenSslToolAcceptsCertificate(const ScopedTempDir& dir, const std::string& pem) {
  const std::string path = dir.WriteFile("checked.pem", pem);
  const std::string command =
      "/usr/bin/openssl x509 -noout -in '" + path + "' >/dev/null 2>&1";
  // Only exit status 0 counts, so a tool that cannot be run also gives false.
  return std::system(command.c_str()) == 0;
}

}  // namespace kelvane::testing
