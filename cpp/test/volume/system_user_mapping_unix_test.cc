// CredentialsCacheUnix over a small in-process user database installed in place of the C
// library's: it counts the calls (to see what is cached), fails on request and can hold a
// call until the test lets it go (to see which locks a resolution holds).
// It stays with the volume's tests, which the thread-sanitizer pass also runs.
#include "acls/system_user_mapping_unix.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "pbrpc/RPC.pb.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "volume/user_database.h"

namespace kelvane {
namespace system_user_mapping_unix_test {

// Tests the credentials cache by watching when it goes to the user database. The four fake lookup
// functions reach the current test's state through one global pointer, pass through a common entry
// step that counts, holds or fails the call, and only then search two small constant tables. Tests
// compare the call count before and after an operation to tell a cached answer from a fresh
// resolution, and move a fake clock to cross expiry limits. The fixture must set the pointer
// before the cache can call the fakes, and clear it only once the system functions are back.
struct FakeUser {
  uint32_t uid;
  uint32_t gid;
  const char* name;
};
struct FakeGroup {
  uint32_t gid;
  const char* name;
};

// Ids 5000 to 5002 and the names "x-user" and "x-group" are in neither table; the tests for
// unknown ids and explicit names depend on that.
constexpr FakeUser kUsers[] = {
    {0, 0, "root"}, {1000, 100, "alice"}, {1001, 100, "bob"}, {1002, 50, "carol"}};
constexpr FakeGroup kGroups[] = {{0, "root"}, {10, "wheel"}, {50, "staff"}, {100, "users"}};

// The database's state, shared by the fake functions (plain functions, no captures).
struct FakeDatabase {
  // The counters and the error are atomic because several threads call the fakes at once and these
  // fields are accessed without the mutex.
  std::atomic<int> user_calls{0};
  std::atomic<int> group_calls{0};
  std::atomic<int> fail_errno{0};  // returned by every call while non-zero

  // A call whose key (an id in decimal, or a name) equals `hold_key` waits until released.
  Mutex mutex;
  // Serves both directions: a held call announces itself to the test, and the test's release wakes
  // the held call. Waiters recheck their own flag, so a wakeup meant for the other side does no
  // harm.
  ConditionVariable changed;
  std::string hold_key;   // guarded by mutex; empty: hold nothing
  bool held = false;      // guarded by mutex
  bool released = false;  // guarded by mutex

  // Adds two separate loads, so the sum is exact only while no call is in progress.
  int calls() const { return user_calls.load() + group_calls.load(); }

  // Runs at the start of every call.
  int Enter(std::atomic<int>* counter, const std::string& key) {
    // Counted before any wait or failure, so a call that returns an error still shows up in the
    // totals.
    counter->fetch_add(1);
    {
      MutexLock lock(&mutex);
      // User and group calls share one key space: holding "50" would stop a lookup of uid 50 as
      // well as one of gid 50.
      if (!hold_key.empty() && key == hold_key) {
        held = true;
        changed.NotifyAll();
        while (!released) changed.Wait(&lock);
      }
    }
    // Read after the wait, so an error set while a call is held applies to that call too.
    return fail_errno.load();
  }

