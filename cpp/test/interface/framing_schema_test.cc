// The framing schemas every service schema builds on, and the checks the service schemas'
// tests share.
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace framing_schema_test {

// Checks the framing schemas together with the helpers from testing/schema_checks.h that the
// metadata and registry tests also rely on. The helpers are given input that has to be reported as
// well as input that has to pass, so an empty problem list in the other tests can be read as a
// real match. The last test encodes one header with the linked library and with protoc and
// compares the bytes. No test depends on the result of another.
TEST(FramingSchemaTest, FilesAreCompiledIntoTheLibraryWithTheirPackages) {
  for (const char* path : {"pbrpc/PBRPC.proto", "pbrpc/RPC.proto", "foundation/SERVICEPING.proto",
                           "metadata/FILEDATAMODEL.proto"}) {
    const auto* file = FindSchemaFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), "kelvane.pbrpc") << path;
    EXPECT_EQ(file->options().java_package(), "com.kelvane.proto") << path;
  }
  EXPECT_EQ(FindSchemaFile("pbrpc/NOSUCH.proto"), nullptr);
}

TEST(FramingSchemaTest, EverySchemaOfTheTreeLoadsIntoTheGeneratedPool) {
  const std::filesystem::path root = std::filesystem::path(KELVANE_SOURCE_DIR) / "interface";
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".proto") continue;
    const std::string path = entry.path().lexically_relative(root).string();
    EXPECT_NE(FindSchemaFile(path), nullptr) << path;
    ++count;
  }
  // Without a floor, a walk that met no schema would pass, since the loop would have checked
  // nothing.
  EXPECT_GE(count, 5);
}

TEST(FramingSchemaTest, MethodTableAgreesWithTheServiceAndReportsEveryDifference) {
  EXPECT_TRUE(CompareMethodIds({{"kelvane.pbrpc.ServicePing", 10001, "servicePing", 1}}).empty());

  const std::vector<std::string> problems = CompareMethodIds({
      {"kelvane.pbrpc.ServicePing", 10002, "servicePing", 1},
      {"kelvane.pbrpc.ServicePing", 10001, "noSuchMethod", 2},
      {"kelvane.pbrpc.NoSuchService", 1, "x", 1},
  });
  // The first row still accounts for servicePing although its interface id is wrong, so the method
  // is not reported again as left out and the count stays at one problem per row.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("schema has kelvane.pbrpc.ServicePing.servicePing (interface 10001"),
            std::string::npos)
      << problems[0];
  EXPECT_EQ(problems[1], "no method kelvane.pbrpc.ServicePing.noSuchMethod");
  EXPECT_EQ(problems[2], "no service kelvane.pbrpc.NoSuchService");

  // A method of a named service that the table leaves out is reported too.
  const std::vector<std::string> missing =
      CompareMethodIds({{"kelvane.pbrpc.ServicePing", 10001, "noSuchMethod", 2}});
  // The problem of the row itself comes first and the left-out method second; the index below
  // relies on that order.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1], "not in the table: kelvane.pbrpc.ServicePing.servicePing");
}

TEST(FramingSchemaTest, SecretLookingNames) {
  // Names are not judged by bare substrings: keyboard and monkey contain key yet pass, access_key
  // is caught, and the added id clears access_key_id. Harmless names such as token_bucket_size are
  // caught too, which is why the schema tests carry lists of reviewed fields.
  const struct {
    const char* name;
    bool secret;
  } kCases[] = {
      {"password", true},         {"bind_password", true},   {"admin_password", true},
      {"client_secret", true},    {"shared_secret", true},   {"status_server_token", true},
      {"credentials", true},      {"access_key", true},      {"secret_access_key", true},
      {"private_key_pem", true},  {"Passphrase", true},      {"access_key_id", false},
      {"password_hash_method", true}, {"key_id", false},     {"token_bucket_size", true},
      {"volume_uuid", false},     {"keyboard", false},       {"monkey", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(LooksSecret(c.name), c.secret) << c.name;
}

TEST(FramingSchemaTest, FramingFieldsThatLookSecretAreReviewed) {
  // The ping's token is an echo cookie, not a credential.
  EXPECT_EQ(SecretLookingFieldsWithoutOption(FindSchemaFile("foundation/SERVICEPING.proto"), {}),
            (std::vector<std::string>{"kelvane.pbrpc.ServicePingRequest.token",
                                      "kelvane.pbrpc.ServicePingResponse.token"}));
  // Listing both fields by full name is enough to silence them.
  EXPECT_TRUE(SecretLookingFieldsWithoutOption(FindSchemaFile("foundation/SERVICEPING.proto"),
                                               {"kelvane.pbrpc.ServicePingRequest.token",
                                                "kelvane.pbrpc.ServicePingResponse.token"})
                  .empty());
  // Delegation credentials name the user and groups; they carry no secret.
  EXPECT_TRUE(SecretLookingFieldsWithoutOption(
                  FindSchemaFile("pbrpc/RPC.proto"),
                  {"kelvane.pbrpc.RPCHeader.RequestHeader.delegation_credentials"})
                  .empty());
}

TEST(FramingSchemaTest, HeaderEncodesAsProtocEncodesIt) {
  // The request_id is above 4294967295, so this text parses only while the field is 64 bits wide.
  const std::string text = R"(
    call_id: 7
    message_type: RPC_REQUEST
    request_header {
      interface_id: 10001
      proc_id: 1
      delegation_credentials { username: "alice" groups: "staff" groups: "wheel" }
      timestamp_s: -5
      request_id: 123456789012
    }
  )";
  const std::string ours = EncodeWithLibrary("kelvane.pbrpc.RPCHeader", text);
  // Stops on an empty encoding, so that two empty strings cannot pass as agreement.
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours, ProtocEncode("pbrpc/RPC.proto", "kelvane.pbrpc.RPCHeader", text));
}

}  // namespace framing_schema_test
}  // namespace kelvane::testing
