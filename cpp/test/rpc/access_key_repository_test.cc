/*
 * Tests the store of access keys and the parser for the JSON value that carries them. A key id
 * leads to a signing key and is held by the uid that registered it, while separate bindings lead
 * from a user, a client-wide default or a context handle to an id. Refusals on the extended
 * attribute path arrive as a PosixErrorException, whose number ErrnoOf extracts, and the reason
 * goes to the log, which must not show the secret.
 */
#include "rpc/access_key_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/md5.h"
#include "testing/log_capture.h"
#include "testing/scoped_environment_variable.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"

namespace kelvane::rpc {
namespace access_key_repository_test {

// Ids here have 20 characters and secrets 40. kSecret contains + and /, and the log checks search
// for its whole text.
const std::string kKeyId = "AKIDabcdefghij012345";
const std::string kOtherKeyId = "AKIDzzzzzzzzzz999999";
const std::string kSecret = "abcdefghijABCDEFGHIJ0123456789+/abcdefgh";
const std::string kOtherSecret = "0123456789012345678901234567890123456789";

// Gives the 16 digest bytes as they are, not as hex text, which is the form the repository
// returns.
std::string Md5String(const std::string& text) {
  std::string digest(kMd5DigestSize, '\0');
  Md5Of(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// A repository built with KELVANE_ACCESS_KEY unset, so that the caller's environment is moot.
class AccessKeyRepositoryTest : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, so the variable is already unset when the
  // repository's constructor reads it; swapping the two would let the caller's key in.
  testing::ScopedEnvironmentVariable variable_{"KELVANE_ACCESS_KEY", std::nullopt};
  AccessKeyRepository repository_;
};

// Returns 0 when the action throws nothing, so success and failure can share one table column.
// Other exception types pass through and fail the test. The exception text must be empty: the
// reason belongs in the log.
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
  // Both checks get each text, so an id must also fail as a secret and the reverse. The secrets
  // ending in = or - still have 40 characters, so they fail by that one character alone.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidAccessKeyId(c.text), c.valid_id) << c.text;
    EXPECT_EQ(IsValidAccessKeySecret(c.text), c.valid_secret) << c.text;
  }
  EXPECT_TRUE(IsAccessContext("@ctx"));
  EXPECT_FALSE(IsAccessContext("ctx@"));
  EXPECT_FALSE(IsAccessContext(""));
}

// A value must have two parts around one colon: a third part makes it malformed rather than being
// cut off. Unset and empty differ, as the empty value is logged as malformed. A valid key is bound
// to the process's effective uid.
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
    // The order matters: the variable has to be set and the log captured before the constructor
    // runs, since that is where the value is read and the line written.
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
  ASSERT_TRUE(repository_.RegisterAccessKey(kKeyId, kSecret, 0));
  // The lookup by id returns the derived key, not the secret. The secret's characters are hashed
  // as they stand, with no decoding first.
  const std::string signing_key = repository_.GetAccessKey(kKeyId);
  EXPECT_EQ(signing_key.size(), 16u);
  EXPECT_EQ(signing_key, Md5String(kSecret));
  EXPECT_EQ(signing_key, SigningKeyOf(kSecret));
  EXPECT_NE(signing_key, Md5String(kOtherSecret));
}

TEST_F(AccessKeyRepositoryTest, UserKeysTakePrecedenceOverTheClientKey) {
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), "");
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(0), "");
  // The last argument is the uid that owns the id, not a user the key is bound to.
  // SetClientAccessKeyId then makes the id the fallback for uids without a binding, root included,
  // so once 1000 has its own key, 1001 still gets kOtherKeyId.
  ASSERT_TRUE(repository_.RegisterAccessKey(kOtherKeyId, kOtherSecret, 0));
  repository_.SetClientAccessKeyId(kOtherKeyId);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kOtherKeyId);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(0), kOtherKeyId);
  ASSERT_TRUE(repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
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
  // One owner registers the id in every scope.
  ASSERT_TRUE(repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  // The owner uid must be 1000 again, as in the first registration: another uid would be refused
  // the id.
  ASSERT_TRUE(repository_.RegisterAccessKey(kKeyId, kSecret, 1000));
  repository_.SetClientAccessKeyId(kKeyId);
  ASSERT_TRUE(repository_.RegisterAccessKeyForContext("ctx", kKeyId, kSecret, 1000));
  // Both the user's binding and the id's entry in the key table go. Uid 1000 then falls back to
  // the client key id, for which the key lookup now gives an empty string.
  repository_.DeregisterAccessKeyForUser(1000, kKeyId);
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), "");
  EXPECT_TRUE(repository_.GetUserAccessKeys().empty());
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);  // the client key id stays
}

