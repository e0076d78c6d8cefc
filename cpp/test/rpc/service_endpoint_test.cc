// Service endpoints: conversion of resolver answers (ports outside the 16-bit range and
// incomplete QoS blocks give invalid endpoints), of connection keys, parsing of "host:port",
// equality, the text forms and the encryption tri-state.
#include "rpc/service_endpoint.h"

#include <optional>
#include <sstream>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "foundation/RESOLVER.pb.h"
#include "base/network_address.h"
#include "testing/log_capture.h"

namespace kelvane::rpc {
namespace service_endpoint_test {

// Validity depends on address and port together. The two-argument constructor gives a valid
// endpoint although its encryption is still '?', so '?' stands for "not stated" and does not count
// against IsValid.
TEST(ServiceEndpointTest, ConstructorsDefaultTheFieldsTheyDoNotTake) {
  const ServiceEndpoint empty;
  EXPECT_EQ(empty.address(), "");
  EXPECT_EQ(empty.port(), 0);
  EXPECT_EQ(empty.traffic_encryption(), '?');
  EXPECT_FALSE(empty.use_rdma());
  EXPECT_EQ(empty.qos_settings(), QosSettings());
  EXPECT_FALSE(empty.IsValid());

  const ServiceEndpoint plain("h", 7);
  EXPECT_EQ(plain.traffic_encryption(), '?');
  EXPECT_FALSE(plain.use_rdma());
  EXPECT_TRUE(plain.IsValid());

  const ServiceEndpoint rdma("h", 7, 'E', true);
  EXPECT_EQ(rdma.traffic_encryption(), 'E');
  EXPECT_TRUE(rdma.use_rdma());
  EXPECT_EQ(rdma.qos_settings(), QosSettings());

  // Either half alone is not enough: an empty address with port 7 and address "h" with port 0 are
  // both invalid.
  EXPECT_FALSE(ServiceEndpoint("", 7).IsValid());
  EXPECT_FALSE(ServiceEndpoint("h", 0).IsValid());
}

TEST(ServiceEndpointTest, FromNetworkEndpoint) {
  const QosSettings qos(1, 2, 3);
  const struct {
    const char* name;
    // Fields left out of the text stay unset in the message, which is how the rows for a missing
    // port, address or QoS value come about.
    const char* text;  // a resolver.NetworkEndpoint in text form
    bool valid;
    // Port expected after conversion. A rejected port or QoS block leaves 0, even where the
    // message carried 7861. The "no ip" row keeps 7861, since there the endpoint is invalid merely
    // through its empty address.
    uint16_t port;
    // An absent encrypt_traffic gives 'P', the same as an explicit false, so '?' is not expected
    // for a resolver answer. The flag is converted even for a rejected endpoint: the "qos lacks a
    // value" row expects 'E'.
    char encryption;
    bool rdma;
    QosSettings qos;
  } kCases[] = {
      {"bare", R"(ip: "10.0.0.1" port: 7861)", true, 7861, 'P', false, {}},
      {"encrypted", R"(ip: "10.0.0.1" port: 7861 encrypt_traffic: true)", true, 7861, 'E', false,
       {}},
      {"explicitly plain", R"(ip: "10.0.0.1" port: 7861 encrypt_traffic: false)", true, 7861, 'P',
       false, {}},
      {"tcp", R"(ip: "10.0.0.1" port: 7861 connection_type: TCP)", true, 7861, 'P', false, {}},
      {"rdma", R"(ip: "10.0.0.1" port: 7861 connection_type: RDMA)", true, 7861, 'P', true, {}},
      {"qos", R"(ip: "10.0.0.1" port: 7861
                 qos_settings { ib_traffic_class: 1 ib_service_level: 2 roce_dscp: 3 })",
       true, 7861, 'P', false, qos},
      {"ignored fields", R"(ip: "10.0.0.1" port: 1 service_uuid: "u" failure_domain_path: "/r")",
       true, 1, 'P', false, {}},
      {"highest port", R"(ip: "10.0.0.1" port: 65535)", true, 65535, 'P', false, {}},
      // The wire port is an int32: these would wrap into another 16-bit port or into 0.
      {"port 65536", R"(ip: "10.0.0.1" port: 65536)", false, 0, 'P', false, {}},
      {"port 70000", R"(ip: "10.0.0.1" port: 70000)", false, 0, 'P', false, {}},
      {"negative port", R"(ip: "10.0.0.1" port: -1)", false, 0, 'P', false, {}},
      {"port 0", R"(ip: "10.0.0.1" port: 0)", false, 0, 'P', false, {}},
      {"no port", R"(ip: "10.0.0.1")", false, 0, 'P', false, {}},
      {"no ip", R"(port: 7861)", false, 7861, 'P', false, {}},
      {"qos lacks a value", R"(ip: "10.0.0.1" port: 7861 encrypt_traffic: true
                               qos_settings { ib_traffic_class: 1 roce_dscp: 3 })",
       false, 0, 'E', false, {}},
      {"empty qos", R"(ip: "10.0.0.1" port: 7861 qos_settings {})", false, 0, 'P', false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    resolver::NetworkEndpoint message;
    // A row whose text does not parse ends the whole test here, since comparing a half-filled
    // message would say nothing about the conversion.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &message));
    const ServiceEndpoint endpoint = ServiceEndpoint::FromNetworkEndpoint(message);
    EXPECT_EQ(endpoint.IsValid(), c.valid);
    EXPECT_EQ(endpoint.port(), c.port);
    // An invalid row expects an empty address even if the message had one, so a caller that skips
    // IsValid cannot pick up the address of a rejected answer.
    EXPECT_EQ(endpoint.address(), c.valid ? message.ip() : "");
    EXPECT_EQ(endpoint.traffic_encryption(), c.encryption);
    EXPECT_EQ(endpoint.use_rdma(), c.rdma);
    EXPECT_EQ(endpoint.qos_settings(), c.qos);
  }
}

TEST(ServiceEndpointTest, RejectedResolverEndpointsAreLoggedWithTheReason) {
  testing::LogCapture log;
  resolver::NetworkEndpoint message;
  message.set_ip("10.0.0.9");
  // 65536 is 2^16, so cutting it to 16 bits would give 0. The expected log line shows 65536, which
  // means the text is built from the wire value and not from the converted port.
  message.set_port(65536);
  EXPECT_FALSE(ServiceEndpoint::FromNetworkEndpoint(message).IsValid());
  EXPECT_EQ(log.Count("Ignoring endpoint 10.0.0.9:65536 of a resolver answer: the port is "
                      "outside 1..65535"),
            1);
  // The port is made acceptable first, so that the incomplete QoS block is the one reason left for
  // rejection.
  message.set_port(7861);
  // The mutable accessor creates the block on first use. With two of its three values set it is
  // present but incomplete, which rejects the endpoint, whereas a message without any block
  // converts normally.
  message.mutable_qos_settings()->set_ib_traffic_class(1);
  message.mutable_qos_settings()->set_ib_service_level(2);
  EXPECT_FALSE(ServiceEndpoint::FromNetworkEndpoint(message).IsValid());
  EXPECT_EQ(log.Count("Ignoring endpoint 10.0.0.9:7861 of a resolver answer: the QoS settings "
                      "lack roce_dscp"),
            1);
}

// Conversion goes by whether a field is set, not by its value: three explicit zeros succeed and
// equal a default QosSettings. Each failing row lacks exactly one value, so nothing here fixes
// which name is reported when several are missing.
TEST(ServiceEndpointTest, FromRpcNamesTheMissingValue) {
  const struct {
    const char* text;
    std::optional<QosSettings> qos;
    const char* error;
  } kCases[] = {
      {"ib_traffic_class: 4 ib_service_level: 5 roce_dscp: 6", QosSettings(4, 5, 6), ""},
      {"ib_traffic_class: 0 ib_service_level: 0 roce_dscp: 0", QosSettings(), ""},
      {"ib_service_level: 5 roce_dscp: 6", std::nullopt, "the QoS settings lack ib_traffic_class"},
      {"ib_traffic_class: 4 roce_dscp: 6", std::nullopt, "the QoS settings lack ib_service_level"},
      {"ib_traffic_class: 4 ib_service_level: 5", std::nullopt, "the QoS settings lack roce_dscp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    resolver::QosSettings message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &message));
    const auto converted = FromRpc(message);
    // This tests whether the row expects a result at all. The all-zero row holds a QosSettings and
    // therefore takes the success branch.
    if (c.qos) {
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(*converted, *c.qos);
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error(), c.error);
    }
  }
}

TEST(ServiceEndpointTest, FromConnectionKey) {
  // A connection key states encryption as a bool, so both values are tried and the endpoint gets
  // 'E' or 'P', not '?'.
  for (const bool encrypted : {false, true}) {
    ConnectionKey key;
    key.target_descriptor_ = TargetDescriptor("fe80::1", 7861, "mrc", encrypted, true,
                                              QosSettings(7, 8, 9));
    // The priority is set to a value that no expectation below mentions; the endpoint is checked
    // against the parts of the target descriptor alone.
    key.priority_ = 3;
    const ServiceEndpoint endpoint(key);
    EXPECT_EQ(endpoint.address(), "fe80::1");
    EXPECT_EQ(endpoint.port(), 7861);
    EXPECT_EQ(endpoint.traffic_encryption(), encrypted ? 'E' : 'P');
    EXPECT_TRUE(endpoint.use_rdma());
    EXPECT_EQ(endpoint.qos_settings(), QosSettings(7, 8, 9));
  }
}

// Brackets around an IPv6 address are needed in the input and removed from the stored address:
// "[fe80::1]:7861" gives "fe80::1". A missing, empty, too large or partly numeric port is an
// error.
TEST(ServiceEndpointTest, ParseServiceEndpoint) {
  const struct {
    const char* text;
    const char* address;  // null: an error
    uint16_t port;
  } kCases[] = {
      {"10.1.2.3:7861", "10.1.2.3", 7861},
      {"[fe80::1]:7861", "fe80::1", 7861},
      {"storage1:1", "storage1", 1},
      {"10.1.2.3", nullptr, 0},
      {"10.1.2.3:", nullptr, 0},
      {"10.1.2.3:65536", nullptr, 0},
      {"10.1.2.3:78x", nullptr, 0},
      {"[fe80::1:7861", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseServiceEndpoint(c.text);
    if (c.address == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      // The parser's text, unchanged.
      EXPECT_EQ(parsed.error(), ParseHostAndPort(c.text).error());
      continue;
    }
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->address(), c.address);
    EXPECT_EQ(parsed->port(), c.port);
    // "host:port" says nothing about encryption, so the result is '?' and UseEncryption falls back
    // to the caller's default. A resolver answer without the flag gives 'P' instead.
    EXPECT_EQ(parsed->traffic_encryption(), '?');
    EXPECT_FALSE(parsed->use_rdma());
    EXPECT_EQ(parsed->qos_settings(), QosSettings());
  }
}

// The equal pair differs in encryption, RDMA and QoS at once, while each unequal pair differs in
// just the port or the address. TargetCache::Update shows the same rule: a change in the other
// fields is not reported as a change.
TEST(ServiceEndpointTest, EqualityComparesAddressAndPortOnly) {
  const ServiceEndpoint a("h", 1, 'E', true, QosSettings(1, 2, 3));
  EXPECT_EQ(a, ServiceEndpoint("h", 1, 'P', false));
  EXPECT_NE(a, ServiceEndpoint("h", 2, 'E', true, QosSettings(1, 2, 3)));
  EXPECT_NE(a, ServiceEndpoint("g", 1, 'E', true, QosSettings(1, 2, 3)));
}

// After Clear the object is not the same as a default-constructed one: encryption, RDMA and QoS
// survive. Code that reuses an endpoint has to set those itself if the old values must not carry
// over.
TEST(ServiceEndpointTest, ClearEmptiesAddressAndPortOnly) {
  ServiceEndpoint endpoint("h", 1, 'E', true, QosSettings(1, 2, 3));
  endpoint.Clear();
  EXPECT_FALSE(endpoint.IsValid());
  EXPECT_EQ(endpoint.ToString(), ":0");
  EXPECT_EQ(endpoint.traffic_encryption(), 'E');
  EXPECT_TRUE(endpoint.use_rdma());
  EXPECT_EQ(endpoint.qos_settings(), QosSettings(1, 2, 3));

  endpoint.set_address("x");
  endpoint.set_port(9);
  endpoint.set_traffic_encryption('P');
  EXPECT_EQ(endpoint.ToString(), "x:9");
  EXPECT_EQ(endpoint.traffic_encryption(), 'P');
}

TEST(ServiceEndpointTest, TextForms) {
  EXPECT_EQ(ServiceEndpoint().ToString(), ":0");
  // ToString puts no brackets around an IPv6 address, so its text is not the form that
  // ParseServiceEndpoint accepts for one.
  EXPECT_EQ(ServiceEndpoint("fe80::1", 7861).ToString(), "fe80::1:7861");
  EXPECT_EQ(ServiceEndpoint("h", 80).ToString(), "h:80");

  std::ostringstream out;
  out << ServiceEndpoint();
  EXPECT_EQ(out.str(),
            "ServiceEndpoint{ip_port=:0, traffic_encryption=?, use_rdma=0, "
            "qos_settings=QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)}");
  // Emptying the buffer keeps the first endpoint's text out of the second comparison.
  out.str("");
  out << ServiceEndpoint("10.0.0.1", 7861, 'E', true, QosSettings(1, 2, 3));
  EXPECT_EQ(out.str(),
            "ServiceEndpoint{ip_port=10.0.0.1:7861, traffic_encryption=E, use_rdma=1, "
            "qos_settings=QosSettings(ib_traffic_class: 1, ib_service_level: 2, roce_dscp: 3)}");

  // The separator goes between elements and not after the last, so one endpoint has none and an
  // empty list gives an empty string.
  EXPECT_EQ(JoinEndpoints({ServiceEndpoint("a", 1), ServiceEndpoint("b", 2)}, ", "), "a:1, b:2");
  EXPECT_EQ(JoinEndpoints({ServiceEndpoint("a", 1)}, ","), "a:1");
  EXPECT_EQ(JoinEndpoints({}, ", "), "");
}

// 'E' and 'P' override the default in both directions; '?' returns it unchanged. For example, 'P'
// with default true is false, while '?' with default true is true.
TEST(ServiceEndpointTest, TrafficEncryption) {
  const struct {
    char value;
    bool default_value;
    bool expected;
  } kCases[] = {
      {'E', false, true}, {'E', true, true},  {'P', false, false},
      {'P', true, false}, {'?', false, false}, {'?', true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(1, c.value) + (c.default_value ? " true" : " false"));
    EXPECT_EQ(traffic_encryption_to_bool(c.value, c.default_value), c.expected);
    // The member is held to the same table as the free function, so the two cannot drift apart.
    EXPECT_EQ(ServiceEndpoint("h", 1, c.value, false).UseEncryption(c.default_value), c.expected);
  }
}

TEST(ServiceEndpointDeathTest, AnEncryptionCharacterOfOurOwnMakingOtherThanTheThreeIsFatal) {
  // The call runs in a child process, which must die with this text on its error output. A default
  // of true does not rescue an unknown character.
  EXPECT_DEATH(traffic_encryption_to_bool('x', true), "Unsupported value: x");
}

}  // namespace service_endpoint_test
}  // namespace kelvane::rpc
