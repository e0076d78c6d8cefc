// A throw-away certificate authority made at test time with the openssl command line tool,
// and the server and client certificates it issues, for tests against real TLS peers. Files
// live in the authority's own temporary directory. Owned by one test; not thread-safe.
#pragma once

#include <string>

#include "testing/scoped_temp_dir.h"

namespace kelvane::testing {

struct IssuedCertificate {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  std::string key_pem;
};

enum class TestKeyType { kRsa, kEcdsa };

class TestCertificateAuthority {
 public:
  // `name` is the authority's common name. Throws std::runtime_error when openssl fails.
  explicit TestCertificateAuthority(const std::string& name);

  // A certificate for `common_name` with the subject alternative names `alt_names` (e.g.
  // "DNS:localhost,IP:127.0.0.1"; empty for none), valid for `days` from now: a negative
  // count gives a certificate that has already expired. `file_name` names its files.
  IssuedCertificate Issue(const std::string& file_name, const std::string& common_name,
                          const std::string& alt_names, TestKeyType key_type = TestKeyType::kRsa,
                          int days = 2) const;

  const std::string& cert_path() const { return cert_path_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const ScopedTempDir& dir() const { return dir_; }

 private:
  ScopedTempDir dir_;
  std::string cert_path_;
  std::string key_path_;
  std::string cert_pem_;
};

// Runs a shell command; throws std::runtime_error naming it when it fails.
void RunOrThrow(const std::string& command);

}  // namespace kelvane::testing