TEST_F(AccessKeyRepositoryTest, ContextKeysAreStoredUnderTheHandleAndAnswerOnlyToTheirUid) {
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx", 0), AccessKeyBinding{});
  // Registration takes the bare name and stores it with a leading @, the form lookups use. A wrong
  // uid gets the same empty binding as an unknown handle, so the result doesn't tell the two
  // apart.
  ASSERT_TRUE(repository_.RegisterAccessKeyForContext("ctx", kKeyId, kSecret, 0));
  const AccessKeyBinding expected{kKeyId, Md5String(kSecret)};
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx", 0), expected);
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx", 1000), AccessKeyBinding{});
  EXPECT_EQ(repository_.GetAccessKeyForContext("@other", 0), AccessKeyBinding{});
  EXPECT_EQ(repository_.GetContextAccessKeys(),
            (std::map<std::string, ContextAccessKey>{{"@ctx", ContextAccessKey{expected, 0}}}));
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), expected.signing_key);
  // A later registration for the same handle replaces the binding, and its uid.
  ASSERT_TRUE(repository_.RegisterAccessKeyForContext("ctx", kOtherKeyId, kOtherSecret, 1000));
  // Uid 1000 can replace what uid 0 bound to the handle because it brings a different key id:
  // ownership guards ids, not context names.
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx", 1000),
            (AccessKeyBinding{kOtherKeyId, Md5String(kOtherSecret)}));
  EXPECT_EQ(repository_.GetAccessKeyForContext("@ctx", 0), AccessKeyBinding{});
}

TEST_F(AccessKeyRepositoryTest, AKeyIdIsReKeyedOnlyByTheUidThatRegisteredIt) {
  ASSERT_TRUE(repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  // Every scope, and the same secret as well as another, is refused to other uids.
  EXPECT_FALSE(repository_.RegisterAccessKeyForUser(1001, kKeyId, kOtherSecret));
  EXPECT_FALSE(repository_.RegisterAccessKeyForUser(1001, kKeyId, kSecret));
  EXPECT_FALSE(repository_.RegisterAccessKey(kKeyId, kOtherSecret, 0));
  EXPECT_FALSE(repository_.RegisterAccessKeyForContext("ctx", kKeyId, kOtherSecret, 0));
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), Md5String(kSecret));
  EXPECT_EQ(repository_.GetUserAccessKeys().size(), 1u);
  EXPECT_TRUE(repository_.GetContextAccessKeys().empty());
  // Nor may another uid's deregistration take the id out of the key table.
  repository_.DeregisterAccessKeyForUser(1001, kKeyId);
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), Md5String(kSecret));
  // The owner may give it a new secret.
  EXPECT_TRUE(repository_.RegisterAccessKeyForUser(1000, kKeyId, kOtherSecret));
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), Md5String(kOtherSecret));
  // Once the owner has deregistered it, the id is free again.
  repository_.DeregisterAccessKeyForUser(1000, kKeyId);
  // Deregistration gives up ownership too, so uid 1001, refused above, can now take the id.
  EXPECT_TRUE(repository_.RegisterAccessKeyForUser(1001, kKeyId, kSecret));
}

// Pastes context_member in unescaped after the scope, so it must bring its own leading comma:
// scope context with ,"access_context":"ctx" gives an object that ends in
// "access_key_scope":"context","access_context":"ctx"}.
std::string Value(const std::string& scope, const std::string& context_member = "") {
  return R"({"access_key_id":")" + kKeyId + R"(","access_key_secret":")" + kSecret +
         R"(","access_key_scope":")" + scope + "\"" + context_member + "}";
}

