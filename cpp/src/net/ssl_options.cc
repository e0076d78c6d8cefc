#include "net/ssl_options.h"

#include <utility>

#include "net/pem_text.h"

namespace kelvane::rpc {

SSLOptions::SSLOptions()
    : SSLOptions(false, "", "", "", "", "", "", "", "", "", "", false) {}

SSLOptions::SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
                       std::string key_file, std::string key_passphrase,
                       std::string pkcs12_file, std::string pkcs12_passphrase,
                       const std::string& ca_pem, const std::string& cert_pem,
                       const std::string& key_pem, std::string pkcs12_base64,
                       bool negotiate_mode)
    : enabled_(enabled),
      ca_file_(std::move(ca_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      key_passphrase_(std::move(key_passphrase)),
      pkcs12_file_(std::move(pkcs12_file)),
      pkcs12_passphrase_(std::move(pkcs12_passphrase)),
      cert_pem_(NormalizePem(cert_pem)),
      key_pem_(NormalizePem(key_pem)),
      pkcs12_base64_(std::move(pkcs12_base64)),
      negotiate_mode_(negotiate_mode) {
  std::string ca = NormalizePem(ca_pem);
  if (!ca.empty()) ca_pems_.push_back(std::move(ca));
}

SSLOptions::~SSLOptions() = default;

bool SSLOptions::enabled() const {
  MutexLock lock(&mutex_);
  return enabled_;
}

bool SSLOptions::negotiate_mode() const {
  MutexLock lock(&mutex_);
  return negotiate_mode_;
}

std::string SSLOptions::ca_file() const {
  MutexLock lock(&mutex_);
  return ca_file_;
}

std::string SSLOptions::cert_file() const {
  MutexLock lock(&mutex_);
  return cert_file_;
}

std::string SSLOptions::key_file() const {
  MutexLock lock(&mutex_);
  return key_file_;
}

std::string SSLOptions::key_passphrase() const {
  MutexLock lock(&mutex_);
  return key_passphrase_;
}

std::string SSLOptions::pkcs12_file() const {
  MutexLock lock(&mutex_);
  return pkcs12_file_;
}

std::string SSLOptions::pkcs12_passphrase() const {
  MutexLock lock(&mutex_);
  return pkcs12_passphrase_;
}

std::vector<std::string> SSLOptions::ca_pems() const {
  MutexLock lock(&mutex_);
  return ca_pems_;
}

std::string SSLOptions::cert_pem() const {
  MutexLock lock(&mutex_);
  return cert_pem_;
}

std::string SSLOptions::key_pem() const {
  MutexLock lock(&mutex_);
  return key_pem_;
}

std::string SSLOptions::pkcs12_base64() const {
  MutexLock lock(&mutex_);
  return pkcs12_base64_;
}

std::ostream& operator<<(std::ostream& out, const SSLOptions& options) {
  out << "SSLOptions{" << "enabled=" << (options.enabled() ? 1 : 0) << ", "
      << "negotiate_mode=" << (options.negotiate_mode() ? 1 : 0) << "}";
  return out;
}

}  // namespace kelvane::rpc
