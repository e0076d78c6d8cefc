// The schemas of the registry's configuration, user management, quota, tenant and automation
// records and services.
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/USERMGMT.pb.h"
#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace config_schema_test {

// Both the package test and the secrets test walk this table. Its order matters: secret fields are
// collected file by file, so moving a row can change the sequence that the secrets test compares.
const struct {
  const char* path;
  const char* package;
} kFiles[] = {
    {"registry/VOLUMECONFIGURATION.proto", "kelvane.pbrpc"},
    {"registry/USERMGMT.proto", "kelvane.dir"},
    {"registry/GLOBALCONFIGURATION.proto", "kelvane.pbrpc.db"},
    {"registry/CONFIGURATION.proto", "kelvane.pbrpc"},
    {"registry/USERDATAMODEL.proto", "kelvane.pbrpc.db"},
    {"registry/QUOTADATAMODEL.proto", "kelvane.pbrpc.db"},
    {"registry/TENANTDATAMODEL.proto", "kelvane.pbrpc.db"},
    {"registry/AUTOMATION.proto", "kelvane.pbrpc.db"},
};

TEST(ConfigSchemaTest, FilesAreCompiledIntoTheLibraryWithTheirPackages) {
  for (const auto& f : kFiles) {
    // Looked up by the path the schema was compiled under. The ASSERT stops the test on a missing
    // file, as the lines after it dereference the result.
    const auto* file = FindSchemaFile(f.path);
    ASSERT_NE(file, nullptr) << f.path;
    EXPECT_EQ(file->package(), f.package) << f.path;
    EXPECT_EQ(file->options().java_package(), "com.kelvane.proto") << f.path;
  }
}

// Ids are compared as written, not derived from the position in the table. The configuration
// service skips 3 to 6, 8, 10 and 11, and its rows are not in numeric order. Adding, removing or
// renumbering a method means changing its row here as well. The comparison returns a list of
// differences, so a failure prints them instead of a bare false.
TEST(ConfigSchemaTest, EveryMethodHasItsInterfaceAndProcedureIds) {
  const std::string user_management = "kelvane.dir.UserManagement";
  const std::string configuration = "kelvane.pbrpc.ConfigurationService";
  const std::string automation = "kelvane.pbrpc.db.AutomationControl";
  const std::vector<MethodIdsRow> table = {
      {user_management, 41001, "authenticate", 1},
      {user_management, 41001, "testConfigurationWithUser", 2},
      {user_management, 41001, "createUser", 3},
      {user_management, 41001, "updateUser", 4},
      {user_management, 41001, "deleteUser", 5},
      {user_management, 41001, "getUsers", 6},
      {user_management, 41001, "isUserManagementConfigured", 7},
      {user_management, 41001, "createAccessKeyCredentials", 8},
      {user_management, 41001, "deleteAccessKeyCredentials", 9},
      {user_management, 41001, "getMyRoles", 10},
      {user_management, 41001, "streamUserConfigurations", 11},
      {user_management, 41001, "importAccessKeyCredentials", 12},
      {user_management, 41001, "whoAmI", 13},
      {configuration, 40001, "setGlobalConfiguration", 1},
      {configuration, 40001, "getGlobalConfiguration", 2},
      {configuration, 40001, "createGlobalConfiguration", 13},
      {configuration, 40001, "updateGlobalConfiguration", 14},
      {configuration, 40001, "deleteGlobalConfiguration", 15},
      {configuration, 40001, "streamSystemConfiguration", 7},
      {configuration, 40001, "getClusterName", 9},
      {configuration, 40001, "getUserDirectoryInfos", 12},
      {automation, 16001, "getRules", 1},
      {automation, 16001, "configureRule", 2},
      {automation, 16001, "getActiveAlerts", 3},
      {automation, 16001, "silenceAlert", 4},
      {automation, 16001, "getAlertStats", 5},
  };
  EXPECT_EQ(CompareMethodIds(table), std::vector<std::string>{});
}

