/*
 * Checks how a PosixOperationContext turns its caller into UserCredentials. A test fills a context
 * through Update and the setters, passes it to Generate with a RecordingCredentialsCache, and then
 * looks at both the credentials and the cache's counters, which show whether a lookup took place.
 * An access key id set on the context wins over explicit names, and explicit names or a key
 * registered for the uid make the cache lookup unnecessary. The last test leaves out the
 * subclass's own groups, so the base class has to find them on the host.
 */
#include "posix/posix_operation_context.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acls/credentials_cache.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"

namespace kelvane {
namespace posix_operation_context_test {

// What an embedding layer adds: the caller's supplementary groups and cloning.
class CallerContext : public PosixOperationContext {
 public:
  explicit CallerContext(std::vector<uint32_t> supplementary_gids = {})
      : supplementary_gids_(std::move(supplementary_gids)) {}
  CallerContext(const CallerContext& other) = default;

  // Appends, so ids already in the vector survive. The call count lets a test prove that the
  // groups were not fetched when explicit names made them needless.
  void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) override {
    ++supplementary_calls_;
    group_ids->insert(group_ids->end(), supplementary_gids_.begin(), supplementary_gids_.end());
  }
  // The caller owns the new object. Copying takes the base class's state along, explicit names
  // included, and also the current call count.
  OperationContext* Clone() override { return new CallerContext(*this); }
  using PosixOperationContext::SetStoredUsername;

  int supplementary_calls() const { return supplementary_calls_; }

 private:
  std::vector<uint32_t> supplementary_gids_;
  int supplementary_calls_ = 0;
};

// Answers lookups with "user<uid>", the group "group<gid>" and one group per supplementary id
// the request's callable gives; records what it was asked.
class RecordingCredentialsCache : public CredentialsCache {
 public:
  // The primary group comes first and the supplementary ones follow in the order the callable
  // gives them, with duplicates kept, so a test that sees no duplicate knows the context removed
  // it. The callable is tested before use because a request may come without one.
  pbrpc::UserCredentials Lookup(const CredentialsLookupRequest& request) override {
    ++lookups;
    last_uid = request.uid;
    last_gid = request.gid;
    pbrpc::UserCredentials credentials;
    credentials.set_username("user" + std::to_string(request.uid));
    credentials.add_groups("group" + std::to_string(request.gid));
    std::vector<int32_t> supplementary;
    if (request.supplementary_gids) request.supplementary_gids(&supplementary);
    for (int32_t gid : supplementary) credentials.add_groups("group" + std::to_string(gid));
    return credentials;
  }
  uint32_t UsernameToUID(const std::string&) override { return kUnknownId; }
  uint32_t GroupnameToGID(const std::string&) override { return kUnknownId; }
  std::string UIDToUsername(uint32_t uid) override {
    // Counted apart from Lookup, so that a query for a single name can be told from a lookup of
    // full credentials.
    ++name_lookups;
    return "user" + std::to_string(uid);
  }
  std::string GIDToGroupname(uint32_t gid) override { return "group" + std::to_string(gid); }

