// The registry's schemas: volume registry, service registry, its stored records, common types,
// time source, remote configuration and labels.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace registry_schema_test {

using google::protobuf::DescriptorPool;

// Holds the registry schemas to the names, numbers and bytes that clients and stored records rely
// on. This list drives the secret check and makes the pool load the files before enum values are
// looked up by name; the package test keeps its own table, because the packages differ. The
// encoding test compares the library with protoc and, for some samples, with bytes worked out by
// hand, then passes the bytes from protoc to ExpectDecodesTo. The remaining tests fix defaults,
// enum numbers and reserved field numbers, where a careless edit would change the meaning of
// existing data without breaking the build.
const char* const kRegistrySchemas[] = {
    "registry/DIRVOLUMES.proto", "registry/DIRREGISTRY.proto", "registry/DIRDATAMODEL.proto",
    "registry/DIRTYPES.proto",   "registry/TIMESOURCE.proto",  "registry/REMOTECONFIGURATION.proto",
    "registry/LABEL.proto"};

TEST(RegistrySchemaTest, FilesAreCompiledIntoTheLibraryWithTheirPackages) {
  // The package is stated per file because it varies: the stored records live in kelvane.dir.db
  // and the labels in kelvane.registry. A schema added to kRegistrySchemas needs a row here as
  // well.
  const struct {
    const char* path;
    const char* package;
  } kCases[] = {
      {"registry/DIRVOLUMES.proto", "kelvane.dir"},
      {"registry/DIRREGISTRY.proto", "kelvane.dir"},
      {"registry/DIRDATAMODEL.proto", "kelvane.dir.db"},
      {"registry/DIRTYPES.proto", "kelvane.dir"},
      {"registry/TIMESOURCE.proto", "kelvane.dir"},
      {"registry/REMOTECONFIGURATION.proto", "kelvane.dir"},
      {"registry/LABEL.proto", "kelvane.registry"},
  };
  for (const auto& c : kCases) {
    const auto* file = FindSchemaFile(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->package(), c.package) << c.path;
    EXPECT_EQ(file->options().java_package(), "com.kelvane.proto") << c.path;
  }
}