// Checks the marking from two sides. A field whose name looks like a secret must carry the option
// or be listed as reviewed. The marked fields must also match a fixed list, so a mark lost from a
// field such as salt, or added to a new one, fails even though the name alone would not tell.
TEST(ConfigSchemaTest, FieldsThatHoldSecretsAreMarked) {
  // Names that read like secrets but hold none.
  const std::vector<std::string> reviewed = {
      // Lists of credentials whose secret field is marked itself; the key ids stay readable.
      "kelvane.pbrpc.db.UserConfiguration.access_key_credentials",
      "kelvane.dir.CreateAccessKeyCredentialsResponse.access_key_credentials",
      // The name of the directory attribute that holds a secret, not the secret.
      "kelvane.pbrpc.db.SystemConfiguration.LdapServerConfig.LdapAttributesMapping."
      "access_key_secret_attribute",
      // The URL of the identity provider's token endpoint.
      "kelvane.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Provider.token_endpoint",
      // The lookup key of a configuration record.
      "kelvane.pbrpc.SetGlobalConfigurationRequest.key",
      "kelvane.pbrpc.GetGlobalConfigurationRequest.key",
  };
  std::vector<std::string> secret;
  for (const auto& f : kFiles) {
    const auto* file = FindSchemaFile(f.path);
    ASSERT_NE(file, nullptr) << f.path;
    // Run per file, so a failure names the file and the field. A new field that trips this needs
    // the option, or an entry above with the reason why it holds no secret.
    EXPECT_EQ(SecretLookingFieldsWithoutOption(file, reviewed), std::vector<std::string>{})
        << f.path;
    for (std::string& name : SecretFields(file)) secret.push_back(std::move(name));
  }
  // Also the secrets whose names do not give them away (a salt, the name service's secret).
  EXPECT_EQ(secret, (std::vector<std::string>{
                        "kelvane.dir.AuthenticateRequest.auth_secret",
                        "kelvane.dir.CreateUserRequest.password",
                        "kelvane.dir.UpdateUserRequest.password",
                        "kelvane.dir.AccessKeyDetails.secret_access_key",
                        "kelvane.pbrpc.db.ExternalStorageLocationS3.access_key_secret",
                        "kelvane.pbrpc.db.ExternalStorageLocationAzure.access_key",
                        "kelvane.pbrpc.db.SystemConfiguration.SmtpServerConfig.password",
                        "kelvane.pbrpc.db.SystemConfiguration.LdapServerConfig.bind_password",
                        "kelvane.pbrpc.db.SystemConfiguration.KeystoneConfig.admin_password",
                        "kelvane.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Client."
                        "client_secret",
                        "kelvane.pbrpc.db.SystemConfiguration.KelvaneNameServiceConfig.secret",
                        "kelvane.pbrpc.db.UserConfiguration.password_hash",
                        "kelvane.pbrpc.db.UserConfiguration.salt",
                        "kelvane.pbrpc.db.AccessKeyCredentials.secret_access_key",
                    }));
}

// Our encoding of `text` as `type` equals protoc's, and protoc's bytes decode back to the same
// message with nothing left unknown.
void ExpectEncodesAsProtoc(const std::string& proto_path, const std::string& type,
                           const std::string& text) {
  // Text goes in and wire bytes come out, once through the compiled-in schema and once through
  // protoc reading the .proto file. Equal bytes mean that both agree on field numbers, wire types
  // and the order of writing.
  const std::string ours = EncodeWithLibrary(type, text);
  // An empty encoding would leave nothing to compare. This ASSERT, like the others here, leaves
  // the helper only; the calling test goes on after it.
  ASSERT_FALSE(ours.empty());
  const std::string theirs = ProtocEncode(proto_path, type, text);
  EXPECT_EQ(ours, theirs);

  // The generated pool knows just the message types linked into this binary, so a null result
  // means that the type is misspelt or not linked in.
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  ASSERT_NE(descriptor, nullptr);
  // The factory owns the prototype, which must not be deleted or changed. Messages made by New()
  // belong to the caller, hence the unique_ptrs below.
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  std::unique_ptr<google::protobuf::Message> expected(prototype->New());
  std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
  // The expected message comes straight from the text and not from the wire bytes. An error shared
  // by writing and reading those bytes can therefore not hide in the comparison.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, expected.get()));
  ASSERT_TRUE(decoded->ParseFromString(theirs));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *expected))
      << decoded->DebugString();
  // An unknown field would be a number that protoc's schema has and the compiled one lacks.
  // Parsing does not fail on it, so it has to be counted.
  EXPECT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 0);
}

