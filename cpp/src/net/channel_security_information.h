// How a socket channel is secured: plain TCP, TLS for authentication only, or TLS whose
// negotiated suite decides about encryption; with the cipher and peer certificate texts.
// Plain values, copied freely; not synchronised.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kelvane {

enum class ChannelSecurityMode : char {
  Unknown = '?',
  Authenticate = 'A',  // TLS to authenticate, then plain text
  Negotiate = 'N',     // the TLS cipher suite decides encryption or plain text
  Plaintext = 'P',     // plain TCP socket
};

struct TransportSecurity {
  std::string cipher;     // "<cipher> (<protocol>)"; empty for a plain channel
  std::string peer_cert;  // the peer certificate's description; empty for a plain channel
};

struct ChannelSecurityInformation {
  ChannelSecurityMode mode = ChannelSecurityMode::Unknown;
  TransportSecurity transport_security;
  bool data_encryption = false;  // the payload travels encrypted
};

// "Unknown", "Authenticate", "Negotiate", "Plaintext"; nothing for another code.
std::ostream& operator<<(std::ostream& out, ChannelSecurityMode mode);
// "TransportSecurity{cipher=..., peer_cert=\"...\"}", or "TransportSecurity{}" when both are
// empty.
std::ostream& operator<<(std::ostream& out, const TransportSecurity& security);
// "ChannelSecurityInformation{mode=..., transport_security=..., data_encryption=0|1}".
std::ostream& operator<<(std::ostream& out, const ChannelSecurityInformation& information);

}  // namespace kelvane
