// How a socket channel is secured: the mode (plain TCP, TLS that only authenticates, or TLS
// whose cipher decides), the negotiated cipher and peer certificate, and whether data travels
// encrypted. Reported by the socket channels and shown by the endpoint pages. Plain values.
#pragma once

#include <ostream>
#include <string>

namespace kelvane {

enum class ChannelSecurityMode : char {
  Unknown = '?',
  Authenticate = 'A',
  Negotiate = 'N',
  Plaintext = 'P',
};

struct TransportSecurity {
  std::string cipher;
  std::string peer_cert;
};

struct ChannelSecurityInformation {
  ChannelSecurityMode mode = ChannelSecurityMode::Unknown;
  TransportSecurity transport_security;
  bool data_encryption = false;
};

// "Unknown", "Authenticate", "Negotiate" or "Plaintext"; nothing for other codes.
std::ostream& operator<<(std::ostream& out, ChannelSecurityMode mode);
// "TransportSecurity{cipher=..., peer_cert=\"...\"}", or "TransportSecurity{}" when both are empty.
std::ostream& operator<<(std::ostream& out, const TransportSecurity& security);
// "ChannelSecurityInformation{mode=..., transport_security=..., data_encryption=0|1}".
std::ostream& operator<<(std::ostream& out, const ChannelSecurityInformation& information);

}  // namespace kelvane