  int lookups = 0;
  int name_lookups = 0;
  uint32_t last_uid = 0;
  uint32_t last_gid = 0;
};

// GenerateUserCredentials returns a raw pointer that the caller must free; taking it into a
// unique_ptr here spares the tests from doing so.
std::unique_ptr<pbrpc::UserCredentials> Generate(OperationContext* context,
                                                 CredentialsCache* cache) {
  return std::unique_ptr<pbrpc::UserCredentials>(context->GenerateUserCredentials(cache));
}

// Copies the repeated field into a vector, so that one comparison covers the order and the number
// of groups.
std::vector<std::string> Groups(const pbrpc::UserCredentials& credentials) {
  return {credentials.groups().begin(), credentials.groups().end()};
}

// Names are set as well, to show that the key id displaces them: no user name and no group goes
// out, while the tenant domain still does.
TEST(PosixOperationContextTest, ContextAccessKeyGivesOnlyTheKeyId) {
  RecordingCredentialsCache cache;
  CallerContext context;
  context.Update(1000, 100, 1, "test", 022);
  context.SetNames("alice", "users");
  context.SetAccessKeyId("AKIDCONTEXT000000001");
  context.SetTenantDomain("tenant.example");

  auto credentials = Generate(&context, &cache);
  EXPECT_EQ(credentials->access_key_id(), "AKIDCONTEXT000000001");
  EXPECT_FALSE(credentials->has_username());
  EXPECT_EQ(credentials->groups_size(), 0);
  EXPECT_EQ(credentials->tenant_domain(), "tenant.example");
  EXPECT_EQ(cache.lookups, 0);
  // The stored user name follows the credentials.
  EXPECT_EQ(context.GetStoredUsername(), "");
}

// The supplementary ids 7 and 8 are there to be ignored. Names given through SetNames are complete
// by themselves, so neither the cache nor GetSupplementaryGroupIds is asked.
TEST(PosixOperationContextTest, ExplicitNamesGiveExactlyOneGroup) {
  RecordingCredentialsCache cache;
  CallerContext context({7, 8});
  context.Update(1000, 100, 1, "test", 022);
  context.SetNames("alice", "users");

  auto credentials = Generate(&context, &cache);
  EXPECT_EQ(credentials->username(), "alice");
  EXPECT_EQ(Groups(*credentials), std::vector<std::string>{"users"});
  EXPECT_FALSE(credentials->has_access_key_id());
  EXPECT_EQ(cache.lookups, 0);
  EXPECT_EQ(context.supplementary_calls(), 0);
}

// With neither names nor a key, uid 4321 and gid 55 go to Lookup, whose callable leads back to
// GetSupplementaryGroupIds for 7 and 8. The name that comes back is also kept as the stored user
// name.
TEST(PosixOperationContextTest, CacheLookupWithPrimaryAndSupplementaryGroups) {
  RecordingCredentialsCache cache;
  CallerContext context({7, 8});
  context.Update(4321, 55, 1, "test", 022);

  auto credentials = Generate(&context, &cache);
  EXPECT_EQ(cache.lookups, 1);
  EXPECT_EQ(cache.last_uid, 4321u);
  EXPECT_EQ(cache.last_gid, 55u);
  EXPECT_EQ(credentials->username(), "user4321");
  EXPECT_EQ(Groups(*credentials), (std::vector<std::string>{"group55", "group7", "group8"}));
  EXPECT_EQ(context.supplementary_calls(), 1);
  EXPECT_EQ(context.GetStoredUsername(), "user4321");
}

TEST(PosixOperationContextTest, AccessKeyRegisteredForTheUidReplacesTheNames) {
  constexpr uid_t kUid = 48213;
  const std::string key_id = "AKIDREGISTERED000001";
  // The repository is shared by the whole process, so a key registered here would stay in force
  // for later tests that use the same uid.
  rpc::AccessKeyRepository& repository = rpc::AccessKeyRepository::GetInstance();
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(kUid, key_id,
                                                  "abcdefghijABCDEFGHIJ0123456789abcdefghij"));
  RecordingCredentialsCache cache;
  CallerContext context;
  context.Update(static_cast<int32_t>(kUid), 55, 1, "test", 022);
  // Leaves an old name in place, so the empty value expected at the end proves that it was cleared
  // and not merely never set.
  context.SetStoredUsername("someone earlier");

  auto credentials = Generate(&context, &cache);
  // Done before the checks, which need only the credentials already produced, so the shared
  // repository is restored whatever they find.
  repository.DeregisterAccessKeyForUser(kUid, key_id);
  EXPECT_EQ(credentials->access_key_id(), key_id);
  EXPECT_FALSE(credentials->has_username());
  EXPECT_EQ(credentials->groups_size(), 0);
  EXPECT_EQ(cache.lookups, 0);
  EXPECT_EQ(context.GetStoredUsername(), "");
}

// The client address wins when both are given, and the tenant domain goes out only without one. An
// empty string leaves its field unset, which is why presence is checked apart from the value.
TEST(PosixOperationContextTest, ClientAddressOrTenantDomainNeverBoth) {
  struct Case {
    const char* client_address;
    const char* tenant_domain;
    const char* want_ip_address;  // null: unset
    const char* want_tenant_domain;
  };
  const Case cases[] = {
      {"10.0.0.7", "tenant.example", "10.0.0.7", nullptr},
      {"10.0.0.7", "", "10.0.0.7", nullptr},
      {"", "tenant.example", nullptr, "tenant.example"},
      {"", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_address) + " / " + c.tenant_domain);
    RecordingCredentialsCache cache;
    CallerContext context;
    context.Update(1000, 100, 1, "test", 022);
    context.SetNames("alice", "users");
    context.SetClientAddress(c.client_address);
    context.SetTenantDomain(c.tenant_domain);

    auto credentials = Generate(&context, &cache);
    EXPECT_EQ(credentials->has_ip_address(), c.want_ip_address != nullptr);
    if (c.want_ip_address != nullptr) {
      EXPECT_EQ(credentials->ip_address(), c.want_ip_address);
    }
    EXPECT_EQ(credentials->has_tenant_domain(), c.want_tenant_domain != nullptr);
    if (c.want_tenant_domain != nullptr) {
      EXPECT_EQ(credentials->tenant_domain(), c.want_tenant_domain);
    }
    EXPECT_EQ(credentials->username(), "alice");
  }
}