TEST(RegistrySchemaTest, EveryMethodHasItsInterfaceAndProcedureIds) {
  const std::string kVolumes = "kelvane.dir.VolumeRegistry";
  const std::string kServices = "kelvane.dir.DirectoryServiceRegistry";
  const std::string kTime = "kelvane.dir.TimeSource";
  const std::string kLabels = "kelvane.registry.LabelService";
  // Rows pair a service and its interface id with a method and its procedure id. The order of rows
  // carries no meaning, and numbers are not consecutive: eraseVolume is 23 between 2 and 3. The
  // same number recurs across services, as 1 does in all four, so a call is identified by both ids
  // together. A method missing from the table is reported just like a wrong number.
  const std::vector<MethodIdsRow> table = {
      {kVolumes, 14001, "createVolume", 1},
      {kVolumes, 14001, "deleteVolume", 2},
      {kVolumes, 14001, "eraseVolume", 23},
      {kVolumes, 14001, "cancelVolumeErasure", 26},
      {kVolumes, 14001, "getVolumes", 3},
      {kVolumes, 14001, "updateReplicaSet", 4},
      {kVolumes, 14001, "setPreferredPrimaryReplica", 22},
      {kVolumes, 14001, "resolveVolumeName", 5},
      {kVolumes, 14001, "renameVolume", 6},
      {kVolumes, 14001, "getEffectiveVolumeConfiguration", 12},
      {kVolumes, 14001, "configureVolume", 13},
      {kVolumes, 14001, "checkVolumeReplicas", 9},
      {kVolumes, 14001, "getVolumeCount", 10},
      {kVolumes, 14001, "statVolume", 14},
      {kVolumes, 14001, "resetTombstones", 15},
      {kVolumes, 14001, "getVolumeTenant", 16},
      {kVolumes, 14001, "getVolumeList", 17},
      {kVolumes, 14001, "getVolumeMappingInfos", 18},
      {kVolumes, 14001, "handleMirroredVolumeDisconnect", 19},
      {kVolumes, 14001, "setMirroredVolumeSource", 24},
      {kVolumes, 14001, "updateAsyncReplicationState", 20},
      {kVolumes, 14001, "streamVolumeInfo", 21},
      {kVolumes, 14001, "streamVolumeMappings", 27},
      {kVolumes, 14001, "terminateStreamVolumeMappings", 28},
      {kServices, 13001, "setupService", 1},
      {kServices, 13001, "deleteService", 19},
      {kServices, 13001, "registerService", 2},
      {kServices, 13001, "deregisterService", 29},
      {kServices, 13001, "getServices", 3},
      {kServices, 13001, "registerLocation", 11},
      {kServices, 13001, "deregisterLocation", 17},
      {kServices, 13001, "deregisterAllLocations", 18},
      {kServices, 13001, "getStorageDevices", 13},
      {kServices, 13001, "updateDevice", 14},
      {kServices, 13001, "listDevices", 15},
      {kServices, 13001, "assignDeviceId", 16},
      {kServices, 13001, "getDeviceStats", 20},
      {kServices, 13001, "getAuditLog", 21},
      {kServices, 13001, "resetAuditDatabase", 22},
      {kServices, 13001, "getLatestEvent", 23},
      {kServices, 13001, "streamDeviceState", 24},
      {kServices, 13001, "getDeviceMountStates", 25},
      {kServices, 13001, "getDeviceTags", 27},
      {kServices, 13001, "streamDevicesForPlacement", 28},
      {kTime, 11001, "getGlobalTime", 1},
      {kLabels, 71001, "getLabels", 1},
      {kLabels, 71001, "setLabels", 2},
      {kLabels, 71001, "deleteLabels", 4},
      {kLabels, 71001, "streamLabelEvents", 3},
  };
  // Gathers all differences in one run, so a renumbering shows its full extent in a single failure
  // message.
  const std::vector<std::string> problems = CompareMethodIds(table);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

TEST(RegistrySchemaTest, FieldsThatLookSecretAreMarkedOrReviewed) {
  // Look-alikes that hold no secret.
  const std::vector<std::string> reviewed = {
      // Names the registry state a volume list was taken from.
      "kelvane.dir.GetVolumesResponse.version_token",
      // A position in the audit table.
      "kelvane.dir.GetAuditLogRequest.start_at_key",
      // Keys of the rows an index entry points to.
      "kelvane.dir.db.SecondaryIndexValue.primary_key",
      // The list of secrets; the secret bytes of each entry carry the option.
      "kelvane.dir.db.SharedSecrets.shared_secret",
  };
  for (const char* path : kRegistrySchemas) {
    // Comparing with an empty vector, instead of testing for emptiness, makes a failure print the
    // names of the offending fields.
    EXPECT_EQ(SecretLookingFieldsWithoutOption(FindSchemaFile(path), reviewed),
              std::vector<std::string>{})
        << path;
  }
  // The lists are exact, so marking another field as secret, or dropping the option from one,
  // fails here until the list is changed too.
  EXPECT_EQ(SecretFields(FindSchemaFile("registry/DIRREGISTRY.proto")),
            (std::vector<std::string>{"kelvane.dir.RegisterServiceRequest.status_server_token",
                                      "kelvane.dir.ServiceDescription.status_server_token"}));
  // The nested SharedSecret.shared_secret holds the bytes and is marked; the outer
  // SharedSecrets.shared_secret is the repeated field around it and appears among the reviewed
  // names above.
  EXPECT_EQ(SecretFields(FindSchemaFile("registry/DIRDATAMODEL.proto")),
            (std::vector<std::string>{"kelvane.dir.db.NetworkServiceRegistration.status_server_token",
                                      "kelvane.dir.db.SharedSecrets.SharedSecret.shared_secret"}));
}

// Parses `bytes` as `full_type` with the library's generated class and compares the result
// with the message the text form describes.
void ExpectDecodesTo(const std::string& full_type, const std::string& bytes,
                     const std::string& text_format) {
  const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(full_type);
  // A failed ASSERT returns from this helper alone, so the loop in the calling test goes on to the
  // next sample. These macros also require the helper to return void.
  ASSERT_NE(type, nullptr) << full_type;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
  std::unique_ptr<google::protobuf::Message> expected(prototype->New());
  // Fails on malformed bytes and on missing required fields.
  ASSERT_TRUE(decoded->ParseFromString(bytes)) << full_type;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text_format, expected.get()));
  // Equals also compares presence, so a field set to its default value differs from one left
  // unset.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *expected))
      << decoded->DebugString();
}