  // Call this before starting the thread that is to be stopped. Both flags are reset so that one
  // database can serve several hold and release rounds.
  void Hold(const std::string& key) {
    MutexLock lock(&mutex);
    hold_key = key;
    held = false;
    released = false;
  }
  // Returns once a call with the held key is waiting inside Enter, so a caller must first have
  // started such a call.
  void WaitUntilHeld() {
    MutexLock lock(&mutex);
    while (!held) changed.Wait(&lock);
  }
  // Clearing the key lets later calls for it pass straight through, while `released` stays true
  // until the next Hold so that the waiting call is sure to see it.
  void Release() {
    MutexLock lock(&mutex);
    released = true;
    hold_key.clear();
    changed.NotifyAll();
  }
};

// The fakes have the C library's signatures, which leave no room for a context argument. Non-null
// only while a fixture object exists.
FakeDatabase* database = nullptr;

// Copies `text` into the buffer at *used; false when it does not fit.
bool Put(const char* text, char* buffer, size_t length, size_t* used, char** out) {
  // Includes the terminating zero: "alice" takes 6 bytes.
  const size_t size = std::strlen(text) + 1;
  // Checked before anything is written, so a failed call leaves *used and *out as they were.
  if (*used + size > length) return false;
  std::memcpy(buffer + *used, text, size);
  *out = buffer + *used;
  *used += size;
  return true;
}

// Places the strings in the caller's buffer, as the reentrant C functions do. "alice" needs 7
// bytes, 6 for the name and 1 for the empty string; with fewer the answer is ERANGE and *result
// keeps the null its caller stored.
int FillPasswd(const FakeUser& user, struct passwd* entry, char* buffer, size_t length,
               struct passwd** result) {
  size_t used = 0;
  char* empty = nullptr;
  if (!Put(user.name, buffer, length, &used, &entry->pw_name) ||
      !Put("", buffer, length, &used, &empty)) {
    return ERANGE;
  }
  // All four unused text fields share the single empty string, so readers find a valid pointer in
  // each.
  entry->pw_passwd = entry->pw_gecos = entry->pw_dir = entry->pw_shell = empty;
  entry->pw_uid = user.uid;
  entry->pw_gid = user.gid;
  *result = entry;
  return 0;
}

// A member list ends with a null pointer, so this one is empty. It is static and shared by every
// group entry, and takes no room in the caller's buffer.
char* no_members[] = {nullptr};

// Follows the same buffer rules as FillPasswd: "staff" needs 6 bytes plus 1 for the empty
// password.
int FillGroup(const FakeGroup& group, struct group* entry, char* buffer, size_t length,
              struct group** result) {
  size_t used = 0;
  if (!Put(group.name, buffer, length, &used, &entry->gr_name) ||
      !Put("", buffer, length, &used, &entry->gr_passwd)) {
    return ERANGE;
  }
  entry->gr_gid = group.gid;
  entry->gr_mem = no_members;
  *result = entry;
  return 0;
}

// Keeps the three outcomes of getpwuid_r apart: an error is a non-zero return, a match is zero
// with *result set, and an unknown uid is zero with *result null.
int FakeGetpwuid(uid_t uid, struct passwd* entry, char* buffer, size_t length,
                 struct passwd** result) {
  *result = nullptr;
  // The id becomes decimal text so that Hold("1002") can match it.
  if (const int error = database->Enter(&database->user_calls, std::to_string(uid))) return error;
  for (const FakeUser& user : kUsers) {
    if (user.uid == uid) return FillPasswd(user, entry, buffer, length, result);
  }
  return 0;
}

int FakeGetpwnam(const char* name, struct passwd* entry, char* buffer, size_t length,
                 struct passwd** result) {
  *result = nullptr;
  if (const int error = database->Enter(&database->user_calls, name)) return error;
  for (const FakeUser& user : kUsers) {
    if (std::strcmp(user.name, name) == 0) return FillPasswd(user, entry, buffer, length, result);
  }
  // No match is not an error: *result is still null from the top of the function.
  return 0;
}

int FakeGetgrgid(gid_t gid, struct group* entry, char* buffer, size_t length,
                 struct group** result) {
  *result = nullptr;
  // Group calls have their own counter, but `fail_errno` and the hold key affect them just as they
  // do user calls.
  if (const int error = database->Enter(&database->group_calls, std::to_string(gid))) {
    return error;
  }
  for (const FakeGroup& group : kGroups) {
    if (group.gid == gid) return FillGroup(group, entry, buffer, length, result);
  }
  return 0;
}

int FakeGetgrnam(const char* name, struct group* entry, char* buffer, size_t length,
                 struct group** result) {
  *result = nullptr;
  if (const int error = database->Enter(&database->group_calls, name)) return error;
  for (const FakeGroup& group : kGroups) {
    if (std::strcmp(group.name, name) == 0) return FillGroup(group, entry, buffer, length, result);
  }
  return 0;
}

// The callable owns a copy of the gid list, but only a pointer to the counter, which must
// therefore outlive the request. The counter shows whether the cache asked for the supplementary
// groups at all.
CredentialsLookupRequest Request(uint32_t uid, uint32_t gid, std::vector<int32_t> supplementary,
                                 std::atomic<int>* callable_calls = nullptr) {
  CredentialsLookupRequest request;
  request.uid = uid;
  request.gid = gid;
  request.supplementary_gids = [supplementary, callable_calls](std::vector<int32_t>* out) {
    if (callable_calls != nullptr) callable_calls->fetch_add(1);
    // Appends, leaving whatever the receiver already has in the vector.
    out->insert(out->end(), supplementary.begin(), supplementary.end());
  };
  return request;
}

// Keeps order and duplicates, so comparisons check both.
std::vector<std::string> Groups(const pbrpc::UserCredentials& credentials) {
  return {credentials.groups().begin(), credentials.groups().end()};
}

pbrpc::VolumeSecurityConfiguration Policy(
    pbrpc::VolumeSecurityConfiguration::MappingPolicy policy) {
  pbrpc::VolumeSecurityConfiguration configuration;
  configuration.set_user_and_group_mapping_policy(policy);
  return configuration;
}

// Makes a context with explicit names the calling thread's while it lives.
class ScopedExplicitCaller {
 public:
  ScopedExplicitCaller(uint32_t uid, uint32_t gid, const std::string& username,
                       const std::string& groupname) {
    context_.Update(static_cast<int32_t>(uid), static_cast<int32_t>(gid), 1, "test", 022);
    context_.SetNames(username, groupname);
    // Installed last, once the ids and both names are in place.
    SetCurrentOperationContext(&context_);
  }
  // Clears the thread's context instead of restoring an earlier one, so these objects must not be
  // nested on one thread.
  ~ScopedExplicitCaller() { ClearCurrentOperationContext(); }
  // A copy's destructor would clear the context while the original was still in use.
  ScopedExplicitCaller(const ScopedExplicitCaller&) = delete;
  ScopedExplicitCaller& operator=(const ScopedExplicitCaller&) = delete;

