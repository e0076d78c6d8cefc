// The storage service's schema, the metadata service's management schema and the metadata
// service's data model: ids of every method, the storage envelope's sub-messages, type
// references across packages, defaults, retired numbers, secret fields and the bytes on the
// wire compared with protoc's encoding.
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace storage_schema_test {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// These must be the exact names under which the files are registered: the envelope test compares
// kStorageFile with file()->name(), and the same strings go to FindSchemaFile and ProtocEncode.
constexpr char kStorageFile[] = "data/STORAGESERVICE.proto";
constexpr char kManagementFile[] = "metadata/MRCMANAGEMENT.proto";
constexpr char kDataModelFile[] = "metadata/MRCDATAMODEL.proto";

// Takes the dotted full name, nested messages included, such as
// kelvane.mrc.VolumeUsage.EntityUsage.usage. A misspelled or renamed field gives null, so the
// result needs a check before it is read through.
const FieldDescriptor* FindField(const std::string& full_name) {
  return DescriptorPool::generated_pool()->FindFieldByName(full_name);
}

TEST(StorageSchemaTest, FilesAreInTheGeneratedPoolWithTheirPackagesImportsAndOptions) {
  const struct {
    const char* path;
    const char* package;
    bool arenas;
    std::vector<std::string> imports;
  } kCases[] = {
      {kStorageFile, "osd", true,
       {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto", "metadata/FILEDATAMODEL.proto"}},
      {kManagementFile, "kelvane.mrc", false,
       {"pbrpc/PBRPC.proto", "metadata/MRCDATAMODEL.proto", "metadata/FILEDATAMODEL.proto",
        "metadata/GlobalTypes.proto", "registry/VOLUMECONFIGURATION.proto"}},
      {kDataModelFile, "merigoldtrove.mrc.db", false,
       {"metadata/GlobalTypes.proto", "metadata/FILEDATAMODEL.proto",
        "registry/GLOBALCONFIGURATION.proto"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto* file = FindSchemaFile(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    // The three files share one Java package although their proto packages differ, so the two are
    // checked separately.
    EXPECT_EQ(file->options().java_package(), "com.kelvane.proto");
    // The option defaults to true; what matters is whether the file states it.
    EXPECT_EQ(file->options().has_cc_enable_arenas(), c.arenas);
    // dependency(i) follows the order of the import statements, so reordering the imports fails
    // here just as adding or removing one does.
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
  }
}

TEST(StorageSchemaTest, EveryServiceMethodHasItsIds) {
  constexpr char kStorage[] = "osd.StorageService";
  constexpr char kManagement[] = "kelvane.mrc.MrcManagement";
  // Rows stand in the order in which the .proto declares the methods, not by id: notifyClose with
  // 14 follows updateEcObjectCommitId with 19, and resetAccounting with 17 comes last. The order
  // comparison below depends on this, so a new method goes in at its declared position. Rows
  // without the two trailing flags take the defaults of MethodIdsRow.
  const std::vector<MethodIdsRow> table = {
      {kStorage, 30004, "read", 1, false, true},
      {kStorage, 30004, "write", 2, true, false},
      {kStorage, 30004, "truncate", 3},
      {kStorage, 30004, "deleteFile", 4},
      {kStorage, 30004, "getFileSize", 5},
      {kStorage, 30004, "setLock", 6},
      {kStorage, 30004, "checkLock", 7},
      {kStorage, 30004, "unlock", 8},
      {kStorage, 30004, "resetFile", 9},
      {kStorage, 30004, "syncFile", 10},
      {kStorage, 30004, "getEcState", 12},
      {kStorage, 30004, "commitEcState", 13},
      {kStorage, 30004, "resetFileForEcRebuild", 18},
      {kStorage, 30004, "updateEcObjectCommitId", 19},
      {kStorage, 30004, "notifyClose", 14},
      {kStorage, 30004, "inconsistentRead", 15, false, true},
      {kStorage, 30004, "getObjectVersions", 16},
      {kStorage, 30004, "freezeFile", 20},
      {kManagement, 23001, "createVolume", 1},
      {kManagement, 23001, "deleteVolume", 2},
      {kManagement, 23001, "addReplica", 5},
      {kManagement, 23001, "removeReplica", 6},
      {kManagement, 23001, "getSuitableStorageDevice", 10},
      {kManagement, 23001, "verifyPlacement", 11},
      {kManagement, 23001, "triggerVolumeCheckpoint", 16},
      {kManagement, 23001, "getAccounting", 18},
      {kManagement, 23001, "replaceStripes", 19},
      {kManagement, 23001, "createSnapshot", 20},
      {kManagement, 23001, "deleteSnapshot", 21},
      {kManagement, 23001, "listSnapshots", 23},
      {kManagement, 23001, "getEffectiveVolumeConfiguration", 24},
      {kManagement, 23001, "createMirroredVolume", 25},
      {kManagement, 23001, "disconnectMirroredVolume", 26},
      {kManagement, 23001, "unregisterVolumeMirror", 34},
      {kManagement, 23001, "updateVolumeMirrorRegistration", 35},
      {kManagement, 23001, "listVolumeMirrors", 36},
      {kManagement, 23001, "forgetOrphanedFile", 27},
      {kManagement, 23001, "setVolumeMode", 28},
      {kManagement, 23001, "getVolumeMode", 29},
      {kManagement, 23001, "streamAccounting", 30},
      {kManagement, 23001, "getFileMetadataDump", 31},
      {kManagement, 23001, "resolveFilePath", 32},
      {kManagement, 23001, "updateSnapshot", 33},
      {kManagement, 23001, "resetAccounting", 17},
  };
  EXPECT_EQ(CompareMethodIds(table), std::vector<std::string>{});

  // The generated clients' method slots follow declaration order.
  for (const char* service : {kStorage, kManagement}) {
    const auto* descriptor = DescriptorPool::generated_pool()->FindServiceByName(service);
    // A failure leaves the whole test, which lets the option loop further down read the same
    // descriptors without asking again.
    ASSERT_NE(descriptor, nullptr) << service;
    std::vector<std::string> declared;
    for (int i = 0; i < descriptor->method_count(); ++i) declared.push_back(descriptor->method(i)->name());
    // Picks the rows of one service and keeps their order. Comparing whole lists also catches a
    // method that the .proto declares and the table lacks, which walking the table alone would
    // miss.
    std::vector<std::string> listed;
    for (const MethodIdsRow& row : table) {
      if (row.service == service) listed.push_back(row.method);
    }
    EXPECT_EQ(declared, listed) << service;
  }
  // No method of either service sets the ordering or priority hints.
  for (const char* service : {kStorage, kManagement}) {
    const auto* descriptor = DescriptorPool::generated_pool()->FindServiceByName(service);
    for (int i = 0; i < descriptor->method_count(); ++i) {
      // GetExtension returns the option's default when a method does not state it. The check is
      // therefore on the value in effect, unlike the arena check above, which asks whether the
      // option is stated.
      EXPECT_FALSE(descriptor->method(i)->options().GetExtension(pbrpc::fifo));
      EXPECT_FALSE(descriptor->method(i)->options().GetExtension(pbrpc::high_priority));
    }
  }
  // The management methods take and return their own messages.
  const auto* management = DescriptorPool::generated_pool()->FindServiceByName(kManagement);
  ASSERT_NE(management, nullptr);
  for (int i = 0; i < management->method_count(); ++i) {
    const auto* method = management->method(i);
    // For example createVolume becomes CreateVolume, which gives kelvane.mrc.CreateVolumeRequest
    // and kelvane.mrc.CreateVolumeResponse. A method that borrowed another method's message would
    // fail.
    std::string stem = method->name();
    // std::toupper is undefined for negative values other than EOF, so the char goes through
    // unsigned char first. A declared method has a name of at least one character, so stem[0]
    // exists.
    stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
    EXPECT_EQ(method->input_type()->full_name(), "kelvane.mrc." + stem + "Request");
    EXPECT_EQ(method->output_type()->full_name(), "kelvane.mrc." + stem + "Response");
  }
}

// Storage methods differ in the sub-message they use, not in their input and output types. The
// table ties each method to its pair of fields, and the counts at the end show that no unlisted
// field exists.
TEST(StorageSchemaTest, EveryStorageMethodHasItsOwnSubRequestAndSubResponseInTheEnvelope) {
  const struct {
    const char* method;
    const char* request_field;
    // Method ids, request field numbers and response field numbers are independent. getEcState has
    // method id 12, request field 23 and response field 21, so none of them can be worked out from
    // another.
    int request_number;
    const char* response_field;
    int response_number;
  } kCases[] = {
      {"read", "read_request", 10, "read_response", 10},
      {"write", "write_request", 11, "write_response", 11},
      {"truncate", "truncate_request", 12, "truncate_response", 12},
      {"deleteFile", "delete_file_request", 14, "delete_file_response", 14},
      {"getFileSize", "get_file_size_request", 13, "get_file_size_response", 13},
      {"setLock", "set_lock_request", 15, "set_lock_response", 15},
      {"checkLock", "check_lock_request", 16, "check_lock_response", 16},
      {"unlock", "unlock_request", 17, "unlock_response", 17},
      {"resetFile", "reset_file_request", 18, "reset_file_response", 18},
      {"syncFile", "sync_file_request", 19, "sync_file_response", 19},
      {"getEcState", "get_ec_state_request", 23, "get_ec_state_response", 21},
      {"commitEcState", "commit_ec_state_request", 24, "commit_ec_state_response", 22},
      {"resetFileForEcRebuild", "reset_ec_file_request", 31, "reset_ec_file_response", 26},
      {"updateEcObjectCommitId", "update_ec_object_commit_id_request", 32,
       "update_ec_object_commit_id_response", 27},
      {"notifyClose", "notify_close_request", 25, "notify_close_response", 23},
      {"inconsistentRead", "inconsistent_read_request", 27, "inconsistent_read_response", 24},
      {"getObjectVersions", "get_object_versions_request", 28, "get_object_versions_response", 25},
      {"freezeFile", "freeze_file_request", 33, "freeze_file_response", 28},
  };
  const Descriptor* request = osd::StorageServiceRequest::descriptor();
  const Descriptor* response = osd::StorageServiceResponse::descriptor();
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("osd.StorageService");
  ASSERT_NE(service, nullptr);
  int sub_requests = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const auto* method = service->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    // Comparing pointers is enough: the generated pool holds a single descriptor for a message,
    // and descriptor() of the generated class returns that same object.
    EXPECT_EQ(method->input_type(), request);
    EXPECT_EQ(method->output_type(), response);
    const FieldDescriptor* in = request->FindFieldByName(c.request_field);
    const FieldDescriptor* out = response->FindFieldByName(c.response_field);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->number(), c.request_number);
    EXPECT_EQ(out->number(), c.response_number);
    // message_type() is null for a field that is not a message, so the type must be settled before
    // the next lines read through it.
    ASSERT_EQ(in->type(), FieldDescriptor::TYPE_MESSAGE);
    ASSERT_EQ(out->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(in->message_type()->file()->name(), kStorageFile);
    EXPECT_EQ(out->message_type()->file()->name(), kStorageFile);
    ++sub_requests;
  }
  // Besides the sub-requests the envelope holds only the common fields.
  const std::vector<std::pair<std::string, int>> common = {
      {"OBSOLETE_device_id", 1}, {"device_id", 26}, {"access_capability", 3},
      {"replica_set", 4}, {"on_disk_format", 5}, {"storage_file_id", 6},
      {"initial_rpc_after_creation", 21}, {"OBSOLETE_operation_class", 22},
      {"lock_owner_id", 30}};
  // The retired and the current device id are two fields, numbers 1 and 26. Both are held to their
  // numbers so that neither can take over the other's.
  for (const auto& [name, number] : common) {
    const FieldDescriptor* field = request->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(field->number(), number) << name;
  }
  // Each listed name was found above, so an equal count leaves no room for an unlisted field: 18
  // sub-requests + 9 common fields = 27. A field added to the request needs a row in one of the
  // two lists. The response follows the same reasoning with 18 + 1 = 19.
  EXPECT_EQ(request->field_count(), sub_requests + static_cast<int>(common.size()));
  // The response holds the sub-responses and the file-size report.
  EXPECT_EQ(response->field_count(), sub_requests + 1);
  EXPECT_EQ(response->FindFieldByNumber(1)->name(), "file_size_update");
}

// protoc looks up a type name that is not fully qualified from the innermost scope outwards. A
// message of the same name added in a nearer scope would change a field's type without any edit to
// the field itself. ReplicaSet, for one, exists in kelvane.pbrpc and in merigoldtrove.mrc.db, and
// LogSequenceNumber in kelvane.mrc and in merigoldtrove.mrc.db.
TEST(StorageSchemaTest, FieldsOfOtherFilesReferTheirExactTypes) {
  // Several names exist in more than one package with other fields; each field names its own.
  const struct {
    const char* field;
    const char* type;
  } kCases[] = {
      {"osd.StorageServiceRequest.access_capability", "kelvane.pbrpc.FileAccessCapability"},
      {"osd.StorageServiceRequest.replica_set", "kelvane.pbrpc.ReplicaSet"},
      {"osd.StorageServiceRequest.on_disk_format", "kelvane.pbrpc.OnDiskFormat"},
      {"osd.StorageServiceResponse.file_size_update", "kelvane.pbrpc.OSDWriteResponse"},
      {"osd.ReadRequest.expected_filesize", "kelvane.pbrpc.OSDWriteResponse"},
      {"osd.WriteRequest.piggy_backed_truncate", "osd.WriteRequest.TruncateParameter"},
      {"kelvane.mrc.Volume.root_acl", "kelvane.pbrpc.AccessControlList"},
      {"kelvane.mrc.AddReplicaResponse.OBSOLETE_upgrade_replica_set", "kelvane.pbrpc.ReplicaSet"},
      {"kelvane.mrc.FileMetadataDump.dynamic_file_metadata",
       "merigoldtrove.mrc.db.DynamicFileMetadata"},
      {"kelvane.mrc.GetEffectiveVolumeConfigurationResponse.configuration",
       "kelvane.pbrpc.VolumeConfiguration"},
      {"kelvane.mrc.VolumeSnapshot.checkpoint_lsn", "kelvane.mrc.LogSequenceNumber"},
      {"kelvane.mrc.VolumeUsage.EntityUsage.usage", "kelvane.mrc.VolumeUsage.Usage"},
      {"merigoldtrove.mrc.db.Segment.stripe", "merigoldtrove.mrc.db.ReplicaSet"},
      {"merigoldtrove.mrc.db.Segment.segment_encryption_key", "kelvane.pbrpc.SegmentEncryptionKey"},
      {"merigoldtrove.mrc.db.DynamicFileMetadata.file_layout", "merigoldtrove.mrc.db.FileLayout"},
      {"merigoldtrove.mrc.db.FileMetadata.posix_attrs", "merigoldtrove.mrc.db.PosixAttributes"},
      {"merigoldtrove.mrc.db.FileMetadata.xattrs", "kelvane.pbrpc.XAttr"},
      {"merigoldtrove.mrc.db.FileMetadata.encryption_context",
       "kelvane.pbrpc.FileEncryptionContext"},
      {"merigoldtrove.mrc.db.StorageLayout.distribution", "kelvane.pbrpc.DistributionSchema"},
      {"merigoldtrove.mrc.db.AsyncReplicationDestination.acknowledged_lsn",
       "merigoldtrove.mrc.db.LogSequenceNumber"},
  };
  for (const auto& c : kCases) {
    const FieldDescriptor* field = FindField(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    // A field changed to a scalar or an enum is still found by name but has a null message_type(),
    // so this second check is needed before full_name().
    ASSERT_NE(field->message_type(), nullptr) << c.field;
    EXPECT_EQ(field->message_type()->full_name(), c.type) << c.field;
  }
  // Enum fields need a table of their own because their type is reached through enum_type();
  // message_type() is null for them.
  const struct {
    const char* field;
    const char* type;
  } kEnumCases[] = {
      {"merigoldtrove.mrc.db.Segment.effective_failure_domain_spread",
       "kelvane.pbrpc.db.FailureDomainType"},
      {"merigoldtrove.mrc.db.SystemAttributes.AllocatedSizeRecord.device_class",
       "merigoldtrove.mrc.db.DeviceClass"},
      {"osd.StorageServiceRequest.OBSOLETE_operation_class", "osd.OperationClass"},
      {"kelvane.mrc.StorageFileCorrections.errorCode", "kelvane.mrc.CorrectionErrorCode"},
  };
  for (const auto& c : kEnumCases) {
    const FieldDescriptor* field = FindField(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    ASSERT_NE(field->enum_type(), nullptr) << c.field;
    EXPECT_EQ(field->enum_type()->full_name(), c.type) << c.field;
  }
}

TEST(StorageSchemaTest, AbsentFieldsReadAsTheirDeclaredDefaults) {
  // Each value is read from a freshly built message in which nothing was set, so the getter can
  // only return the default.
  EXPECT_EQ(osd::Lock().lock_namespace(), osd::Lock::POSIX);
  // The C++ getter is errorcode() because the generator lower-cases field names, while the
  // descriptor lookups below use the declared spelling errorCode.
  EXPECT_EQ(kelvane::mrc::StorageFileCorrections().errorcode(), kelvane::mrc::CORRECTABLE);
  EXPECT_EQ(kelvane::mrc::VerifyPlacementResponse::VerificationResult().file_condition(),
            kelvane::mrc::OK);
  EXPECT_EQ(merigoldtrove::mrc::db::FileMetadata().segment_creation_type(),
            merigoldtrove::mrc::db::FileMetadata::UNKNOWN);
  // The one default that differs from the enum's zero value.
  EXPECT_EQ(merigoldtrove::mrc::db::DynamicFileMetadata().local_file_state(),
            merigoldtrove::mrc::db::DynamicFileMetadata::ONLINE);
  // The number is pinned too. With ONLINE at 1, an absent local_file_state does not read as zero,
  // so code that takes a missing enum for 0 would see another state than this getter returns.
  EXPECT_EQ(static_cast<int>(merigoldtrove::mrc::db::DynamicFileMetadata::ONLINE), 1);

  // The declared defaults are part of the descriptor that the services share.
  for (const char* name :
       {"osd.Lock.lock_namespace", "kelvane.mrc.StorageFileCorrections.errorCode",
        "kelvane.mrc.VerifyPlacementResponse.VerificationResult.file_condition",
        "merigoldtrove.mrc.db.FileMetadata.segment_creation_type",
        "merigoldtrove.mrc.db.DynamicFileMetadata.local_file_state"}) {
    const FieldDescriptor* field = FindField(name);
    ASSERT_NE(field, nullptr) << name;
    // A getter's result does not tell a stated default from the implied one, which is the first
    // declared enum value. has_default_value() is true only for the stated one.
    EXPECT_TRUE(field->has_default_value()) << name;
  }
  // The field of the same name in StorageFileCorrections states a default, this one does not. An
  // absent errorCode still reads as some enum value here, so only has_errorcode() tells whether
  // one was reported.
  EXPECT_FALSE(FindField("kelvane.mrc.VerifyPlacementResponse.VerificationResult.errorCode")
                   ->has_default_value());
}

// protoc refuses a field that uses a reserved number. If a reservation were dropped, a new field
// could take the number, and bytes written under the old meaning would then be read as the new
// field.
TEST(StorageSchemaTest, RetiredNumbersStayReservedAndDeprecatedFieldsAreMarked) {
  const struct {
    const Descriptor* message;
    std::vector<int> reserved;
  } kReserved[] = {
      {osd::WriteRequest::descriptor(), {6}},
      {osd::WriteEcOptions::descriptor(), {3}},
      {osd::TruncateRequest::descriptor(), {4}},
      {osd::TruncateEcOptions::descriptor(), {2, 6}},
      {osd::ResetFileRequest::descriptor(), {3, 4}},
      {kelvane::mrc::Volume::descriptor(), {3}},
      {kelvane::mrc::CreateVolumeResponse::descriptor(), {1}},
      {kelvane::mrc::RemoveReplicaResponse::descriptor(), {2}},
      {kelvane::mrc::GetSuitableStorageDeviceRequest::descriptor(), {4, 5, 7}},
      {kelvane::mrc::VerifyPlacementRequest::descriptor(), {1, 3, 4, 6, 7}},
      {kelvane::mrc::VerifyPlacementResponse::descriptor(), {1, 2, 3}},
      {kelvane::mrc::VolumeUsage::Usage::descriptor(), {6, 10}},
      {kelvane::mrc::VolumeSnapshot::descriptor(), {7}},
      {kelvane::mrc::CreateSnapshotRequest::descriptor(), {5}},
      {merigoldtrove::mrc::db::ReplicaSet::descriptor(), {3}},
      {merigoldtrove::mrc::db::RemoteFileStub::OBSOLETE_KelvaneLocation::descriptor(), {1, 2}},
      {merigoldtrove::mrc::db::DynamicFileMetadata::descriptor(), {3}},
      {merigoldtrove::mrc::db::DirectoryTreeIndexEntry::descriptor(), {3}},
      {merigoldtrove::mrc::db::FileIdIndexEntry::descriptor(), {4}},
      {merigoldtrove::mrc::db::Usage::descriptor(), {5, 9}},
  };
  for (const auto& c : kReserved) {
    std::vector<int> reserved;
    for (int i = 0; i < c.message->reserved_range_count(); ++i) {
      // The end of a range is exclusive: "reserved 2, 6" is stored as [2, 3) and [6, 7) and gives
      // {2, 6}, while "3 to 4" is stored as [3, 5) and gives {3, 4}. Flattening the ranges makes
      // both ways of writing the same numbers compare equal.
      for (int n = c.message->reserved_range(i)->start; n < c.message->reserved_range(i)->end; ++n) {
        reserved.push_back(n);
      }
    }
    EXPECT_EQ(reserved, c.reserved) << c.message->full_name();
  }

  // Retired fields are deprecated, except the data model's retired file-metadata fields and
  // the EC state's creation time, which stay ordinary fields on the wire.
  const struct {
    const char* field;
    // The OBSOLETE_ prefix is only part of the name and has no effect on the option, so a row
    // states which of the two kinds its field belongs to.
    bool deprecated;
  } kDeprecated[] = {
      {"osd.StorageServiceRequest.OBSOLETE_device_id", true},
      {"osd.StorageServiceRequest.OBSOLETE_operation_class", true},
      {"osd.GetEcStateResponse.OBSOLETE_object_commit_ids", true},
      {"osd.EcState.OBSOLETE_file_create_timestamp_ms", false},
      {"kelvane.mrc.VerifyPlacementResponse.VerificationResult.OBSOLETE_path", true},
      {"kelvane.mrc.CreateMirroredVolumeRequest.OBSOLETE_remote_registry_target", true},
      {"merigoldtrove.mrc.db.RemoteFileStub.OBSOLETE_kelvane_location", true},
      {"merigoldtrove.mrc.db.DynamicFileMetadata.OBSOLETE_repaired_from_minority", true},
      {"merigoldtrove.mrc.db.FileMetadata.OBSOLETE_file_name", false},
      {"merigoldtrove.mrc.db.FileMetadata.OBSOLETE_is_head_of_version_list", false},
  };
  for (const auto& c : kDeprecated) {
    const FieldDescriptor* field = FindField(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    // deprecated() is false when unset, so a row with false passes for a field that does not
    // mention the option. The option does not change how a field is encoded.
    EXPECT_EQ(field->options().deprecated(), c.deprecated) << c.field;
  }
}

TEST(StorageSchemaTest, EnumsKeepTheirNumbersWhateverTheirOrder) {
  const auto* condition = kelvane::mrc::Condition_descriptor();
  // The pairs are kept in declaration order, so moving a value fails here just as renumbering it
  // does. FILE_LAYOUT_REQUIRES_RECODING, for example, has number 11 but stands between the values
  // 4 and 5.
  std::vector<std::pair<std::string, int>> declared;
  for (int i = 0; i < condition->value_count(); ++i) {
    declared.emplace_back(condition->value(i)->name(), condition->value(i)->number());
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"OK", 0}, {"FILE_UNKNOWN_TO_VOLUME", 1}, {"DEVICE_NOT_IN_XLOC", 2},
      {"VOLUME_UNKNOWN", 3}, {"REPLICA_SET_DOES_NOT_MATCH_POLICY", 4},
      {"FILE_LAYOUT_REQUIRES_RECODING", 11}, {"VOLUME_DELETED", 5}, {"FILE_ORPHANED", 6},
      {"SEGMENT_NOT_IN_LAYOUT", 7}, {"RETENTION_EXPIRED", 9}, {"TMP_FILE_EXPIRED", 12},
      {"OBSOLETE_LAYOUT_INVARIANT_VIOLATION", 8}, {"OBSOLETE_LOST_THROUGH_DECOMMISSIONING", 10}};
  EXPECT_EQ(declared, expected);

  // Enum values are scoped beside the enum's name, not inside it. One declared at package level is
  // reached as kelvane::mrc::OFFLINE and one within a message as osd::Lock::EC_LEASE, so two enums
  // in the same scope cannot share a value name.
  EXPECT_EQ(osd::Lock::EC_LEASE, 3);
  EXPECT_EQ(osd::MAINTENANCE, 2);
  EXPECT_EQ(kelvane::mrc::ReplicaCorrection::DELETE, 2);
  EXPECT_EQ(kelvane::mrc::MAJORITY_INACCESSIBLE, 3);
  EXPECT_EQ(kelvane::mrc::OFFLINE, 1);
  EXPECT_EQ(merigoldtrove::mrc::db::FileCopyStatus::OBSOLETE_RUNNING, 1);
  EXPECT_EQ(merigoldtrove::mrc::db::FileCopyStatus::FAILED_DO_NOT_RETRY, 4);
  EXPECT_EQ(merigoldtrove::mrc::db::RemoteFileStub::MaterializerCommand::FETCH_NOW_AND_REMOVE_STUB, 2);
  EXPECT_EQ(merigoldtrove::mrc::db::VolumeConnection::EXTERNAL_STORAGE_LOCATION, 3);
  EXPECT_EQ(merigoldtrove::mrc::db::NVME, 2);
}

TEST(StorageSchemaTest, FieldsThatLookSecretAreReviewed) {
  // The segment key's bytes are masked through their own message's option; the field that
  // holds the message has nothing to mask of its own.
  const std::vector<std::string> reviewed = {
      "merigoldtrove.mrc.db.Segment.segment_encryption_key"};
  for (const char* path : {kStorageFile, kManagementFile, kDataModelFile}) {
    const auto* file = FindSchemaFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(SecretLookingFieldsWithoutOption(file, reviewed), std::vector<std::string>{}) << path;
  }
  // Without the exemption the helper must name exactly that field. An entry that no longer exists
  // or no longer looks secret thus makes the comparison fail instead of lingering in the list.
  EXPECT_EQ(SecretLookingFieldsWithoutOption(FindSchemaFile(kDataModelFile), {}), reviewed);
  // The capability every storage request carries keeps its signature masked.
  EXPECT_TRUE(osd::StorageServiceRequest::descriptor()
                  ->FindFieldByName("access_capability")
                  ->message_type()
                  ->FindFieldByName("signature")
                  ->options()
                  .GetExtension(pbrpc::is_secret));
}

TEST(StorageSchemaTest, MessagesEncodeAsProtocEncodesThemAndDecodeBack) {
  const struct {
    const char* name;
    // ProtocEncode needs the schema path besides the type, while EncodeWithLibrary is given the
    // type's full name alone. The path must name the file that declares the type.
    const char* file;
    const char* type;
    // Raw strings hand backslashes on unchanged, so \001, \377 and \000 are resolved by the
    // text-format parser. In an ordinary literal \000 would be a real zero byte and end this const
    // char* text early.
    const char* text;
  } kCases[] = {
      {"storage read request", kStorageFile, "osd.StorageServiceRequest", R"(
          device_id: 42
          access_capability {
            global_file_id: "3f2a:1234"
            global_expiration_timestamp_ms: 1765700000000
            signature: "\001\002\377signature"
            allowed_device_id: 42
            allowed_device_id: 43
            access_mode: READ_WRITE
            file_layout_version: 3
          }
          replica_set { version: 5 device_id: 42 device_id: 43 device_id: 44 }
          on_disk_format { block_size_bytes: 4096 object_size_bytes: 8388608 crc_method: CRC_32C }
          storage_file_id: "1234:0:1"
          read_request {
            object_number: 17
            offset_in_object: 4096
            bytes_to_read: 131072
            read_ec_options { expected_object_commit_id: -1 }
            expected_filesize { size_in_bytes: 10485760 truncate_epoch: 2 }
          }
          lock_owner_id: "owner-7")"},
      {"storage write response", kStorageFile, "osd.StorageServiceResponse", R"(
          file_size_update {
            size_in_bytes: 10489856
            truncate_epoch: 2
            allocated_size_in_bytes: 12582912
            device_class: SSD
          }
          write_response {})"},
      {"storage write request", kStorageFile, "osd.StorageServiceRequest", R"(
          device_id: -3
          write_request {
            object_number: 0
            block_metadata { crc: -559038737 block_number: 0 block_length: 4096 }
            block_metadata { block_number: 1 padding_block: true deallocated: true }
            write_ec_options { object_commit_id: 9 expected_object_commit_id: 7
                               expected_object_commit_id: 8 }
            piggy_backed_truncate { new_file_size: 8192 truncate_epoch: 4 }
          }
          initial_rpc_after_creation: true)"},
      {"set lock request", kStorageFile, "osd.StorageServiceRequest", R"(
          set_lock_request {
            lock { owner_id: "o" offset: 0 length: -1 exclusive: true lock_namespace: EC_LEASE }
            wait_for_lock: true
          })"},
      {"placement check answer", kManagementFile, "kelvane.mrc.VerifyPlacementResponse", R"(
          verification_result {
            file_condition: FILE_LAYOUT_REQUIRES_RECODING
            errorCode: MAJORITY_INACCESSIBLE
            replica_corrections { action: DELETE target_device_id: 12 }
            catch_up_required: true
          })"},
      {"accounting answer", kManagementFile, "kelvane.mrc.GetAccountingResponse", R"(
          usage {
            volume_uuid: "v"
            total_usage { file_count: 3 error_count: 1 nvme_allocated_bytes: 4096 }
            user_usage { entity: "alice" usage { logical_bytes: 10 } }
            external_storage_usage { entity: "s3" }
            catch_up_required_file_count: 2
          })"},
      {"file metadata dump", kManagementFile, "kelvane.mrc.GetFileMetadataDumpResponse", R"(
          file_metadata_dump {
            file_path: "/a/b"
            file_id: 99
            dynamic_file_metadata {
              file_layout {
                segment {
                  start_offset: 0
                  length: 1048576
                  stripe { version: 1 device_id: 5 requires_catch_up: true }
                  effective_failure_domain_spread: RACK
                }
                version: 2
              }
              local_file_state: OFFLINE
              ec_version: 2
              remote_file_stub { volume_connection_id: 1 external_file_handle: "h"
                                 materializer_command { fetch_order: DONT_FETCH } }
            }
          })"},
      {"effective volume configuration", kManagementFile,
       "kelvane.mrc.GetEffectiveVolumeConfigurationResponse", R"(
          configuration { metadata_cache_configuration { cache_ttl_ms: 5000 } })"},
      {"directory tree entry", kDataModelFile, "merigoldtrove.mrc.db.DirectoryTreeIndexEntry", R"(
          metadata {
            posix_attrs { id: 7 owner: "root" mode: 16877 nlinks: 2 symlink_target: "" }
            system_attrs { truncate_epoch: 1 allocated_size_record { device_class: NVME
                                                                     allocated_size_in_bytes: 4096 } }
            xattrs { name: "user.a" value: "\000\001" }
            segment_creation_type: MIXED
            OBSOLETE_file_name: "old"
          }
          file_id: 7
          created_by_rpc_request_id: -9)"},
  };
  // The samples mix ordinary values with ones that have a special encoding: negative numbers,
  // explicit zeros, a length of -1, bytes outside ASCII and a sub-message without content.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string ours = EncodeWithLibrary(c.type, c.text);
    // Equality alone would let a row pass when both sides produce nothing.
    ASSERT_FALSE(ours.empty());
    const std::string theirs = ProtocEncode(c.file, c.type, c.text);
    EXPECT_EQ(ours, theirs);

    // protoc's bytes parse into our class and write back unchanged.
    const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    // The type is known only by name here, so the object comes from the factory. GetPrototype()
    // returns the class's shared default instance, which the factory owns and which must not be
    // changed; New() makes a separate mutable message that the caller has to delete, hence the
    // unique_ptr.
    std::unique_ptr<google::protobuf::Message> decoded(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(decoded->ParseFromString(theirs));
    // This relies on proto2 presence: object_number: 0 in the write request is parsed as set and
    // written again. If zeros were treated as absent, the output would be shorter than protoc's.
    EXPECT_EQ(decoded->SerializeAsString(), theirs);
  }

  // The read request decodes to the values the storage device acts on.
  osd::StorageServiceRequest read;
  // Equal bytes do not show which getter a value ends up in, so one message is also read field by
  // field.
  ASSERT_TRUE(read.ParseFromString(ProtocEncode(kStorageFile, "osd.StorageServiceRequest",
                                                R"(device_id: 42
                                                   access_capability { global_file_id: "f"
                                                                       signature: "s" }
                                                   read_request { object_number: 17
                                                                  offset_in_object: 4096
                                                                  bytes_to_read: 131072 })")));
  EXPECT_EQ(read.device_id(), 42);
  EXPECT_EQ(read.access_capability().global_file_id(), "f");
  // The is_secret option on signature leaves the wire alone: the parsed message holds the value
  // that was sent.
  EXPECT_EQ(read.access_capability().signature(), "s");
  EXPECT_EQ(read.read_request().object_number(), 17);
  EXPECT_EQ(read.read_request().offset_in_object(), 4096);
  EXPECT_EQ(read.read_request().bytes_to_read(), 131072);
  // Sub-messages are told apart by presence. Only read_request is in the bytes, so the write
  // sub-request must read as not set.
  EXPECT_FALSE(read.has_write_request());
}

TEST(StorageSchemaTest, WireBytesOfEmptyAndOddlyNumberedFields) {
  const struct {
    const char* name;
    // Each lambda is called on the spot, which lets a message be built and filled inside the
    // table's initializer.
    std::string bytes;
    // The explicit lengths matter where the bytes contain a zero: std::string("\x9a\x01\x00")
    // would stop at the zero byte and hold two bytes, not three.
    std::string expected;
  } kCases[] = {
      // A method whose sub-request has no fields still sends the field: its tag, length 0.
      {"syncFile", [] {
         osd::StorageServiceRequest r;
         // The mutable_ getter marks the sub-message as present though nothing in it is set. Its
         // field number is 19, so the tag is 19 * 8 + 2 = 154. That does not fit in seven bits and
         // becomes two varint bytes, 0x9a 0x01, before the length.
         r.mutable_sync_file_request();
         return r.SerializeAsString();
       }(), std::string("\x9a\x01\x00", 3)},
      {"notifyClose", [] {
         osd::StorageServiceRequest r;
         // Number 25 gives 25 * 8 + 2 = 202, again a tag of two bytes: 0xca 0x01.
         r.mutable_notify_close_request();
         return r.SerializeAsString();
       }(), std::string("\xca\x01\x00", 3)},
      {"getFileSize", [] {
         osd::StorageServiceRequest r;
         // Number 13 gives 13 * 8 + 2 = 106 = 0x6a, which fits in one byte. Field numbers from 16
         // on need at least two.
         r.mutable_get_file_size_request();
         return r.SerializeAsString();
       }(), std::string("\x6a\x00", 2)},
      {"empty index value", merigoldtrove::mrc::db::FileErrorDetailsIndexValue().SerializeAsString(),
       ""},
      {"index value with its field", [] {
         merigoldtrove::mrc::db::FileErrorDetailsIndexValue v;
         v.set_dummy_field(true);
         return v.SerializeAsString();
       }(), "\xb8\x3e\x01"},
      // Numbers, not declaration positions, travel.
      {"condition declared out of order", [] {
         kelvane::mrc::VerifyPlacementResponse::VerificationResult r;
         // This value stands sixth in the enum's declaration but has number 11, so the byte after
         // the tag is 0x0b and not 0x05.
         r.set_file_condition(kelvane::mrc::FILE_LAYOUT_REQUIRES_RECODING);
         return r.SerializeAsString();
       }(), "\x08\x0b"},
      {"default written when set", [] {
         osd::Lock lock;
         // POSIX is the declared default, yet setting it writes the field, because proto2 records
         // that a field was set and does not compare its value with the default.
         lock.set_lock_namespace(osd::Lock::POSIX);
         return lock.SerializeAsString();
       }(), std::string("\x30\x00", 2)},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

}  // namespace storage_schema_test
}  // namespace kelvane::testing
