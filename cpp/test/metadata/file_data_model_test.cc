/*
 * Pins down the parts of the generated protobuf code that callers and stored data rely on: schema
 * defaults, enum numbers, field numbers and the is_secret field option. The checks read
 * default-constructed messages, generated constants and descriptors, and nothing is serialized.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/PBRPC.pb.h"

namespace kelvane {
namespace file_data_model_test {

TEST(FileDataModelTest, AbsentFieldsReadAsTheirDefaults) {
  const pbrpc::OnDiskFormat format;
  EXPECT_EQ(format.persistent_format(), pbrpc::V1_METADATA_FILE);
  EXPECT_EQ(format.extensions(), pbrpc::OnDiskFormat::NONE);
  // NONE has the number 1, so the raw value of an unset field is not zero here.
  EXPECT_EQ(static_cast<int>(format.extensions()), 1);
  const pbrpc::IoPolicy policy;
  EXPECT_EQ(policy.lost_lock_behavior(), pbrpc::LOST_LOCK_IO_ERROR);
}

TEST(FileDataModelTest, NestedEnumsShareValueNamesWithoutClashing) {
  // Protobuf scopes enum values to the enclosing message, which is why two enums can both have a
  // NONE.
  EXPECT_EQ(static_cast<int>(pbrpc::OnDiskFormat::NONE), 1);
  EXPECT_EQ(static_cast<int>(pbrpc::DistributionSchema::NONE), 1);
  EXPECT_EQ(pbrpc::OnDiskFormat::EC_COMMIT_IDS, 2);
  EXPECT_EQ(pbrpc::DistributionSchema::REED_SOLOMON, 2);
}

TEST(FileDataModelTest, KeysAndSignaturesAreMarkedSecret) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    bool secret;
  };
  const Case cases[] = {
      {pbrpc::FileAccessCapability::descriptor(), "signature", true},
      {pbrpc::SegmentEncryptionKey::descriptor(), "segment_key", true},
      {pbrpc::SegmentEncryptionKey::descriptor(), "key_derivation_salt", false},
      {pbrpc::FileAccessCapability::descriptor(), "global_file_id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const google::protobuf::FieldDescriptor* field = c.message->FindFieldByName(c.field);
    // FindFieldByName returns null for a renamed or removed field, so stop before the dereference
    // below.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->options().GetExtension(pbrpc::is_secret), c.secret);
  }
}

TEST(FileDataModelTest, WireNumbersOfSharedEnumsAndFields) {
  EXPECT_EQ(pbrpc::AES_XTS_128, 0);
  EXPECT_EQ(pbrpc::AES_XTS_256, 1);
  EXPECT_EQ(pbrpc::RETRY_FOREVER, 1);
  EXPECT_EQ(pbrpc::RETRY_MAINTENANCE, 5);
  EXPECT_EQ(pbrpc::IoPolicy::kRpcRetryModeFieldNumber, 21);
  EXPECT_EQ(pbrpc::IoPolicy::kFsyncBehaviorFieldNumber, 28);
  EXPECT_EQ(pbrpc::IoPolicy::kEnablePrefetchingFieldNumber, 30);
  EXPECT_EQ(pbrpc::DistributionSchema::kStripingMethodFieldNumber, 5);
  // A reserved number cannot be given to a new field, so old data carrying it is not misread.
  EXPECT_TRUE(pbrpc::ReplicaSet::descriptor()->IsReservedNumber(3));
}

}  // namespace file_data_model_test
}  // namespace kelvane