// An array parses as JSON but has no members, so [1,2] is reported as lacking its id, which is
// checked before the others. Once an id is present, the messages about other missing members name
// it.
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
      // Valid syntax the JSON library still refuses.
      {"1e999", "Could not parse "},
      {R"({"access_key_id":1e999})", "Could not parse "},
      // Neither a syntax error nor the value around it shows the secret.
      {Value("user") + "}", "Could not parse "},
      {Value("user").substr(0, Value("user").size() - 1) + R"(,"x":1e999})", "Could not parse "},
      // A context name that is itself a handle.
      {Value("context", R"(,"access_context":"@ctx")"), nullptr},
  };
  for (const auto& c : kCases) {
    // A new capture for each case keeps the expected count at 1; a shared one would add up lines
    // that repeat, such as those on a missing id.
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
  // Without a context name, context scope fails to parse, while user scope gives an empty one.
  EXPECT_EQ(ParseAccessKey(Value("user")).context, "");
}

using testing::ScopedCaller;

// Checks the three kinds of binding and the key table, the latter for kKeyId alone, the id that
// the refused values carry.
void ExpectEmpty(const AccessKeyRepository& repository, const std::string& label) {
  EXPECT_TRUE(repository.GetUserAccessKeys().empty()) << label;
  EXPECT_TRUE(repository.GetContextAccessKeys().empty()) << label;
  EXPECT_EQ(repository.GetClientAccessKeyId(), "") << label;
  EXPECT_EQ(repository.GetAccessKey(kKeyId), "") << label;
}

TEST_F(AccessKeyRepositoryTest, TheExtendedAttributeRegistersWhatTheCallerMay) {
  const std::string context_value = Value("context", R"(,"access_context":"ctx")");
  const char* const kDefaultPermissions =
      "Can't register access key since default_permissions are enabled. Mount with "
      "--no-default-permissions";
  // User scope is open to the caller's own uid whatever default_permissions says. Client and
  // context scope need uid 0 and default_permissions off: root with it on gets EINVAL, uid 1000
  // with it off gets EPERM.
  const struct {
    uid_t uid;
    std::string value;
    bool default_permissions;
    int error;  // 0: registered
    std::string log_line;
  } kCases[] = {
      {1000, Value("user"), true, 0, "Registered access key for user with uid 1000"},
      {1000, Value("user"), false, 0, "Registered access key for user with uid 1000"},
      {0, Value("client"), false, 0, "Registered client access key AKIDabcdefghij012345"},
      {0, context_value, false, 0, "Registered access key for access context ctx"},
      {0, Value("client"), true, EINVAL, kDefaultPermissions},
      {0, context_value, true, EINVAL, kDefaultPermissions},
      {1000, Value("client"), false, EPERM,
       "Can't register access key AKIDabcdefghij012345 with scope client for uid 1000: only "
       "root may register client and context keys"},
      {1000, context_value, false, EPERM,
       "Can't register access key AKIDabcdefghij012345 with scope context for uid 1000: only "
       "root may register client and context keys"},
      {0, Value("group"), false, EINVAL,
       "Access key registration with unknown scope group. Supported scopes: user, client, "
       "context."},
  };
  for (const auto& c : kCases) {
    const std::string label = std::to_string(c.uid) + " " + c.value;
    ScopedCaller caller(c.uid);
    testing::LogCapture log;
    // Each case needs a new repository, because the first one gives kKeyId to uid 1000 and the
    // later ones as root would then fail with EPERM. The fixture still matters here, as its member
    // keeps the environment variable unset.
    AccessKeyRepository repository;
    EXPECT_EQ(ErrnoOf([&] {
                repository.RegisterAccessKeyFromXattr("kelvane.access_key", c.value,
                                                      c.default_permissions);
              }),
              c.error)
        << label;
    EXPECT_EQ(log.Count(c.log_line), 1) << label;
    EXPECT_EQ(log.Count(kSecret), 0) << label;
    if (c.error != 0) {
      ExpectEmpty(repository, label);
      continue;
    }
    EXPECT_EQ(repository.GetAccessKey(kKeyId), Md5String(kSecret)) << label;
    const std::string scope = ParseAccessKey(c.value).scope;
    if (scope == "user") {
      EXPECT_EQ(repository.GetAccessKeyIdForUser(c.uid), kKeyId) << label;
      EXPECT_EQ(repository.GetAccessKeyIdForUser(c.uid + 1), "") << label;
    } else if (scope == "client") {
      EXPECT_EQ(repository.GetClientAccessKeyId(), kKeyId) << label;
      EXPECT_EQ(repository.GetAccessKeyIdForUser(1234), kKeyId) << label;
    } else {
      EXPECT_EQ(repository.GetAccessKeyForContext("@ctx", c.uid).key_id, kKeyId) << label;
    }
  }
}