 private:
  testing::TestOperationContext context_;
};

// Gives each test its own database state and a fake clock starting at second 1000000, the base
// from which tests work out their expiry times.
class CredentialsCacheUnixTest : public ::testing::Test {
 protected:
  CredentialsCacheUnixTest() {
    database = &database_;
    SetUserDatabaseFunctionsForTesting({FakeGetpwuid, FakeGetpwnam, FakeGetgrgid, FakeGetgrnam});
    FakeClock::Install();
    FakeClock::SetSeconds(1000000);
  }
  // The pointer is cleared last because the fakes dereference it for as long as they are
  // installed.
  ~CredentialsCacheUnixTest() override {
    FakeClock::Shutdown();
    SetUserDatabaseFunctionsForTesting(SystemUserDatabaseFunctions());
    database = nullptr;
  }

  std::unique_ptr<CredentialsCache> NewCache(bool enable_caching) {
    return std::unique_ptr<CredentialsCache>(CreateCredentialsCacheUnix(enable_caching));
  }

  FakeDatabase database_;
};

TEST_F(CredentialsCacheUnixTest, LookupNamesUserAndGroupsInOrderAndCachesPerUidAndGid) {
  auto cache = NewCache(true);
  std::atomic<int> callable_calls{0};

  // The primary gid 100 comes first, then 10, 50 and 10 in request order. The repeated "wheel" is
  // kept.
  const pbrpc::UserCredentials first =
      cache->Lookup(Request(1000, 100, {10, 50, 10}, &callable_calls));
  EXPECT_EQ(first.username(), "alice");
  EXPECT_EQ(Groups(first), (std::vector<std::string>{"users", "wheel", "staff", "wheel"}));
  const int calls = database_.calls();

  // Same uid and gid: served whole, without asking for the groups again.
  const pbrpc::UserCredentials again = cache->Lookup(Request(1000, 100, {}, &callable_calls));
  EXPECT_EQ(again.username(), "alice");
  // This request supplied no supplementary groups, so the full list can only have come from the
  // stored entry.
  EXPECT_EQ(Groups(again), Groups(first));
  EXPECT_EQ(database_.calls(), calls);
  EXPECT_EQ(callable_calls.load(), 1);

  // Another primary gid misses and replaces the entry.
  const pbrpc::UserCredentials other = cache->Lookup(Request(1000, 50, {}, &callable_calls));
  EXPECT_EQ(Groups(other), (std::vector<std::string>{"staff"}));
  EXPECT_EQ(callable_calls.load(), 2);
  // A hit again: gid 10 in the request is ignored because the entry for uid 1000 and gid 50
  // already exists.
  EXPECT_EQ(Groups(cache->Lookup(Request(1000, 50, {10}))), (std::vector<std::string>{"staff"}));
  // The gid 50 entry displaced the first one, so gid 100 misses and takes the groups now supplied,
  // which are none.
  EXPECT_EQ(Groups(cache->Lookup(Request(1000, 100, {}, &callable_calls))),
            (std::vector<std::string>{"users"}));
  EXPECT_EQ(callable_calls.load(), 3);
}

TEST_F(CredentialsCacheUnixTest, LookupEntryIsAHitUpToThreeHundredSeconds) {
  auto cache = NewCache(true);
  cache->Lookup(Request(1000, 100, {10}));

  // Within the life a change of the supplementary groups is not seen.
  FakeClock::SetMillis(1000000 * 1000LL + 300 * 1000);
  EXPECT_EQ(Groups(cache->Lookup(Request(1000, 100, {50}))),
            (std::vector<std::string>{"users", "wheel"}));

  // One millisecond more and the entry has expired, so gid 50 replaces gid 10.
  FakeClock::SetMillis(1000000 * 1000LL + 300 * 1000 + 1);
  EXPECT_EQ(Groups(cache->Lookup(Request(1000, 100, {50}))),
            (std::vector<std::string>{"users", "staff"}));
}

// Each operation once with caching enabled and disabled: a second call asks the database
// again exactly when caching is off, and explicit names win either way.
TEST_F(CredentialsCacheUnixTest, CachingSwitchDecidesWhetherTheDatabaseIsAskedAgain) {
  struct Case {
    const char* name;
    std::function<std::string(CredentialsCache*)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"Lookup", [](CredentialsCache* c) { return c->Lookup(Request(1001, 100, {})).username(); },
       "bob"},
      {"UsernameToUID",
       [](CredentialsCache* c) { return std::to_string(c->UsernameToUID("carol")); }, "1002"},
      {"GroupnameToGID",
       [](CredentialsCache* c) { return std::to_string(c->GroupnameToGID("staff")); }, "50"},
      {"UIDToUsername", [](CredentialsCache* c) { return c->UIDToUsername(1002); }, "carol"},
      {"GIDToGroupname", [](CredentialsCache* c) { return c->GIDToGroupname(10); }, "wheel"},
  };
  for (const bool enable_caching : {true, false}) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(test_case.name) + (enable_caching ? " cached" : " uncached"));
      // A new cache for each case keeps one operation's entries from answering another's first
      // call.
      auto cache = NewCache(enable_caching);
      EXPECT_EQ(test_case.call(cache.get()), test_case.expected);
      const int calls = database_.calls();
      EXPECT_EQ(test_case.call(cache.get()), test_case.expected);
      // Compares two booleans, so it fails both when a cached call reaches the database and when
      // an uncached one does not.
      EXPECT_EQ(database_.calls() > calls, !enable_caching);
    }
  }
  auto cache = NewCache(false);
  ScopedExplicitCaller caller(1000, 100, "explicit-user", "explicit-group");
  // The database knows uid 1000 as "alice", so this answer must come from the calling thread's
  // context.
  EXPECT_EQ(cache->UIDToUsername(1000), "explicit-user");
  EXPECT_EQ(cache->Lookup(Request(1000, 100, {})).username(), "explicit-user");
}

