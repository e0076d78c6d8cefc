/*
 * Pins the length limit on access-list principals, first for single names and then for whole
 * lists, including the value 0 that switches the limit off.
 */
#include "acls/acl_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_option.h"

namespace kelvane {
namespace acl_checks_test {

pbrpc::AccessControlList MakeAcl(std::initializer_list<std::string> principals) {
  pbrpc::AccessControlList acl;
  for (const std::string& principal : principals) {
    auto* entry = acl.add_entries();
    entry->set_principal(principal);
    entry->set_type(pbrpc::AccessControlList::ALLOW);
  }
  return acl;
}

TEST(AclChecksTest, PrincipalLengthAgainstTheLimit) {
  struct Case {
    unsigned long limit;
    std::string principal;
    bool valid;
  };
  // The limit is inclusive and counts the whole string in bytes: at 8, "12345678" passes and
  // "123456789" fails, as does the 15-byte "user@longdomain", domain included.
  const Case cases[] = {
      {8, "", true},
      {8, "12345678", true},
      {8, "123456789", false},
      {8, "user@longdomain", false},
      {1, "a", true},
      {1, "ab", false},
      {0, std::string(100000, 'p'), true},  // 0: no limit
  };
  for (const Case& c : cases) {
    testing::ScopedOption<unsigned long> limit(&kCheckAclPrincipalMaxLength, c.limit);
    EXPECT_EQ(checks::IsValidAclPrincipal(c.principal), c.valid)
        << "limit " << c.limit << ", principal of " << c.principal.size() << " bytes";
  }
}

TEST(AclChecksTest, AclIsValidOnlyWhenEveryPrincipalIs) {
  testing::ScopedOption<unsigned long> limit(&kCheckAclPrincipalMaxLength, 8);
  EXPECT_TRUE(checks::IsValid(MakeAcl({})));
  EXPECT_TRUE(checks::IsValid(MakeAcl({"alice", "12345678"})));
  // The long name is tried in last and in first place, so a check that looks at just one end of
  // the list fails.
  EXPECT_FALSE(checks::IsValid(MakeAcl({"alice", "123456789"})));
  EXPECT_FALSE(checks::IsValid(MakeAcl({"123456789", "alice"})));
  // The same list that was refused above now passes.
  testing::ScopedOption<unsigned long> unlimited(&kCheckAclPrincipalMaxLength, 0);
  EXPECT_TRUE(checks::IsValid(MakeAcl({"alice", "123456789"})));
}

}  // namespace acl_checks_test
}  // namespace kelvane
