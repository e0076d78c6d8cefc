/*
 * Checks the HTML page that lists the registered access key ids by scope: user, context and
 * client. The first test fills a new repository for each case, renders the page, cuts it into
 * sections at the headings and compares the end of each section with markup built by the helpers.
 * It then searches the whole page for the secrets and the signing keys derived from them. The
 * second test covers the page's fixed texts and properties with an empty repository, and the page
 * that GetUsersStatusPage returns.
 */
#include "rpc/users_status_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rpc/access_key_repository.h"
#include "testing/scoped_environment_variable.h"

namespace kelvane::rpc {
namespace users_status_page_test {

const std::string kKeyId = "AKIDabcdefghij012345";
const std::string kOtherKeyId = "AKIDzzzzzzzzzz999999";
const std::string kSecret = "abcdefghijABCDEFGHIJ0123456789+/abcdefgh";
const std::string kOtherSecret = "0123456789012345678901234567890123456789";

const char kNone[] = "<p><i>None registered</i></p>";
const char kUserHeading[] = "<h3>Users bound to access key (<i>user</i> scope)</h3>";
const char kContextHeading[] =
    "<h3>Access contexts bound to access key (<i>context</i> scope)</h3>";
const char kClientHeading[] = "<h3>Global access key (<i>client</i> scope)</h3>";

// The part of `page` from `heading` up to the next "<h3>" (or the end).
std::string Section(const std::string& page, const std::string& heading) {
  const size_t start = page.find(heading);
  // A missing heading gives an empty section. Every expected tail has text, so the comparison then
  // fails instead of passing unnoticed.
  if (start == std::string::npos) return "";
  // The heading itself begins with <h3>, so a search from its start would find it again and leave
  // the section empty.
  const size_t end = page.find("<h3>", start + heading.size());
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Table(const char* first_column, const std::vector<std::string>& rows) {
  std::string table =
      "<table class='mainTable'>\n<tr class='mainTable' style='font-weight: bold'><td>" +
      std::string(first_column) + "</td><td>access key id</td></tr>\n";
  for (const std::string& row : rows) table += row;
  return table + "</table>\n";
}

// Both cells go in as they are, so a caller has to pass a handle already escaped and with its
// leading @.
std::string Row(const std::string& first, const std::string& key_id) {
  return "<tr class='mainTable' style=''><td>" + first + "</td><td>" + key_id + "</td></tr>\n";
}

TEST(UsersStatusPageTest, EachScopeShowsItsKeyIdsOrNone) {
  // The tails are compared with the end of a section only. The explanations before them may change
  // freely, but nothing may follow the table or the text for an empty scope.
  const struct {
    const char* name;
    std::function<void(AccessKeyRepository*)> fill;
    std::string user_section_tail;
    std::string context_section_tail;
    std::string client_section_tail;
  } kCases[] = {
      {"empty", [](AccessKeyRepository*) {}, kNone, kNone, kNone},
      {"context keys only",
       [](AccessKeyRepository* r) {
         // Registered in the reverse of the expected order, so a page in order of registration
         // fails. A failed ASSERT_TRUE leaves only this lambda; the checks of the case still run.
         ASSERT_TRUE(r->RegisterAccessKeyForContext("zeta", kKeyId, kSecret, 0));
         ASSERT_TRUE(r->RegisterAccessKeyForContext("Alpha", kOtherKeyId, kOtherSecret, 0));
       },
       kNone,
       // Byte-wise order of the handles: upper case first.
       Table("handle", {Row("@Alpha", kOtherKeyId), Row("@zeta", kKeyId)}), kNone},
      {"user keys only",
       [](AccessKeyRepository* r) {
         // 1000 comes first both by registration and as text, so only a comparison of numbers puts
         // 99 ahead of it.
         ASSERT_TRUE(r->RegisterAccessKeyForUser(1000, kKeyId, kSecret));
         ASSERT_TRUE(r->RegisterAccessKeyForUser(99, kOtherKeyId, kOtherSecret));
       },
       // Ascending uid order, not text order.
       Table("uid", {Row("99", kOtherKeyId), Row("1000", kKeyId)}), kNone, kNone},
      {"one key id in every scope",
       [](AccessKeyRepository* r) {
         // Uid 0 is listed like any other uid, and a key id already shown in one scope is shown
         // again in the next.
         ASSERT_TRUE(r->RegisterAccessKeyForUser(0, kKeyId, kSecret));
         ASSERT_TRUE(r->RegisterAccessKeyForContext("ctx", kKeyId, kSecret, 0));
         ASSERT_TRUE(r->RegisterAccessKey(kKeyId, kSecret, 0));
         r->SetClientAccessKeyId(kKeyId);
       },
       Table("uid", {Row("0", kKeyId)}), Table("handle", {Row("@ctx", kKeyId)}),
       "<p>Access key id for all uids:" + kKeyId + "</p>"},
      {"outside text in a handle",
       [](AccessKeyRepository* r) {
         ASSERT_TRUE(r->RegisterAccessKeyForContext("<b>x&y", kKeyId, kSecret, 0));
       },
       kNone, Table("handle", {Row("@&lt;b&gt;x&amp;y", kKeyId)}), kNone},
  };
  for (const auto& c : kCases) {
    // Declared ahead of the repository, so it outlives it, and a key set in the environment of the
    // test run has no part in the result.
    testing::ScopedEnvironmentVariable variable("KELVANE_ACCESS_KEY", std::nullopt);
    AccessKeyRepository repository;
    c.fill(&repository);
    UsersStatusPage page(&repository);
    const std::string body = page.GenerateStatusPage("");
    EXPECT_TRUE(body.starts_with("<h2>Access keys</h2>" + std::string(kUserHeading))) << c.name;
    const std::string user = Section(body, kUserHeading);
    const std::string context = Section(body, kContextHeading);
    const std::string client = Section(body, kClientHeading);
    EXPECT_TRUE(user.ends_with(c.user_section_tail)) << c.name << "\n" << user;
    EXPECT_TRUE(context.ends_with(c.context_section_tail)) << c.name << "\n" << context;
    EXPECT_TRUE(client.ends_with(c.client_section_tail)) << c.name << "\n" << client;
    // A section ends at the next heading, so this fails if another section follows the client one.
    EXPECT_TRUE(body.ends_with(client)) << c.name;
    // Key ids only: no signing key, raw or escaped, ever reaches the page.
    for (const std::string& secret : {kSecret, kOtherSecret}) {
      const std::string signing_key = SigningKeyOf(secret);
      EXPECT_EQ(body.find(signing_key), std::string::npos) << c.name;
      // The first four bytes alone also catch a key that is cut short or altered further on.
      EXPECT_EQ(body.find(signing_key.substr(0, 4)), std::string::npos) << c.name;
      EXPECT_EQ(body.find(secret), std::string::npos) << c.name;
      std::string hex;
      // The byte is unsigned because a signed char from 0x80 up would shift to a negative index.
      // 0xaf gives 10 and 15, hence "af".
      for (unsigned char byte : signing_key) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
      }
      EXPECT_EQ(body.find(hex), std::string::npos) << c.name;
    }
  }
}

TEST(UsersStatusPageTest, TheExplanationsNameTheToolAndEscapeThePlaceholders) {
  testing::ScopedEnvironmentVariable variable("KELVANE_ACCESS_KEY", std::nullopt);
  AccessKeyRepository repository;
  UsersStatusPage page(&repository);
  EXPECT_EQ(page.GetUri(), "/users");
  EXPECT_EQ(page.GetTitle(), "Users");
  EXPECT_FALSE(page.IsHidden());
  const std::string body = page.GenerateStatusPage("");
  EXPECT_NE(body.find("identity with <i>kelvane-info whoami</i>. All other users"),
            std::string::npos)
      << body;
  // Unescaped, a browser would take <handle> for a tag and not show it.
  EXPECT_NE(body.find("accessing the mount point as  &lt;handle&gt;@&lt;volume-uuid&gt;. "),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("(<i>allow_other</i>).</p>"), std::string::npos) << body;
  // Repeated calls have to give the same page, not a new one each time.
  EXPECT_EQ(GetUsersStatusPage(), GetUsersStatusPage());
  EXPECT_EQ(GetUsersStatusPage()->GetUri(), "/users");
}

}  // namespace users_status_page_test
}  // namespace kelvane::rpc