TEST_F(CredentialsCacheUnixTest, UnknownIdsFollowTheVolumePolicy) {
  auto cache = NewCache(true);
  // No policy set counts as deny-unknown.
  for (const auto& configuration : {pbrpc::VolumeSecurityConfiguration(),
                                    Policy(pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN)}) {
    cache->SetVolumeSecurityConfiguration(configuration);
    // Caught by hand because the error number and the message are both checked, which EXPECT_THROW
    // alone cannot do.
    try {
      cache->Lookup(Request(5000, 100, {}));
      ADD_FAILURE() << "Lookup of an unknown uid did not fail";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EPERM);
      EXPECT_STREQ(e.what(), "no mapping for uid 5000");
    }
    EXPECT_THROW(cache->UIDToUsername(5000), PosixErrorException);
    EXPECT_THROW(cache->GIDToGroupname(5000), PosixErrorException);
  }

  // The failures cached nothing: under use-numeric-id the decimal id stands in.
  cache->SetVolumeSecurityConfiguration(
      Policy(pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN));
  // The same cache object refused this uid a moment ago, so a remembered failure would surface
  // here.
  EXPECT_EQ(cache->Lookup(Request(5000, 100, {})).username(), "5000");
  EXPECT_EQ(cache->UIDToUsername(5000), "5000");
  EXPECT_EQ(cache->GIDToGroupname(5000), "5000");
  // Group names of a Lookup never fail, whatever the policy.
  cache->SetVolumeSecurityConfiguration(pbrpc::VolumeSecurityConfiguration());
  // Neither gid exists and the policy is back to the default, yet both appear as decimal text.
  EXPECT_EQ(Groups(cache->Lookup(Request(1000, 5001, {5002}))),
            (std::vector<std::string>{"5001", "5002"}));
}

