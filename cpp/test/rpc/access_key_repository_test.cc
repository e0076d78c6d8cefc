#include "rpc/access_key_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/md5.h"
#include "testing/log_capture.h"
#include "testing/scoped_environment_variable.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"

namespace kelvane::rpc {
namespace {

const std::string kKeyId = "AKIDabcdefghij012345";
const std::string kOtherKeyId = "AKIDzzzzzzzzzz999999";
const std::string kSecret = "abcdefghijABCDEFGHIJ0123456789+/abcdefgh";
const std::string kOtherSecret = "0123456789012345678901234567890123456789";

std::string Md5String(const std::string& text) {
  std::string digest(kMd5DigestSize, '\0');
  Md5Of(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// A repository built with KELVANE_ACCESS_KEY unset, so that the caller's environment is moot.
class AccessKeyRepositoryTest : public ::testing::Test {
 protected:
  testing::ScopedEnvironmentVariable variable_{"KELVANE_ACCESS_KEY", std::nullopt};
  AccessKeyRepository repository_;
};

int ErrnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixErrorException& e) {
    EXPECT_STREQ(e.what(), "");
    return e.posix_errno();
  }
  return 0;
}

TEST(AccessKeyFormatTest, IdsAndSecretsAreCheckedCharacterByCharacter) {
  const struct {
    std::string text;
    bool valid_id;
    bool valid_secret;
  } kCases[] = {
      {kKeyId, true, false},
      {"AKIDabcdefghij01234", false, false},    // 19 characters
      {"AKIDabcdefghij0123456", false, false},  // 21 characters
      {"AKIDabcdefghij01234+", false, false},
      {"AKIDabcdefghij01234\xc3", false, false},
      {kSecret, false, true},
      {kSecret.substr(0, 39), false, false},
      {kSecret + "a", false, false},
      {kSecret.substr(0, 39) + "=", false, false},
      {kSecret.substr(0, 39) + "-", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidAccessKeyId(c.text), c.valid_id) << c.text;
    EXPECT_EQ(IsValidAccessKeySecret(c.text), c.valid_secret) << c.text;
  }
  EXPECT_TRUE(IsAccessContext("@ctx"));
  EXPECT_FALSE(IsAccessContext("ctx@"));
  EXPECT_FALSE(IsAccessContext(""));
}

TEST(AccessKeyRepositoryEnvironmentTest, TheVariableIsReadOnceAtConstruction) {
  const uid_t uid = geteuid();
  const struct {
    std::optional<std::string> value;
    const char* log_line;  // nullptr: no line expected
    bool registers;
  } kCases[] = {
      {std::nullopt, nullptr, false},
      {"", "Ignoring malformed access key in KELVANE_ACCESS_KEY, expecting id:secret, ignoring",
       false},
      {kKeyId + ":" + kSecret + ":x",
       "Ignoring malformed access key in KELVANE_ACCESS_KEY, expecting id:secret, ignoring", false},
      {kKeyId.substr(1) + ":" + kSecret,
       "Wrong access key id format in KELVANE_ACCESS_KEY, ignoring", false},
      {kKeyId + ":" + kSecret.substr(1) + "=",
       "Wrong access key secret format in KELVANE_ACCESS_KEY, ignoring", false},
      {kKeyId + ":" + kSecret,
       "Enabling access key authentication with key from KELVANE_ACCESS_KEY for local user ", true},
  };
  for (const auto& c : kCases) {
    testing::ScopedEnvironmentVariable variable("KELVANE_ACCESS_KEY", c.value);
    testing::LogCapture log;
    AccessKeyRepository repository;
    const std::string label = c.value.value_or("<unset>");
    if (c.log_line != nullptr) {
      EXPECT_EQ(log.Count(c.log_line), 1) << label;
    }
    EXPECT_EQ(log.Count(kSecret), 0) << label;
    EXPECT_EQ(repository.GetAccessKeyIdForUser(uid), c.registers ? kKeyId : "") << label;
    EXPECT_EQ(repository.GetAccessKey(kKeyId), c.registers ? Md5String(kSecret) : "") << label;
    if (c.registers) {
      EXPECT_EQ(log.Count(" (uid " + std::to_string(uid) + ")"), 1);
    }
  }
}

TEST_F(AccessKeyRepositoryTest, TheSigningKeyIsTheMd5OfTheFortySecretBytes) {
  repository_.RegisterAccessKey(kKeyId, kSecret);
  const std::string signing_key = repository_.GetAccessKey(kKeyId);
  EXPECT_EQ(signing_key.size(), 16u);
  EXPECT_EQ(signing_key, Md5String(kSecret));
  EXPECT_EQ(signing_key, SigningKeyOf(kSecret));
  EXPECT_NE(signing_key, Md5String(kOtherSecret));
}

TEST_F(AccessKeyRepositoryTest, UserKeysTakePrecedenceOverTheClientKey) {
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), "");
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(0), "");
  repository_.RegisterAccessKey(kOtherKeyId, kOtherSecret);
  repository_.SetClientAccessKeyId(kOtherKeyId);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kOtherKeyId);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(0), kOtherKeyId);
  repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1001), kOtherKeyId);
  EXPECT_EQ(repository_.GetUserAccessKeys().size(), 1u);
  EXPECT_EQ(repository_.GetUserAccessKeys().at(1000),
            (AccessKeyBinding{kKeyId, Md5String(kSecret)}));
  repository_.DeregisterUser(1000);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kOtherKeyId);
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), Md5String(kSecret));  // only the binding went
}

