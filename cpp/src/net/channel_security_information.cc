/*
 * Writes the channel security values as single-line text for streams. The printer of the whole
 * information calls the other two for its nested fields.
 */
#include "net/channel_security_information.h"

namespace kelvane {

std::ostream& operator<<(std::ostream& out, ChannelSecurityMode mode) {
  switch (mode) {
    case ChannelSecurityMode::Unknown:
      return out << "Unknown";
    case ChannelSecurityMode::Authenticate:
      return out << "Authenticate";
    case ChannelSecurityMode::Negotiate:
      return out << "Negotiate";
    case ChannelSecurityMode::Plaintext:
      return out << "Plaintext";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return out;
}

std::ostream& operator<<(std::ostream& out, const TransportSecurity& security) {
  out << "TransportSecurity{";
  // One non-empty text is enough to print both, so a missing certificate shows as peer_cert="".
  if (!security.cipher.empty() || !security.peer_cert.empty()) {
    out << "cipher=" << security.cipher << ", " << "peer_cert=\"" << security.peer_cert << "\"";
  }
  return out << "}";
}

std::ostream& operator<<(std::ostream& out, const ChannelSecurityInformation& information) {
  // The flag is printed as an integer, so std::boolalpha on the stream does not alter it.
  return out << "ChannelSecurityInformation{" << "mode=" << information.mode << ", "
             << "transport_security=" << information.transport_security << ", "
             << "data_encryption=" << (information.data_encryption ? 1 : 0) << "}";
}

}  // namespace kelvane
