// The queue-pair connection messages: the schema's fields and service ids, and a serialised
// request read back by protoc.
#include <chrono>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "base/exec_and_get_output.h"
#include "pbrpc/VERBS.pb.h"
#include "testing/schema_checks.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane::testing::verbs_schema_test {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Checks the queue-pair messages in three independent ways. The descriptors compiled into the
// binary are compared with a hand-written table, the service and method ids go through a helper
// that reports differences, and a filled-in request is piped into an external protoc that parses
// the .proto source itself. The tests share no state and can run in any order. A deliberate schema
// change has to be made in the table here too, and in the expected text if it touches the request.
TEST(VerbsSchemaTest, FileMessagesAndFields) {
  const auto* file = FindSchemaFile("pbrpc/VERBS.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "kelvane.pbrpc");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().java_package(), "com.kelvane.proto");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "pbrpc/PBRPC.proto");

  // type_name is "" for scalar fields, because the loop below substitutes "" when a field has no
  // message type.
  struct Field {
    const char* name;
    int number;
    FieldDescriptor::Type type;
    const char* type_name;
  };
  // The order of the cases matters: entry i is compared with the i-th message declared in the
  // .proto file, and the fields of each message are matched by position too.
  const struct {
    const char* message;
    std::vector<Field> fields;
  } kCases[] = {
      {"kelvane.pbrpc.QueuePairAddress",
       {{"gid", 1, FieldDescriptor::TYPE_BYTES, ""},
        {"lid", 2, FieldDescriptor::TYPE_UINT32, ""},
        {"qpn", 3, FieldDescriptor::TYPE_UINT32, ""},
        {"psn", 4, FieldDescriptor::TYPE_UINT32, ""}}},
      {"kelvane.pbrpc.QosSettings",
       {{"ib_traffic_class", 1, FieldDescriptor::TYPE_INT32, ""},
        {"ib_service_level", 2, FieldDescriptor::TYPE_INT32, ""},
        {"roce_dscp", 3, FieldDescriptor::TYPE_INT32, ""}}},
      {"kelvane.pbrpc.ConnectQueuePairRequest",
       {{"address", 1, FieldDescriptor::TYPE_MESSAGE, "kelvane.pbrpc.QueuePairAddress"},
        {"rpc_target", 2, FieldDescriptor::TYPE_STRING, ""},
        {"priority", 3, FieldDescriptor::TYPE_INT32, ""},
        {"is_fifo", 4, FieldDescriptor::TYPE_BOOL, ""},
        {"qos_settings", 7, FieldDescriptor::TYPE_MESSAGE, "kelvane.pbrpc.QosSettings"}}},
      {"kelvane.pbrpc.ConnectQueuePairResponse",
       {{"address", 1, FieldDescriptor::TYPE_MESSAGE, "kelvane.pbrpc.QueuePairAddress"}}},
  };
  // Fatal on purpose: with fewer than four messages the index loop below would run past the end,
  // and a fifth one would otherwise go unnoticed.
  ASSERT_EQ(file->message_type_count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(file->message_type(i)->full_name(), kCases[i].message);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // Equal counts make it valid to index c.fields with the descriptor's position, and they catch
    // a field added without an entry in the table.
    ASSERT_EQ(message->field_count(), static_cast<int>(c.fields.size()));
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      const Field& expected = c.fields[static_cast<size_t>(i)];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(field->name(), expected.name);
      EXPECT_EQ(field->number(), expected.number);
      EXPECT_EQ(field->type(), expected.type);
      EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
      EXPECT_FALSE(field->has_default_value());
      // message_type() is null for scalars, so it has to be tested before the name is read.
      EXPECT_EQ(field->message_type() ? field->message_type()->full_name() : "",
                expected.type_name);
    }
  }
}

TEST(VerbsSchemaTest, ServiceIds) {
  // Comparing with an empty vector, rather than testing for emptiness, makes gtest print the
  // reported differences on failure.
  EXPECT_EQ(CompareMethodIds({{"kelvane.pbrpc.VerbsService", 2, "connectQueuePair", 1}}),
            std::vector<std::string>{});
}

TEST(VerbsSchemaTest, ProtocDecodesASerialisedRequest) {
  pbrpc::ConnectQueuePairRequest request;
  // The explicit length is needed: without it the string would end at the first NUL, after two of
  // its 16 bytes.
  request.mutable_address()->set_gid(std::string("\xfe\x80\0\0\0\0\0\0\x02\x02\xc9\xff\xfe\0\0\x01", 16));
  request.mutable_address()->set_lid(7);
  // The numbers set here in hex come back in decimal: 0x1234 as 4660, and 0xabcdef below as
  // 11259375.
  request.mutable_address()->set_qpn(0x1234);
  request.mutable_address()->set_psn(0xabcdef);
  request.set_rpc_target("osd-1");
  request.set_priority(-2);
  request.set_is_fifo(true);
  request.mutable_qos_settings()->set_ib_traffic_class(96);
  request.mutable_qos_settings()->set_ib_service_level(3);
  request.mutable_qos_settings()->set_roce_dscp(26);
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("request.bin", request.SerializeAsString());
  // The shell is there for the input redirection, since protoc --decode reads the message from
  // stdin. The -I directory is the root against which both VERBS.proto and its import are found.
  const ExecOutput decoded = ExecAndGetOutput(
      {"sh", "-c",
       std::string(KELVANE_PROTOC) + " --decode=kelvane.pbrpc.ConnectQueuePairRequest -I " +
           KELVANE_SOURCE_DIR + "/interface pbrpc/VERBS.proto < " + path},
      std::chrono::seconds(60));
  ASSERT_EQ(decoded.status, 0) << decoded.stderr_text;
  // Text format escapes unprintable bytes in octal, so 0xfe appears as \376 and 0xc9 as \311.
  EXPECT_EQ(decoded.stdout_text,
            "address {\n"
            "  gid: \"\\376\\200\\000\\000\\000\\000\\000\\000\\002\\002\\311\\377\\376\\000\\000\\001\"\n"
            "  lid: 7\n"
            "  qpn: 4660\n"
            "  psn: 11259375\n"
            "}\n"
            "rpc_target: \"osd-1\"\n"
            "priority: -2\n"
            "is_fifo: true\n"
            "qos_settings {\n"
            "  ib_traffic_class: 96\n"
            "  ib_service_level: 3\n"
            "  roce_dscp: 26\n"
            "}\n");
}

}  // namespace
}  // namespace kelvane::testing::verbs_schema_test
