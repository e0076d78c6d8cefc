// `standin::ServerTlsContext`: the OpenSSL server context of a stand-in service, made from a
// certificate chain and private key given as files or PEM text (for instance those of the
// tests' throw-away certificate authority). TLS 1.2 and 1.3; client certificates are not
// asked for. Owned by its server; immutable once made, so connections may share it.
#pragma once

#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace kelvane::standin {

// Either the paths or the PEM texts; a non-empty path wins over the text.
struct TlsServerSettings {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  std::string key_pem;
};

class ServerTlsContext {
 public:
  // Throws std::runtime_error naming OpenSSL's reason when the material does not load or
  // the key does not match the certificate.
  explicit ServerTlsContext(const TlsServerSettings& settings);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_ = nullptr;
};

}  // namespace kelvane::standin
