/*
 * Compares the masked text of protobuf messages with complete expected strings, in single-line and
 * multi-line layout. The messages hold secrets at the top level, in nested messages, in repeated
 * elements and not at all. As whole strings are compared, a leaked secret and a lost plain field
 * both fail.
 */
#include "base/secret_replace_printer.h"

#include <gtest/gtest.h>

#include "registry/DIRDATAMODEL.pb.h"
#include "registry/USERDATAMODEL.pb.h"

namespace kelvane::rpc {
namespace secret_replace_printer_test {

// The same mask stands for a 32-character hash and an empty salt, so the output does not give away
// a secret's length.
const std::string kMasked = std::string("\"") + kSecretMask + "\"";

kelvane::pbrpc::db::UserConfiguration User() {
  kelvane::pbrpc::db::UserConfiguration user;
  user.set_id("alice");
  user.set_password_hash("5f933566e6a228758725650790720349");
  user.set_salt("");  // set but empty: still a secret
  user.set_email("alice@example.com");
  auto* key = user.add_access_key_credentials();
  key->set_access_key_id("AKIA-ALICE");
  key->set_secret_access_key("wJalrXUtnFEMI");
  return user;
}

TEST(SecretReplacePrinterTest, SecretStringsAreMaskedAndPlainFieldsShownInBothForms) {
  // The single-line form puts a space after each field and closing brace, including the last.
  EXPECT_EQ(MessageToMaskedText(User(), /*single_line=*/true),
            "id: \"alice\" password_hash: " + kMasked + " salt: " + kMasked +
                " email: \"alice@example.com\" access_key_credentials { access_key_id: "
                "\"AKIA-ALICE\" secret_access_key: " + kMasked + " } ");
  EXPECT_EQ(MessageToMaskedText(User(), /*single_line=*/false),
            "id: \"alice\"\npassword_hash: " + kMasked + "\nsalt: " + kMasked +
                "\nemail: \"alice@example.com\"\naccess_key_credentials {\n  access_key_id: "
                "\"AKIA-ALICE\"\n  secret_access_key: " + kMasked + "\n}\n");
}

TEST(SecretReplacePrinterTest, EveryElementOfARepeatedSecretIsMaskedButNumbersAndEnumsAreNot) {
  kelvane::dir::db::SharedSecrets secrets;
  for (int i = 0; i < 2; ++i) {
    auto* secret = secrets.add_shared_secret();
    // Two control bytes and six letters make the length of 8.
    secret->set_shared_secret(std::string("\x01\x02secret", 8));
    secret->set_created_global_timestamp_ms(1000 + i);
    secret->set_hash_function(kelvane::dir::db::SharedSecrets::SHA2);
  }
  const std::string text = MessageToMaskedText(secrets, /*single_line=*/true);
  EXPECT_EQ(text, "shared_secret { shared_secret: " + kMasked +
                      " created_global_timestamp_ms: 1000 hash_function: SHA2 } "
                      "shared_secret { shared_secret: " + kMasked +
                      " created_global_timestamp_ms: 1001 hash_function: SHA2 } ");
  // The closing quote keeps the search from matching the field name shared_secret, which is never
  // followed by a quote.
  EXPECT_EQ(text.find("secret\""), std::string::npos);
}

TEST(SecretReplacePrinterTest, AbsentSecretsAreNotPrinted) {
  kelvane::pbrpc::db::UserConfiguration user;
  user.set_id("bob");
  // An unset secret gets no mask, so the text still tells unset from empty.
  EXPECT_EQ(MessageToMaskedText(user, /*single_line=*/true), "id: \"bob\" ");
}

}  // namespace secret_replace_printer_test
}  // namespace kelvane::rpc
