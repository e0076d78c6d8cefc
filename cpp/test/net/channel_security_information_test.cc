/*
 * Pins the exact text that a channel's security settings stream out as, nested structs and mode
 * names included, so that a change of format shows up here.
 */
#include "net/channel_security_information.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvane {
namespace channel_security_information_test {

// Works for whatever type has a stream operator, so one helper serves the enum and both structs.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(ChannelSecurityInformationTest, PrintsModeSecurityAndEncryption) {
  EXPECT_EQ(Text(ChannelSecurityInformation{ChannelSecurityMode::Plaintext, {}, false}),
            "ChannelSecurityInformation{mode=Plaintext, transport_security=TransportSecurity{}, "
            "data_encryption=0}");
  // Quotes inside the certificate text are printed as they are, without escaping, hence the
  // doubled quote.
  EXPECT_EQ(Text(ChannelSecurityInformation{ChannelSecurityMode::Negotiate,
                                            {"TLS_AES_128_GCM_SHA256 (TLSv1.3)", "\"CN=x\":SHA"},
                                            true}),
            "ChannelSecurityInformation{mode=Negotiate, transport_security=TransportSecurity{"
            "cipher=TLS_AES_128_GCM_SHA256 (TLSv1.3), peer_cert=\"\"CN=x\":SHA\"}, "
            "data_encryption=1}");
  EXPECT_EQ(Text(TransportSecurity{"NULL-SHA256", ""}),
            "TransportSecurity{cipher=NULL-SHA256, peer_cert=\"\"}");
  EXPECT_EQ(Text(ChannelSecurityMode::Authenticate), "Authenticate");
  EXPECT_EQ(Text(ChannelSecurityMode::Unknown), "Unknown");
  // A value outside the enumerators prints as nothing.
  EXPECT_EQ(Text(static_cast<ChannelSecurityMode>('x')), "");
}

}  // namespace channel_security_information_test
}  // namespace kelvane