// Fields are written by number, so their order in this text does not affect the bytes, but
// repeated entries keep the order given here. The second access key sets its type explicitly to
// the zero value, which shows whether both sides treat a set zero alike.
TEST(ConfigSchemaTest, UserRecordEncodesAsProtocEncodesIt) {
  // Roles declared out of numeric order, an access key of the zero type, a user source and a
  // field declared before lower-numbered ones.
  ExpectEncodesAsProtoc("registry/USERDATAMODEL.proto", "kelvane.pbrpc.db.UserConfiguration", R"(
    id: "alice"
    hash_method: SALTED_PBKDF2_SHA512
    password_hash: "9f5ba20053f3e4cffb35eb4710a66388"
    salt: "c2FsdA=="
    email: "alice@example.com"
    role: FILESYSTEM_ADMIN
    role: UNPRIVILEGED_USER
    role: FILESYSTEM_ADMIN_READONLY
    admin_of_tenant_id: "tenant-a"
    last_login_directory_id: "ldap-1"
    last_login_timestamp_ms: 1765700000000
    access_key_credentials {
      access_key_id: "AKIAEXAMPLE000000001"
      secret_access_key: "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY00"
      valid_until_timestamp_ms: -1
      type: DATA_ACCESS_KEY
      tenant_id: "tenant-a"
    }
    access_key_credentials { access_key_id: "AKIAEXAMPLE000000002" type: GENERAL_ACCESS_KEY }
    primary_group: "staff"
    group: "staff"
    group: "wheel"
    user_source {
      directory_type: OIDC
      directory_id: "oidc-1"
      last_update_timestamp_millis: 1765700000001
      user_id: "0b6c4f"
    }
    member_of_tenant_id: "tenant-a"
    member_of_tenant_id: "tenant-b"
  )");
}

// The raw string keeps both backslashes and the text format turns each pair into one, so the
// stored pattern is ^frame_(\d+)\.exr$. The value 9000000000 does not fit into 32 bits and would
// be refused by a narrower field. The modes are decimal here: 420 is 0644 and 493 is 0755 in
// octal. One flag is set to false on purpose, as a set false differs from an unset field.
TEST(ConfigSchemaTest, VolumeConfigurationEncodesAsProtocEncodesIt) {
  // Negative and large values, the per-volume metadata cache settings and an I/O policy of the
  // imported file data model.
  ExpectEncodesAsProtoc("registry/VOLUMECONFIGURATION.proto", "kelvane.pbrpc.VolumeConfiguration",
                        R"(
    security_configuration {
      user_and_group_mapping_policy: USE_NUMERIC_ID_FOR_UNKNOWN
      additional_privileged_groups: "admins"
      additional_privileged_groups: "backup"
      unprivileged_user_can_chown: true
      unprivileged_user_can_chgrp: false
      windows_create_mode: 420
      windows_group_selection: DEFAULT_GROUP
      windows_default_group: "users"
      override_directory_mode: 493
    }
    metadata_cache_configuration {
      cache_ttl_ms: 10000
      negative_cache_ttl_ms: -1
      enable_write_back_cache: true
    }
    prefetch_configuration { file_name_regex: "^frame_(\\d+)\\.exr$" regex_match_index: 1 }
    io_policy {
      sync_writes: AS_REQUESTED
      lost_lock_behavior: LOST_LOCK_BLOCK_IO
      rpc_retry_mode: RETRY_INTERACTIVE
      defer_close_up_to_s: 9000000000
      enable_prefetching: true
    }
  )");
}

// The user name is a required field, so a request without it counts as uninitialized even though
// it holds a key.
TEST(ConfigSchemaTest, ImportingAccessKeysNeedsAUserName) {
  kelvane::dir::ImportAccessKeysRequest request;
  request.add_access_key_details()->set_access_key_id("AKIAEXAMPLE000000001");
  // The partial serializer skips the check for required fields, which is the way to get bytes of
  // an incomplete request. The ordinary parser must then turn those bytes down, so a receiver does
  // not see a request without a user.
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_FALSE(
      kelvane::dir::ImportAccessKeysRequest().ParseFromString(request.SerializePartialAsString()));

  // The same request with just the name added now passes, which shows that the name was the one
  // thing missing. The round trip confirms that it reaches the other side.
  request.set_user_name("alice");
  ASSERT_TRUE(request.IsInitialized());
  std::string bytes;
  ASSERT_TRUE(request.SerializeToString(&bytes));
  kelvane::dir::ImportAccessKeysRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.user_name(), "alice");
}

}  // namespace config_schema_test
}  // namespace kelvane::testing
