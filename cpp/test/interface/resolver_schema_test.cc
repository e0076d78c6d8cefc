// The resolver's messages: field numbers and types of every message, the declared defaults
// and the bytes on the wire compared with protoc's encoding.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "foundation/RESOLVER.pb.h"
#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace resolver_schema_test {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// The path goes to FindSchemaFile for the descriptor checks and to ProtocEncode for the byte
// comparison, so both look at the same schema.
constexpr char kFile[] = "foundation/RESOLVER.proto";

TEST(ResolverSchemaTest, FileIsAStandaloneProto2FileWithoutService) {
  const auto* file = FindSchemaFile(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "kelvane.resolver");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().java_package(), "com.kelvane.proto");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // message_type() covers the top-level messages in declaration order. The nested
  // ResolveTargetBatchResponse.ResolvedTarget is therefore absent here and gets its own row in the
  // field table of the next test.
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "QosSettings", "NetworkEndpoint", "ResolveTargetRequest",
                          "ResolveTargetResponse", "ResolveTargetBatchRequest",
                          "ResolveTargetBatchResponse"}));
}

TEST(ResolverSchemaTest, EveryMessageHasExactlyItsFieldsInDeclarationOrder) {
  constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
  constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
  struct Field {
    const char* name;
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    const char* type_name;  // message or enum type, "" for scalars
  };
  const struct {
    const char* message;
    std::vector<Field> fields;
  } kCases[] = {
      {"kelvane.resolver.QosSettings",
       {{"ib_traffic_class", 1, FieldDescriptor::TYPE_INT32, kOptional, ""},
        {"ib_service_level", 2, FieldDescriptor::TYPE_INT32, kOptional, ""},
        {"roce_dscp", 3, FieldDescriptor::TYPE_INT32, kOptional, ""}}},
      {"kelvane.resolver.NetworkEndpoint",
       {{"ip", 2, FieldDescriptor::TYPE_STRING, kOptional, ""},
        {"port", 3, FieldDescriptor::TYPE_INT32, kOptional, ""},
        {"service_uuid", 4, FieldDescriptor::TYPE_STRING, kOptional, ""},
        {"failure_domain_path", 5, FieldDescriptor::TYPE_STRING, kOptional, ""},
        {"encrypt_traffic", 6, FieldDescriptor::TYPE_BOOL, kOptional, ""},
        {"connection_type", 7, FieldDescriptor::TYPE_ENUM, kOptional,
         "kelvane.resolver.ConnectionType"},
        {"qos_settings", 10, FieldDescriptor::TYPE_MESSAGE, kOptional,
         "kelvane.resolver.QosSettings"}}},
      {"kelvane.resolver.ResolveTargetRequest",
       {{"target", 1, FieldDescriptor::TYPE_STRING, kOptional, ""},
        {"resolve_for_client", 2, FieldDescriptor::TYPE_BOOL, kOptional, ""},
        {"client_ip", 3, FieldDescriptor::TYPE_STRING, kOptional, ""}}},
      {"kelvane.resolver.ResolveTargetResponse",
       {{"address", 1, FieldDescriptor::TYPE_MESSAGE, kRepeated,
         "kelvane.resolver.NetworkEndpoint"},
        {"result", 2, FieldDescriptor::TYPE_ENUM, kOptional,
         "kelvane.resolver.ResolveTargetResult"}}},
      {"kelvane.resolver.ResolveTargetBatchRequest",
       {{"target", 1, FieldDescriptor::TYPE_STRING, kRepeated, ""},
        {"resolve_for_client", 2, FieldDescriptor::TYPE_BOOL, kOptional, ""},
        {"client_ip", 3, FieldDescriptor::TYPE_STRING, kOptional, ""}}},
      {"kelvane.resolver.ResolveTargetBatchResponse",
       {{"resolved_target", 1, FieldDescriptor::TYPE_MESSAGE, kRepeated,
         "kelvane.resolver.ResolveTargetBatchResponse.ResolvedTarget"}}},
      {"kelvane.resolver.ResolveTargetBatchResponse.ResolvedTarget",
       {{"target", 1, FieldDescriptor::TYPE_STRING, kOptional, ""},
        {"endpoints", 2, FieldDescriptor::TYPE_MESSAGE, kRepeated,
         "kelvane.resolver.NetworkEndpoint"},
        {"result", 3, FieldDescriptor::TYPE_ENUM, kOptional,
         "kelvane.resolver.ResolveTargetResult"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // A nested message is found under its parent's full name, as in
    // ResolveTargetBatchResponse.ResolvedTarget. Null means that the pool has no message of that
    // name.
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // The exact count makes an added field fail, and stopping here keeps the index into c.fields
    // below within its bounds.
    ASSERT_EQ(message->field_count(), static_cast<int>(c.fields.size()));
    for (int i = 0; i < message->field_count(); ++i) {
      // field(i) counts declarations, not field numbers: in NetworkEndpoint field(0) is ip with
      // number 2 and field(6) is qos_settings with number 10. A field that moves within its
      // message fails even when its number stays.
      const FieldDescriptor* field = message->field(i);
      const Field& expected = c.fields[static_cast<size_t>(i)];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(field->name(), expected.name);
      EXPECT_EQ(field->number(), expected.number);
      EXPECT_EQ(field->type(), expected.type);
      EXPECT_EQ(field->label(), expected.label);
      // Scalars have neither a message nor an enum descriptor, so type_name keeps its initial
      // empty value for them. At most one of the two assignments runs, because a field has a
      // single type.
      std::string type_name;
      if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
      if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
      EXPECT_EQ(type_name, expected.type_name);
    }
  }
}

TEST(ResolverSchemaTest, EnumsAndDefaults) {
  // Pinned as numbers because an enum travels as its number. Swapping two values would still
  // compile, but peers built before and after the change would misread each other.
  EXPECT_EQ(resolver::RESOLVED, 0);
  EXPECT_EQ(resolver::NO_ENTITY, 1);
  EXPECT_EQ(resolver::TCP, 0);
  EXPECT_EQ(resolver::RDMA, 1);
  EXPECT_EQ(resolver::ResolveTargetResult_descriptor()->value_count(), 2);
  EXPECT_EQ(resolver::ConnectionType_descriptor()->value_count(), 2);

  // An answer without a result reads as RESOLVED, also when the enum's zero moves one day.
  resolver::ResolveTargetResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  // Presence and value are separate: the getter returns the default, while has_result() still
  // tells an absent result from an explicit RESOLVED.
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.result(), resolver::RESOLVED);
  // The getter cannot show where its value comes from, since an enum field without a stated
  // default reads as the first declared value. has_default_value() is true only when the .proto
  // states one.
  EXPECT_TRUE(resolver::ResolveTargetResponse::descriptor()
                  ->FindFieldByName("result")
                  ->has_default_value());
  EXPECT_TRUE(resolver::ResolveTargetBatchResponse::ResolvedTarget::descriptor()
                  ->FindFieldByName("result")
                  ->has_default_value());
  // No other field states a default.
  EXPECT_FALSE(
      resolver::NetworkEndpoint::descriptor()->FindFieldByName("connection_type")->has_default_value());
  EXPECT_FALSE(resolver::NetworkEndpoint::descriptor()->FindFieldByName("encrypt_traffic")->has_default_value());
}

TEST(ResolverSchemaTest, SamplesEncodeAsProtocEncodesThem) {
  // A field's tag is its number times eight plus the wire type. In the first row target is field 1
  // with type 2 for length-delimited data, so 1 * 8 + 2 = 0x0a, then length 3 and the text;
  // resolve_for_client is field 2 with type 0, so 0x10, then 1. A negative int32 such as port: -1
  // is widened to 64 bits and takes ten varint bytes after its tag, which makes that row 3 + 11 +
  // 3 = 17 bytes long.
  const struct {
    const char* type;
    const char* text;
    // A hex escape takes in all hex digits that follow it, so text right after one must not start
    // with 0-9 or a-f; the letters m, h and u end the escapes here. The length argument must match
    // the number of bytes.
    std::string wire;  // assembled by hand from the field numbers, where given
  } kCases[] = {
      {"kelvane.resolver.ResolveTargetRequest", R"(target: "mrc" resolve_for_client: true)",
       std::string("\x0a\x03mrc\x10\x01", 7)},
      {"kelvane.resolver.ResolveTargetResponse",
       R"(address { ip: "10.0.0.1" port: 7861 encrypt_traffic: true connection_type: RDMA
                    qos_settings { ib_traffic_class: 1 ib_service_level: 2 roce_dscp: 3 } }
          result: NO_ENTITY)",
       ""},
      {"kelvane.resolver.NetworkEndpoint", R"(ip: "h" port: -1 service_uuid: "u")",
       std::string("\x12\x01h\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x22\x01u", 17)},
      {"kelvane.resolver.ResolveTargetBatchRequest", R"(target: "a" target: "b" client_ip: "c")",
       ""},
      {"kelvane.resolver.ResolveTargetBatchResponse",
       R"(resolved_target { target: "a" endpoints { ip: "x" port: 1 } result: RESOLVED }
          resolved_target { target: "b" result: NO_ENTITY })",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    const std::string ours = EncodeWithLibrary(c.type, c.text);
    // Two empty encodings would compare equal below, and the row would pass without testing
    // anything.
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, ProtocEncode(kFile, c.type, c.text));
    // A second reference that depends on neither encoder. Rows that leave it out are held to
    // protoc's bytes alone.
    if (!c.wire.empty()) {
      EXPECT_EQ(ours, c.wire);
    }
  }
}

TEST(ResolverSchemaTest, NoFieldLooksSecret) {
  // Comparing with an empty list, instead of testing the size, prints the offending entries on
  // failure.
  EXPECT_EQ(SecretLookingFieldsWithoutOption(FindSchemaFile(kFile), {}), std::vector<std::string>{});
  EXPECT_EQ(SecretFields(FindSchemaFile(kFile)), std::vector<std::string>{});
}

}  // namespace resolver_schema_test
}  // namespace kelvane::testing
