// The TLS settings of one client: whether TLS is on, where its certificate, private key and
// trusted authorities come from, and whether connections run in negotiate mode. Built once by
// the option set and shared (std::shared_ptr) by the RPC clients of that client.
// Thread-safe: every field is read and written under the object's mutex.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "threads/mutex.h"

namespace kelvane::rpc {

class SSLOptions {
 public:
  // No TLS: not enabled, not negotiating, every text empty.
  SSLOptions();
  // The CA, certificate and key PEM texts are normalised (NormalizePem), so blocks joined onto
  // one line by a configuration section become PEM again; a non-empty CA text becomes the one
  // trusted authority of `ca_pems`. The other texts are kept as given.
  SSLOptions(bool enabled, std::string ca_file, std::string cert_file, std::string key_file,
             std::string key_passphrase, std::string pkcs12_file, std::string pkcs12_passphrase,
             const std::string& ca_pem, const std::string& cert_pem, const std::string& key_pem,
             std::string pkcs12_base64, bool negotiate_mode);
  virtual ~SSLOptions();

  SSLOptions(const SSLOptions&) = delete;
  SSLOptions& operator=(const SSLOptions&) = delete;

  // Copies taken under the mutex. The two passphrases are secrets: hand them to OpenSSL only,
  // never to a log or a page.
  bool enabled() const;
  bool negotiate_mode() const;
  std::string ca_file() const;
  std::string cert_file() const;
  std::string key_file() const;
  std::string key_passphrase() const;
  std::string pkcs12_file() const;
  std::string pkcs12_passphrase() const;
  std::vector<std::string> ca_pems() const;
  std::string cert_pem() const;
  std::string key_pem() const;
  std::string pkcs12_base64() const;

 private:
  mutable Mutex mutex_;
  bool enabled_;                     // guarded by mutex_
  std::string ca_file_;              // guarded by mutex_
  std::string cert_file_;            // guarded by mutex_
  std::string key_file_;             // guarded by mutex_
  std::string key_passphrase_;       // guarded by mutex_
  std::string pkcs12_file_;          // guarded by mutex_
  std::string pkcs12_passphrase_;    // guarded by mutex_
  std::vector<std::string> ca_pems_;  // guarded by mutex_
  std::string cert_pem_;             // guarded by mutex_
  std::string key_pem_;              // guarded by mutex_
  std::string pkcs12_base64_;        // guarded by mutex_
  bool negotiate_mode_;              // guarded by mutex_
};

// "SSLOptions{enabled=1, negotiate_mode=0}": the two flags only, never a path or a secret.
std::ostream& operator<<(std::ostream& out, const SSLOptions& options);

}  // namespace kelvane::rpc