TEST_F(CredentialsCacheUnixTest, DatabaseFailureLeavesTheOperationAndCachesNothing) {
  struct Case {
    const char* name;
    std::function<void(CredentialsCache*)> call;
  };
  const Case cases[] = {
      {"Lookup", [](CredentialsCache* c) { c->Lookup(Request(1000, 100, {})); }},
      {"UsernameToUID", [](CredentialsCache* c) { c->UsernameToUID("alice"); }},
      {"GroupnameToGID", [](CredentialsCache* c) { c->GroupnameToGID("users"); }},
      {"UIDToUsername", [](CredentialsCache* c) { c->UIDToUsername(1000); }},
      {"GIDToGroupname", [](CredentialsCache* c) { c->GIDToGroupname(100); }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto cache = NewCache(true);
    database_.fail_errno = ENFILE;  // descriptor exhaustion: no retry
    EXPECT_THROW(test_case.call(cache.get()), std::system_error);
    database_.fail_errno = 0;

    // Taken after the failed call, which was itself counted.
    int calls = database_.calls();
    test_case.call(cache.get());
    // Not an exact number, because a Lookup asks for a user and a group while the other operations
    // ask once.
    EXPECT_GT(database_.calls(), calls) << "a failed resolution was cached";
    calls = database_.calls();
    test_case.call(cache.get());
    EXPECT_EQ(database_.calls(), calls);
  }
}

TEST_F(CredentialsCacheUnixTest, NameLookupAfterThirtySecondsEmptiesAllFourMaps) {
  auto cache = NewCache(true);
  EXPECT_EQ(cache->UsernameToUID("alice"), 1000u);
  EXPECT_EQ(cache->UIDToUsername(1001), "bob");
  EXPECT_EQ(cache->GIDToGroupname(10), "wheel");

  // The id maps have no time of their own: long after, they still answer.
  FakeClock::SetSeconds(1000000 + 30);
  int calls = database_.calls();
  EXPECT_EQ(cache->UsernameToUID("alice"), 1000u);
  FakeClock::SetSeconds(1000000 + 3600);
  EXPECT_EQ(cache->UIDToUsername(1001), "bob");
  EXPECT_EQ(cache->GIDToGroupname(10), "wheel");
  EXPECT_EQ(database_.calls(), calls);

  // A name lookup finds the period over (even for a name it never saw) and flushes them all.
  EXPECT_EQ(cache->GroupnameToGID("staff"), 50u);
  calls = database_.calls();
  EXPECT_EQ(cache->UIDToUsername(1001), "bob");
  EXPECT_EQ(cache->GIDToGroupname(10), "wheel");
  EXPECT_EQ(cache->UsernameToUID("alice"), 1000u);
  // One call for each of the three lookups: the flush emptied both id maps and the user name map,
  // not just the group name map that was being asked.
  EXPECT_EQ(database_.calls(), calls + 3);
  // And the period starts again at the flush.
  calls = database_.calls();
  // "staff" was stored after the flush, so it is still there.
  EXPECT_EQ(cache->GroupnameToGID("staff"), 50u);
  EXPECT_EQ(database_.calls(), calls);
}

// Under explicit names the caller's own uid and gid are its names; no other id becomes the
// caller, and nothing answered under them is kept for later callers.
TEST_F(CredentialsCacheUnixTest, ExplicitIdentityIsNeverCachedNorOverriddenByTheCache) {
  auto cache = NewCache(true);
  // The explicit context lives only inside this lambda, so `database_answers` runs on the same
  // thread without it.
  auto explicit_answers = [&cache] {
    ScopedExplicitCaller caller(1000, 100, "x-user", "x-group");
    EXPECT_EQ(cache->UIDToUsername(1000), "x-user");
    EXPECT_EQ(cache->GIDToGroupname(100), "x-group");
    EXPECT_EQ(cache->UsernameToUID("x-user"), 1000u);
    EXPECT_EQ(cache->GroupnameToGID("x-group"), 100u);
    // A chown or ACL entry naming another id stays that id's owner.
    EXPECT_EQ(cache->UIDToUsername(1001), "bob");
    EXPECT_EQ(cache->GIDToGroupname(50), "staff");
    // Names are the context's to answer: the cache does not change what it says.
    EXPECT_EQ(cache->UsernameToUID("alice"), UsernameToUID("alice"));
    // Only the caller's own ids take the explicit names: gid 100 becomes "x-group", while
    // supplementary gid 50 is still "staff".
    const pbrpc::UserCredentials credentials = cache->Lookup(Request(1000, 100, {50}));
    EXPECT_EQ(credentials.username(), "x-user");
    EXPECT_EQ(Groups(credentials), (std::vector<std::string>{"x-group", "staff"}));
  };
  auto database_answers = [&cache] {
    EXPECT_EQ(cache->UIDToUsername(1000), "alice");
    EXPECT_EQ(cache->GIDToGroupname(100), "users");
    EXPECT_EQ(cache->UsernameToUID("alice"), 1000u);
    // The database has no such name, so an answer kept from the explicit caller would show up here
    // as 1000.
    EXPECT_EQ(cache->UsernameToUID("x-user"), kUnknownId);
    EXPECT_EQ(cache->GroupnameToGID("x-group"), kUnknownId);
    const pbrpc::UserCredentials credentials = cache->Lookup(Request(1000, 100, {50}));
    EXPECT_EQ(credentials.username(), "alice");
    EXPECT_EQ(Groups(credentials), (std::vector<std::string>{"users", "staff"}));
  };
  {
    SCOPED_TRACE("explicit caller first, on empty maps");
    explicit_answers();
    database_answers();
  }
  {
    // The maps now hold "alice" and "users" for the caller's ids, and the explicit names must
    // still win.
    SCOPED_TRACE("explicit caller after the maps hold the database's answers");
    explicit_answers();
    database_answers();
  }
}

// While one caller's resolution waits in the database, the mapping's lock is free: hits,
// other misses and configuration updates go on.
TEST_F(CredentialsCacheUnixTest, NoLockIsHeldWhileTheDatabaseIsAsked) {
  struct Case {
    const char* name;
    const char* held_key;
    std::function<void(CredentialsCache*)> call;
  };
  // The held key is what the operation passes to the database: the decimal id for lookups by id,
  // the name itself for lookups by name.
  const Case cases[] = {
      {"Lookup", "1002", [](CredentialsCache* c) { c->Lookup(Request(1002, 100, {})); }},
      {"UsernameToUID", "carol", [](CredentialsCache* c) { c->UsernameToUID("carol"); }},
      {"GroupnameToGID", "staff", [](CredentialsCache* c) { c->GroupnameToGID("staff"); }},
      {"UIDToUsername", "1002", [](CredentialsCache* c) { c->UIDToUsername(1002); }},
      {"GIDToGroupname", "50", [](CredentialsCache* c) { c->GIDToGroupname(50); }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto cache = NewCache(true);
    // These two answers are stored beforehand so that the same questions below are hits while the
    // other call is held.
    EXPECT_EQ(cache->UIDToUsername(1000), "alice");
    EXPECT_EQ(cache->UsernameToUID("bob"), 1001u);

    database_.Hold(test_case.held_key);
    std::thread blocked([&] { test_case.call(cache.get()); });
    database_.WaitUntilHeld();
    // Runs on its own thread so that a lock held during resolution shows up as a timeout below and
    // does not hang the test.
    auto others = std::async(std::launch::async, [&] {
      cache->SetVolumeSecurityConfiguration(
          Policy(pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN));
      EXPECT_EQ(cache->UIDToUsername(1000), "alice");
      EXPECT_EQ(cache->UsernameToUID("bob"), 1001u);
      // From here on the calls are misses. They reach the database with the keys "0" and "root",
      // which no case holds.
      EXPECT_EQ(cache->GIDToGroupname(0), "root");
      EXPECT_EQ(cache->UsernameToUID("root"), 0u);
      EXPECT_EQ(cache->Lookup(Request(0, 0, {})).username(), "root");
    });
    const bool done = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "blocked behind a resolution in the database";
    // Released even when the wait timed out; otherwise the join below would never return.
    database_.Release();
    blocked.join();
    others.get();
  }
}

TEST_F(CredentialsCacheUnixTest, ConcurrentCallersGetConsistentAnswers) {
  auto cache = NewCache(true);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The offsets give threads different subjects in the same round. With t = 1 and i = 3 the
        // user index is 4 % 4 = 0 (root), the group index 6 % 4 = 2 (staff) and the branch 4, a
        // Lookup that must return "root" with "staff" and "wheel".
        const FakeUser& user = kUsers[(t + i) % std::size(kUsers)];
        const FakeGroup& group = kGroups[(t * 3 + i) % std::size(kGroups)];
        switch ((t + i) % 6) {
          case 0:
            EXPECT_EQ(cache->UIDToUsername(user.uid), user.name);
            break;
          case 1:
            EXPECT_EQ(cache->UsernameToUID(user.name), user.uid);
            break;
          case 2:
            EXPECT_EQ(cache->GIDToGroupname(group.gid), group.name);
            break;
          case 3:
            EXPECT_EQ(cache->GroupnameToGID(group.name), group.gid);
            break;
          case 4: {
            const pbrpc::UserCredentials credentials =
                cache->Lookup(Request(user.uid, group.gid, {10}));
            EXPECT_EQ(credentials.username(), user.name);
            EXPECT_EQ(Groups(credentials), (std::vector<std::string>{group.name, "wheel"}));
            break;
          }
          default:
            // Moves time on so that name lookups flush the maps under the others' feet.
            if (t == 0) FakeClock::SetSeconds(1000000 + 31 * (i + 1));
            // Every id used here is in the tables, so denying unknown ids makes no lookup fail;
            // the call just adds configuration updates to the contention.
            cache->SetVolumeSecurityConfiguration(
                Policy(pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN));
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace system_user_mapping_unix_test
}  // namespace kelvane
