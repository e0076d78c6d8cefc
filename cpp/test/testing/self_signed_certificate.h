// A throw-away RSA key and self-signed certificate made at test time by the openssl command
// line tool, for tests of certificate handling. Each object makes its own pair; not
// thread-safe.
#pragma once

#include <string>

#include "testing/scoped_temp_dir.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::testing {

class SelfSignedCertificate {
 public:
  // Runs `openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test -days 1`; throws
  // std::runtime_error (from `RunOrThrow`) when the tool fails.
  SelfSignedCertificate();

  // As written by openssl: PEM with 64-character lines and a final line break.
  const std::string& cert_pem() const { return pair_.cert_pem; }
  const std::string& key_pem() const { return pair_.key_pem; }
  const std::string& cert_path() const { return pair_.cert_path; }
  const std::string& key_path() const { return pair_.key_path; }
  const ScopedTempDir& dir() const { return dir_; }

 private:
  ScopedTempDir dir_;
  IssuedCertificate pair_;
};

// The text with every line break removed, as a configuration section joins its lines.
std::string JoinLines(const std::string& text);
// True when OpenSSL reads a certificate (or a private key) out of the PEM text.
bool OpenSslReadsCertificate(const std::string& pem);
bool OpenSslReadsPrivateKey(const std::string& pem);
// True when `/usr/bin/openssl x509` accepts the PEM text (written to a file in `dir`).
bool OpenSslToolAcceptsCertificate(const ScopedTempDir& dir, const std::string& pem);

}  // namespace kelvane::testing