// After Update alone the name comes from UIDToUsername and is stored. Once SetNames has been
// called the explicit name is returned, and the counter staying at 1 shows that the cache was not
// asked again.
TEST(PosixOperationContextTest, GetUsernameAsksTheCacheUnlessNamesAreExplicit) {
  RecordingCredentialsCache cache;
  CallerContext context;
  context.Update(1234, 100, 1, "test", 022);
  EXPECT_EQ(context.GetUsername(&cache), "user1234");
  EXPECT_EQ(cache.name_lookups, 1);
  EXPECT_EQ(context.GetStoredUsername(), "user1234");

  context.SetNames("alice", "users");
  EXPECT_EQ(context.GetUsername(&cache), "alice");
  EXPECT_EQ(cache.name_lookups, 1);

  // A clone answers for the same caller.
  std::unique_ptr<OperationContext> clone(context.Clone());
  auto credentials = Generate(clone.get(), &cache);
  EXPECT_EQ(credentials->username(), "alice");
  EXPECT_EQ(Groups(*credentials), std::vector<std::string>{"users"});
}

// An embedding layer that learns no groups with its requests: the context asks the host.
class HostCallerContext : public PosixOperationContext {
 public:
  OperationContext* Clone() override { return new HostCallerContext(*this); }
};

// Each group is followed by a comma, the last one too, so "group4294967295," equals the result
// only if no further group was added.
std::string JoinedGroups(const pbrpc::UserCredentials& credentials) {
  std::string text;
  for (const std::string& group : credentials.groups()) text += group + ",";
  return text;
}

// Runs in a forked child: becomes a caller the user database does not know (uid 54321,
// primary group 24, supplementary groups 4 and 27) and prints the groups its credentials name.
void PrintGroupsOfAnUnknownCallerAndExit() {
  // Group 24 is listed here and is also the primary group. The expected output names it once, in
  // first place, so the context must not pass it on again as a supplementary group.
  const gid_t groups[] = {4, 24, 27};
  // The groups have to change before the uid: once setresuid gives up root, the process may no
  // longer set them.
  if (setgroups(3, groups) != 0 || setresgid(24, 24, 24) != 0 ||
      setresuid(54321, 54321, 54321) != 0) {
    std::fprintf(stderr, "could not become the caller\n");
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process. Status 2 makes the expectation of status 0 fail.
    _exit(2);
  }
  RecordingCredentialsCache cache;
  HostCallerContext context;
  context.Update(54321, 24, getpid(), "test", 022);
  // Written to stderr because that is the stream EXPECT_EXIT matches against its pattern.
  std::fprintf(stderr, "groups %s\n", JoinedGroups(*Generate(&context, &cache)).c_str());
  _exit(0);
}

TEST(PosixOperationContextTest, WithoutGroupsOfItsOwnTheContextTakesTheCallersHostGroups) {
  {
    SCOPED_TRACE("no numeric caller");
    RecordingCredentialsCache cache;
    HostCallerContext context;
    // As an unsigned 32-bit id -1 reads as 4294967295. No host groups may be added for such a
    // caller, although the pid is that of a real process.
    context.Update(-1, -1, getpid(), "test", 022);
    EXPECT_EQ(JoinedGroups(*Generate(&context, &cache)), "group4294967295,");
  }
  // Placed after the first part, so that part still runs without root.
  if (geteuid() != 0) GTEST_SKIP() << "setting a process's groups needs root";
  // Its groups come from its thread's status file.
  EXPECT_EXIT(PrintGroupsOfAnUnknownCallerAndExit(), ::testing::ExitedWithCode(0),
              "groups group24,group4,group27,\n");
}

}  // namespace posix_operation_context_test
}  // namespace kelvane