TEST(RegistrySchemaTest, SamplesEncodeAsProtocEncodesThemAndDecodeBack) {
  // In the first sample, 0a 0d opens field 1 with 13 bytes: 4 for the uuid and 3 each for name,
  // tenant id and tenant name. The second volume takes 4 + 3 + 2 = 9 bytes, and with two prefixes
  // of 2 bytes the total is 26, the length given to the string. Literals are split before a and b
  // because a hex escape would swallow them as digits: "\x01a" is the single byte 1a.
  const struct {
    const char* path;
    const char* type;
    const char* text;
    // Bytes assembled by hand from the field numbers, where given.
    std::string wire;
  } kCases[] = {
      {"registry/DIRVOLUMES.proto", "kelvane.dir.GetVolumeListResponse",
       R"(volume { uuid: "u1" name: "a" tenant_id: "t" tenant_name: "T" }
          volume { uuid: "u2" name: "b" deleted: true })",
       std::string("\x0a\x0d"
                   "\x0a\x02u1\x12\x01" "a\x1a\x01t\x22\x01T"
                   "\x0a\x09"
                   "\x0a\x02u2\x12\x01" "b\x28\x01",
                   26)},
      {"registry/DIRREGISTRY.proto", "kelvane.dir.RegisterServiceRequest",
       R"(service_uuid: "s"
          default_gateway_address { protocol: PLAIN ip_address: "1.2.3.4" port: 32000 }
          rdma_enabled: true
          status_server_token: "t")",
       std::string("\x0a\x01s"
                   "\x12\x0f\x08\x01\x12\x07" "1.2.3.4\x18\x80\xfa\x01"
                   "\x30\x01\x3a\x01t",
                   25)},
      {"registry/DIRREGISTRY.proto", "kelvane.dir.SetupServiceResponse",
       R"(cluster_uuid: "c-1"
          client_config { upload_minidumps: false }
          failure_domain_path: "/room1/rack7"
          global_constant { name: "rpc.timeout_s" value: "30" }
          global_constant { name: "featureManager.x" value: "on" }
          minimal_revision { service_type: CLIENT revision: 4 }
          minimal_revision { service_type: S3_PROXY revision: -1 })",
       ""},
      {"registry/DIRVOLUMES.proto", "kelvane.dir.GetVolumesResponse",
       R"(version_token: "v9"
          volume {
            uuid: "u1" name: "home" replica_device_ids: 3 replica_device_ids: 5
            preferred_primary_replica_id: 5 replica_set_version: 2
            dynamic_info { bytes_used: 1024 file_with_error_count: 1 device_spread: 3
                           async_replication_progress { connected: true } }
            tenant_domain: "acme" bucket_name: "b1" high_load_volume: true
            async_replication_state { preprocessing_state: METADATA_PROCESSED }
            creation_timestamp_ms: 1700000000000
          })",
       ""},
      {"registry/DIRREGISTRY.proto", "kelvane.dir.GetStorageDevicesResponse",
       R"(device {
            device_id: 7 detected_disk_type: SOLID_STATE_DISK_NVME status: REGENERATE
            mount_state: UNMOUNTED trim_device_method: FSTRIM_TASK
            content { content_type: DATA_DEVICE network_addresses { protocol: HTTPS port: 443 } }
            dynamic_information { current_utilization: 0.25 firmware_version: "1.0" }
            failure_domain_infos { name: "rack7" domain_type: RACK }
            device_health { health_status: DEFECTIVE error_report: "smart" }
          })",
       ""},
      {"registry/DIRDATAMODEL.proto", "kelvane.dir.db.SharedSecrets",
       R"(shared_secret { shared_secret: "\x00\x01\xff" created_global_timestamp_ms: 12
                          hash_function: SHA2 })",
       ""},
      {"registry/TIMESOURCE.proto", "kelvane.dir.GetGlobalTimeResponse",
       "time_in_milliseconds: 1", std::string("\x08\x01", 2)},
      {"registry/LABEL.proto", "kelvane.registry.SetLabelsRequest",
       R"(label { namespace: SYSTEM entity_type: DEVICE entity_id: "7" name: "n" value: "v" })",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    const std::string ours = EncodeWithLibrary(c.type, c.text);
    // Rules out a match between two empty results before the bytes are compared.
    ASSERT_FALSE(ours.empty());
    const std::string protocs = ProtocEncode(c.path, c.type, c.text);
    EXPECT_EQ(ours, protocs);
    // An empty wire means that no bytes were worked out by hand, and the sample is then checked
    // against protoc alone.
    if (!c.wire.empty()) {
      // Guards against the library and protoc agreeing on a schema whose field numbers have moved.
      // Port 32000, for instance, must appear as 80 fa 01: its low seven bits are 0, the next
      // seven are 7a, the last is 1, and the first two bytes carry the continuation bit 80.
      EXPECT_EQ(ours, c.wire);
    }
    // Decodes the output of protoc, not that of the library, so reading is tested on bytes from
    // the other encoder even after a mismatch above.
    ExpectDecodesTo(c.type, protocs, c.text);
  }
}