TEST_F(AccessKeyRepositoryTest, DeregisteringAUserKeyRemovesItsIdEvenWhenSharedWithOtherScopes) {
  repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  repository_.RegisterAccessKey(kKeyId, kSecret);
  repository_.SetClientAccessKeyId(kKeyId);
  repository_.RegisterAccessKeyForContext("ctx", kKeyId, kSecret);
  repository_.DeregisterAccessKeyForUser(1000, kKeyId);
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), "");
  EXPECT_TRUE(repository_.GetUserAccessKeys().empty());
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);  // the client key id stays
}

TEST_F(AccessKeyRepositoryTest, ContextKeysAreStoredUnderTheHandle) {
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx"), AccessKeyBinding{});
  repository_.RegisterAccessKeyForContext("ctx", kKeyId, kSecret);
  const AccessKeyBinding expected{kKeyId, Md5String(kSecret)};
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx"), expected);
  EXPECT_EQ(repository_.GetAccessKeyForContext("@other"), AccessKeyBinding{});
  EXPECT_EQ(repository_.GetContextAccessKeys().size(), 1u);
  EXPECT_EQ(repository_.GetContextAccessKeys().count("@ctx"), 1u);
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), expected.signing_key);
  // A later registration for the same handle replaces the binding.
  repository_.RegisterAccessKeyForContext("ctx", kOtherKeyId, kOtherSecret);
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx"),
            (AccessKeyBinding{kOtherKeyId, Md5String(kOtherSecret)}));
}

std::string Value(const std::string& scope, const std::string& context_member = "") {
  return R"({"access_key_id":")" + kKeyId + R"(","access_key_secret":")" + kSecret +
         R"(","access_key_scope":")" + scope + "\"" + context_member + "}";
}

TEST(ParseAccessKeyTest, InvalidValuesFailWithEinval) {
  const struct {
    std::string value;
    const char* log_line;  // nullptr: none checked
  } kCases[] = {
      {"not json", "Could not parse "},
      {"[1,2]", "Access key set failed: access_key_id should not be empty"},
      {R"({"access_key_secret":")" + kSecret + R"(","access_key_scope":"user"})",
       "Access key set failed: access_key_id should not be empty"},
      {R"({"access_key_id":")" + kKeyId + R"(","access_key_scope":"user"})",
       "Access key set failed: access_key_secret should not be empty (key_id: "
       "AKIDabcdefghij012345)"},
      {R"({"access_key_id":")" + kKeyId + R"(","access_key_secret":")" + kSecret + "\"}",
       "Access key set failed: access_key_scope should not be empty (key_id: "
       "AKIDabcdefghij012345)"},
      {Value("context"),
       "Access key set failed: access_context should not be empty (key_id: AKIDabcdefghij012345)"},
      {R"({"access_key_id":"short","access_key_secret":")" + kSecret +
           R"(","access_key_scope":"user"})",
       nullptr},
      {R"({"access_key_id":")" + kKeyId +
           R"(","access_key_secret":"a=b","access_key_scope":"user"})",
       "Invalid access key secret for id AKIDabcdefghij012345"},
      // Members of the wrong type.
      {R"({"access_key_id":12,"access_key_secret":")" + kSecret + R"(","access_key_scope":"user"})",
       nullptr},
      {R"({"access_key_id":")" + kKeyId + R"(","access_key_secret":[],"access_key_scope":"user"})",
       nullptr},
      {R"({"access_key_id":")" + kKeyId + R"(","access_key_secret":")" + kSecret +
           R"(","access_key_scope":null})",
       nullptr},
      {Value("context", R"(,"access_context":{})"), nullptr},
      // A context name that is itself a handle.
      {Value("context", R"(,"access_context":"@ctx")"), nullptr},
  };
  for (const auto& c : kCases) {
    testing::LogCapture log;
    EXPECT_EQ(ErrnoOf([&] { ParseAccessKey(c.value); }), EINVAL) << c.value;
    if (c.log_line != nullptr) {
      EXPECT_EQ(log.Count(c.log_line), 1) << c.value;
    }
    EXPECT_EQ(log.Count(kSecret), 0) << c.value;
  }
}