TEST_F(AccessKeyRepositoryTest, TheExtendedAttributeCannotReKeyAnotherUsersKeyId) {
  {
    // The block ends this caller's scope before the loop sets up others. Uid 1000 becomes the
    // owner of kKeyId here.
    ScopedCaller owner(1000);
    repository_.RegisterAccessKeyFromXattr("kelvane.access_key", Value("user"), false);
  }
  const std::string other_secret_value = R"({"access_key_id":")" + kKeyId +
                                         R"(","access_key_secret":")" + kOtherSecret +
                                         R"(","access_key_scope":"user"})";
  // Root is refused as well: being allowed to use client and context scope doesn't let uid 0 take
  // an id that another uid owns. The cases run on one repository, so the checks after the loop
  // show that no refusal left a trace.
  const struct {
    uid_t uid;
    std::string value;
  } kCases[] = {
      {1001, other_secret_value},
      {1001, Value("user")},
      {0, Value("client")},
      {0, Value("context", R"(,"access_context":"ctx")")},
  };
  for (const auto& c : kCases) {
    ScopedCaller caller(c.uid);
    testing::LogCapture log;
    EXPECT_EQ(ErrnoOf([&] {
                repository_.RegisterAccessKeyFromXattr("kelvane.access_key", c.value, false);
              }),
              EPERM)
        << c.value;
    EXPECT_EQ(log.Count("Can't register access key AKIDabcdefghij012345 for uid " +
                        std::to_string(c.uid) + ": the key id is registered by another user"),
              1)
        << c.value;
  }
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), Md5String(kSecret));
  EXPECT_EQ(repository_.GetUserAccessKeys(),
            (std::map<uid_t, AccessKeyBinding>{{1000, {kKeyId, Md5String(kSecret)}}}));
  EXPECT_EQ(repository_.GetClientAccessKeyId(), "");
  EXPECT_TRUE(repository_.GetContextAccessKeys().empty());
}

TEST_F(AccessKeyRepositoryTest, TheExtendedAttributeNeedsAnOperationContext) {
  // The caller's uid comes from the operation context, so without one there is nobody to register
  // for and the call fails with EPERM. The assertion makes sure that no context is left on this
  // thread.
  ASSERT_EQ(GetCurrentOperationContext(), nullptr);
  EXPECT_EQ(ErrnoOf([&] {
              repository_.RegisterAccessKeyFromXattr("kelvane.access_key", Value("user"), false);
            }),
            EPERM);
  ExpectEmpty(repository_, "no context");
}

TEST_F(AccessKeyRepositoryTest, DeregistrationFromTheAttributeAcceptsOnlyUserScope) {
  ASSERT_TRUE(repository_.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  // The refused scope must leave the binding in place, which the next check shows. With user
  // scope, the binding and the entry in the key table both go, as in a direct call to
  // DeregisterAccessKeyForUser.
  EXPECT_EQ(
      ErrnoOf([&] { repository_.DeregisterAccessKeyForUserFromXattr(1000, Value("client")); }),
      EINVAL);
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), kKeyId);
  repository_.DeregisterAccessKeyForUserFromXattr(1000, Value("user"));
  EXPECT_EQ(repository_.GetAccessKeyIdForUser(1000), "");
  EXPECT_EQ(repository_.GetAccessKey(kKeyId), "");
}

}  // namespace access_key_repository_test
}  // namespace kelvane::rpc