TEST(RegistrySchemaTest, DeclaredDefaultsApplyToAbsentFields) {
  // Decoded from an empty record, as a stored device written before these fields existed.
  dir::db::StorageDevice device;
  // Zero bytes are a valid encoding of a message without required fields, so parsing succeeds and
  // leaves each field unset.
  ASSERT_TRUE(device.ParseFromString(""));
  // A default is never written for an unset field; the reader supplies it. Changing one in the
  // schema therefore changes what records already stored appear to say.
  EXPECT_EQ(device.filesystem_check_before_mount(), dir::db::StorageDevice::DISABLED);
  EXPECT_EQ(device.trim_device_method(), dir::db::StorageDevice::DISCARD_MOUNT_OPTION);
  EXPECT_EQ(device.detected_disk_type(), dir::db::StorageDevice::UNKNOWN);
  EXPECT_EQ(device.mount_state(), dir::db::StorageDevice::MOUNTED);
  // Reading through the absent submessage is allowed: the accessor returns the default instance,
  // whose own field defaults then apply.
  EXPECT_EQ(device.device_health().health_status(), dir::db::StorageDevice::DeviceHealth::HEALTHY);

  // The enum comes from another package, so an edit there can break this default.
  EXPECT_EQ(dir::FailureDomainInfo().domain_type(), pbrpc::db::MACHINE);
  EXPECT_EQ(dir::AsyncReplicationState().preprocessing_state(), dir::AsyncReplicationState::NONE);
}

TEST(RegistrySchemaTest, EnumsKeepTheirWireNumbers) {
  const struct {
    // Enum values are scoped beside their enum and not inside it, so the full name leaves out the
    // enum type: kelvane.dir.CLIENT names a value directly within the package.
    const char* value;  // full name of the enum value
    int number;
  } kCases[] = {
      // The two service-kind enums number the same kinds differently.
      {"kelvane.dir.CLIENT", 20},
      {"kelvane.dir.S3_PROXY", 24},
      {"kelvane.dir.db.NetworkServiceRegistration.CLIENT", 4},
      {"kelvane.dir.db.NetworkServiceRegistration.S3_PROXY", 8},
      {"kelvane.dir.UNKNOWN", 1},
      {"kelvane.dir.db.StorageDevice.REGENERATE", 6},
      {"kelvane.dir.db.StorageDevice.DECOMMISSIONED", 5},
      {"kelvane.dir.VerifyPlacementResponse.REPLICA_SET_CORRECTIONS_INCOMPLETE", 6},
      {"kelvane.dir.VerifyPlacementResponse.REPLICA_SET_UNCORRECTABLE", 5},
      {"kelvane.dir.db.DeviceContent.DATA_DEVICE", 10},
      {"kelvane.dir.db.ALERTS", 11},
      {"kelvane.dir.db.VIRTUAL_IP_CONFIGURATION", 45},
  };
  // Lookups of enum values by name find only files the pool has loaded already.
  for (const char* path : kRegistrySchemas) ASSERT_NE(FindSchemaFile(path), nullptr) << path;
  for (const auto& c : kCases) {
    // Looking the value up by name catches a renamed value as well as a renumbered one. CLIENT
    // shows why the scope matters: it is 20 in the package and 4 in NetworkServiceRegistration, so
    // a cast between the two enums would give a wrong kind.
    const auto* value = DescriptorPool::generated_pool()->FindEnumValueByName(c.value);
    ASSERT_NE(value, nullptr) << c.value;
    EXPECT_EQ(value->number(), c.number) << c.value;
  }
  // Numbers that no value has.
  EXPECT_EQ(dir::DeviceHardwareType_descriptor()->FindValueByNumber(0), nullptr);
  // Status uses 5 and 6 but leaves 4 vacant. A proto2 reader puts an unknown enum number among the
  // unknown fields, and the field then reads as its default.
  EXPECT_EQ(dir::db::StorageDevice::Status_descriptor()->FindValueByNumber(4), nullptr);
  // Number 10 sits unused just below ALERTS at 11; giving it to a new table fails this check.
  EXPECT_EQ(dir::db::TableHandle_descriptor()->FindValueByNumber(10), nullptr);
}

TEST(RegistrySchemaTest, RetiredFieldNumbersAreReserved) {
  // Lists numbers that must stay reserved. With the reservation in place, protoc rejects a new
  // field that takes such a number, so old bytes carrying it cannot be read as something else.
  const struct {
    const char* message;
    std::vector<int> numbers;
  } kCases[] = {
      {"kelvane.dir.RegisteredVolume", {6, 7}},
      {"kelvane.dir.VolumeMappingInfo", {4}},
      {"kelvane.dir.ConfigureVolumeRequest", {3, 4}},
      {"kelvane.dir.StreamVolumeInfoResponse", {2}},
      {"kelvane.dir.StorageDeviceState", {16}},
      {"kelvane.dir.db.FilesystemVolume", {8, 10, 15}},
  };
  for (const auto& c : kCases) {
    const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(type, nullptr) << c.message;
    // Checks the listed numbers alone, so reserving a further number does not fail here; add it to
    // the table to have it kept.
    for (int number : c.numbers) EXPECT_TRUE(type->IsReservedNumber(number)) << c.message;
  }
}

}  // namespace registry_schema_test
}  // namespace kelvane::testing