TEST(ParseAccessKeyTest, AValidValueGivesItsMembersAndIgnoresOthers) {
  const AccessKey key = ParseAccessKey(Value("context", R"(,"access_context":"ctx","x":1)"));
  EXPECT_EQ(key.key_id, kKeyId);
  EXPECT_EQ(key.secret, kSecret);
  EXPECT_EQ(key.scope, "context");
  EXPECT_EQ(key.context, "ctx");
  EXPECT_EQ(ParseAccessKey(Value("user")).context, "");
}

TEST_F(AccessKeyRepositoryTest, TheExtendedAttributeRegistersInEachScope) {
  testing::TestOperationContext context;
  context.Update(1000, 1000, 1, "test", 022);
  SetCurrentOperationContext(&context);
  testing::LogCapture log;
  repository_.RegisterAccessKeyFromXattr("kelvane.access_key", Value("user"),
                                         /*default_permissions=*/true);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);
  EXPECT_EQ(log.Count("Registered access key for user with uid 1000"), 1);

  // Other scopes are refused under default_permissions, leaving the repository unchanged.
  for (const std::string& value :
       {Value("client"), Value("context", R"(,"access_context":"ctx")")}) {
    EXPECT_EQ(
        ErrnoOf([&] { repository_.RegisterAccessKeyFromXattr("kelvane.access_key", value, true); }),
        EINVAL);
  }
  EXPECT_EQ(log.Count("Can't register access key since default_permissions are enabled. "
                      "Mount with --no-default-permissions"),
            2);
  EXPECT_EQ(repository_.GetClientAccessKeyId(), "");
  EXPECT_TRUE(repository_.GetContextAccessKeys().empty());

  repository_.RegisterAccessKeyFromXattr("kelvane.access_key", Value("client"), false);
  EXPECT_EQ(repository_.GetClientAccessKeyId(), kKeyId);
  EXPECT_EQ(log.Count("Registered client access key AKIDabcdefghij012345"), 1);
  repository_.RegisterAccessKeyFromXattr("kelvane.access_key",
                                         Value("context", R"(,"access_context":"ctx")"), false);
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx").key_id, kKeyId);
  EXPECT_EQ(log.Count("Registered access key for access context ctx"), 1);

  EXPECT_EQ(ErrnoOf([&] {
              repository_.RegisterAccessKeyFromXattr("kelvane.access_key", Value("group"), false);
            }),
            EINVAL);
  EXPECT_EQ(log.Count("Access key registration with unknown scope group. Supported scopes: "
                      "user, client, context."),
            1);
  EXPECT_EQ(log.Count(kSecret), 0);
  ClearCurrentOperationContext();
}

TEST_F(AccessKeyRepositoryTest, DeregistrationFromTheAttributeAcceptsOnlyUserScope) {
  repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  EXPECT_EQ(
      ErrnoOf([&] { repository_.DeregisterAccessKeyForUserFromXattr(1000, Value("client")); }),
      EINVAL);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);
  repository_.DeregisterAccessKeyForUserFromXattr(1000, Value("user"));
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), "");
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), "");
}

}  // namespace
}  // namespace kelvane::rpc
