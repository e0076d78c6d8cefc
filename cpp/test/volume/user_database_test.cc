// The checked database calls against a scripted library: the faults a real database cannot
// be made to show (EIO, EINTR, descriptor exhaustion, writes past the buffer, misplaced
// result pointers and names).
#include "volume/user_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "acls/acl_checks.h"
#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "volume/user_mapping_metrics.h"

namespace kelvane {
namespace user_database_test {

using PasswdCall = std::function<int(struct passwd*, char*, size_t, struct passwd**)>;
using GroupCall = std::function<int(struct group*, char*, size_t, struct group**)>;

// The script of the current test; the library's stand-ins below forward to it.
PasswdCall passwd_call;
GroupCall group_call;
// Atomic because ConcurrentRangeErrorsAgreeOnOneSize resolves from several threads. sleeps is a
// plain vector without a lock, so a script shared by threads must not lead to a back-off.
std::atomic<int> passwd_calls{0};
std::atomic<int> group_calls{0};
std::vector<int64_t> sleeps;

// Counts the call first, so unexpected lookups show in passwd_calls too. Without a script it
// records a test failure and answers ENOENT, which the resolver takes as not found and does not
// retry.
int ScriptedPasswd(struct passwd* result, char* buffer, size_t length, struct passwd** out) {
  ++passwd_calls;
  if (!passwd_call) {
    ADD_FAILURE() << "unexpected passwd lookup";
    return ENOENT;
  }
  return passwd_call(result, buffer, length, out);
}

int ScriptedGroup(struct group* result, char* buffer, size_t length, struct group** out) {
  ++group_calls;
  if (!group_call) {
    ADD_FAILURE() << "unexpected group lookup";
    return ENOENT;
  }
  return group_call(result, buffer, length, out);
}

// The order is user by id, user by name, group by id, group by name. Both lookups of a kind drop
// their key and share one script, so a script cannot tell which key it was asked for.
const UserDatabaseFunctions kScripted = {
    [](uid_t, struct passwd* r, char* b, size_t l, struct passwd** o) {
      return ScriptedPasswd(r, b, l, o);
    },
    [](const char*, struct passwd* r, char* b, size_t l, struct passwd** o) {
      return ScriptedPasswd(r, b, l, o);
    },
    [](gid_t, struct group* r, char* b, size_t l, struct group** o) {
      return ScriptedGroup(r, b, l, o);
    },
    [](const char*, struct group* r, char* b, size_t l, struct group** o) {
      return ScriptedGroup(r, b, l, o);
    },
};

// Fills a passwd entry named `name` into the buffer, as a library would.
int FoundUser(const char* name, struct passwd* result, char* buffer, size_t length,
              struct passwd** out) {
  // The terminating null counts as well: "carol" needs 6 bytes. ERANGE makes the resolver come
  // back with a larger buffer.
  if (std::strlen(name) + 1 > length) return ERANGE;
  std::strcpy(buffer, name);
  result->pw_name = buffer;
  result->pw_uid = 5000;
  result->pw_gid = 5000;
  *out = result;
  return 0;
}

// A script answering the codes in turn, then finding "carol".
PasswdCall Answers(std::vector<int> codes) {
  // The position lives in the lambda, so each new Answers starts from the first code. Codes are
  // returned without touching the result pointer, so a 0 reads as a missing user provided the
  // caller cleared the pointer first.
  return [codes, next = size_t{0}](struct passwd* r, char* b, size_t l,
                                   struct passwd** o) mutable {
    if (next < codes.size()) return codes[next++];
    return FoundUser("carol", r, b, l, o);
  };
}

// Each test starts with no script, zero counters, recorded instead of real sleeps, and a buffer
// size of 1024 for both kinds. A test sets its script before it resolves anything.
class UserDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetUserMappingMetrics();  // registers the metrics the tests read
    passwd_call = nullptr;
    group_call = nullptr;
    passwd_calls = 0;
    group_calls = 0;
    sleeps.clear();
    SetUserDatabaseFunctionsForTesting(kScripted);
    SetResolutionSleepForTesting([](int64_t millis) { sleeps.push_back(millis); });
    kUserTranslationInitialBufferSize.Set(1024);
    // The size is remembered between lookups, so the reset has to follow the option for the new
    // value to count. It also discards sizes that an earlier test grew.
    ResolutionBufferSize::ResetForTesting();
  }
  void TearDown() override {
    SetUserDatabaseFunctionsForTesting(SystemUserDatabaseFunctions());
    SetResolutionSleepForTesting(nullptr);
    kUserTranslationInitialBufferSize.Set(-1);
    ResolutionBufferSize::ResetForTesting();
  }

  // The text of the KelvaneException that resolving uid 5000 throws ("" when none).
  static std::string ResolveUidFailure(bool abort_on_eio) {
    struct passwd entry {};
    ResolutionBuffer buffer;
    try {
      ResolveUserById(5000, &entry, &buffer, abort_on_eio);
    } catch (const KelvaneException& e) {
      return e.what();
    }
    // Also reached when the user is not found, since the return value is dropped; tests that need
    // a found user check the call count or resolve directly.
    return "";
  }
};

// EIO waits between tries, each wait 1.5 times the last with the fraction cut off. Five waits add
// up to 13187 ms, and the next one of 7593 ms would bring the total to 20780 ms, over the 20 s
// limit, so the sixth try is the last. EINTR is retried without a wait, up to 30 tries.
TEST_F(UserDatabaseTest, TransientFailuresAreRetriedWithinBounds) {
  const std::string eio = "5: " + std::string(std::strerror(EIO)) + "(5)";
  const std::string eintr = "4: " + std::string(std::strerror(EINTR)) + "(4)";
  struct Case {
    std::vector<int> answers;
    bool abort_on_eio;
    std::string failure;  // "" when carol is found
    int calls;
    std::vector<int64_t> sleeps;
  };
  // Longer than either bound, so the script cannot run out of errors and find "carol" before the
  // resolver gives up.
  const std::vector<int> always_eio(100, EIO);
  const std::vector<int> always_eintr(100, EINTR);
  const Case cases[] = {
      // The back-off stops before its total passes 20 s and says how often it really tried.
      {always_eio, false,
       "getpwuid_r failed to resolve 5000, tried 6 times, last error was " + eio, 6,
       {1000, 1500, 2250, 3375, 5062}},
      {always_eio, true, "getpwuid_r failed to resolve 5000 with an EIO, aborting immediately",
       1, {}},
      {always_eintr, false,
       "getpwuid_r failed to resolve 5000, tried 30 times, last error was " + eintr, 30, {}},
      {{EINTR, EIO, EINTR}, false, "", 4, {1000}},
      // A library that reports -1 and leaves the code in errno.
      {{-1}, false, "", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    std::vector<int> answers = c.answers;
    // {-1} only marks the row: Answers cannot set errno, so this script does it by hand. The
    // resolver has to look at errno when it gets -1; here it finds EINTR and tries again without a
    // sleep.
    if (answers == std::vector<int>{-1}) {
      passwd_call = [n = 0](struct passwd* r, char* b, size_t l, struct passwd** o) mutable {
        if (n++ > 0) return FoundUser("carol", r, b, l, o);
        errno = EINTR;
        return -1;
      };
    } else {
      passwd_call = Answers(answers);
    }
    passwd_calls = 0;
    sleeps.clear();
    EXPECT_EQ(ResolveUidFailure(c.abort_on_eio), c.failure);
    EXPECT_EQ(passwd_calls, c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), int64_t{0}), kMaxEioBackoffMs);
  }
}

// Descriptor exhaustion becomes a std::system_error with EAGAIN whichever of the two codes came,
// and ENOMEM becomes std::bad_alloc. Answers would find "carol" on a second call, so a retry would
// show as a missing exception.
TEST_F(UserDatabaseTest, ExhaustionAndAllocationFailuresAreNotRetried) {
  for (const int code : {ENFILE, EMFILE}) {
    passwd_call = Answers({code});
    passwd_calls = 0;
    struct passwd entry {};
    ResolutionBuffer buffer;
    try {
      ResolveUserById(5000, &entry, &buffer, false);
      ADD_FAILURE() << "no exception for " << code;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(EAGAIN, std::generic_category()));
      EXPECT_NE(std::string(e.what()).find("Failure in uid/gid/user/group resolution"),
                std::string::npos);
    }
    EXPECT_EQ(passwd_calls, 1);
  }
  passwd_call = Answers({ENOMEM});
  struct passwd entry {};
  ResolutionBuffer buffer;
  EXPECT_THROW(ResolveUserById(5000, &entry, &buffer, false), std::bad_alloc);
}

// A false return, not an exception, means that the user does not exist, even with abort_on_eio
// set. A retry would reach "carol" and return true, so this also checks that one such answer is
// final.
TEST_F(UserDatabaseTest, NotFoundAnswersAreNoFailure) {
  // glibc says "none" with 0 and no result, other libraries with ENOENT or ESRCH.
  for (const int code : {0, ENOENT, ESRCH}) {
    passwd_call = Answers({code});
    struct passwd entry {};
    ResolutionBuffer buffer;
    EXPECT_FALSE(ResolveUserById(5000, &entry, &buffer, true)) << code;
  }
}

// The library is told 1014 of the 1024 bytes, and the remaining 10 are the guard. The extra byte
// lands in the guard, still inside the allocation, and the call fails although the library
// returned 0 and a usable entry.
TEST_F(UserDatabaseTest, WriteIntoTheGuardFailsEvenOnSuccess) {
  // Metrics add up over the whole process, so the tests compare with the value from before.
  const int64_t before = testing::MetricValue("/client/user_translation_glibc_buffer_overflow");
  passwd_call = [](struct passwd* r, char* b, size_t l, struct passwd** o) {
    const int rc = FoundUser("carol", r, b, l, o);
    b[l] = 'x';  // one byte past what the library was told
    return rc;
  };
  EXPECT_EQ(ResolveUidFailure(false),
            "getpwuid_r wrote outside the provided buffer of size 1014. This is a severe bug "
            "in glibc. Called getpwuid_r(5000, buffer, 1014, &result). Passing IO error to "
            "application.");
  EXPECT_EQ(testing::MetricValue("/client/user_translation_glibc_buffer_overflow"), before + 1);
}

TEST_F(UserDatabaseTest, ResultPointerElsewhereIsRetriedLikeEio) {
  const int64_t before = testing::MetricValue("/client/user_translation_invalid_result_pointer");
  struct passwd elsewhere {};
  // Success with a pointer to an entry other than the caller's counts as an EIO, hence the 1000 ms
  // sleep and the second call. The script refers to locals of this test and must not run after it
  // ends; the next SetUp drops it.
  passwd_call = [&, n = 0](struct passwd* r, char* b, size_t l, struct passwd** o) mutable {
    if (n++ == 0) {
      *o = &elsewhere;
      return 0;
    }
    return FoundUser("carol", r, b, l, o);
  };
  testing::LogCapture log;
  struct passwd entry {};
  ResolutionBuffer buffer;
  ASSERT_TRUE(ResolveUserById(5000, &entry, &buffer, false));
  EXPECT_STREQ(entry.pw_name, "carol");
  EXPECT_EQ(passwd_calls, 2);
  EXPECT_EQ(sleeps, std::vector<int64_t>{1000});
  EXPECT_EQ(log.Count("getpwuid_r from the system library falsely set the result pointer to an "
                      "invalid buffer. Resolved 5000 without an error."),
            1);
  EXPECT_EQ(testing::MetricValue("/client/user_translation_invalid_result_pointer"), before + 1);

  // Under abort-on-EIO the same fault ends the call at once.
  passwd_call = [&](struct passwd*, char*, size_t, struct passwd** o) {
    *o = &elsewhere;
    return 0;
  };
  EXPECT_EQ(ResolveUidFailure(true),
            "getpwuid_r failed to resolve 5000 with an EIO, aborting immediately");
}

// The error code wins over the pointer: ENOENT still means not found, so the caller gets false and
// does not use the entry, which the script never filled. The fault shows only in the log and the
// metric.
TEST_F(UserDatabaseTest, ResultPointerSetWithAnErrorIsCleared) {
  const int64_t before = testing::MetricValue("/client/user_translation_wrong_result_pointer");
  passwd_call = [](struct passwd* r, char*, size_t, struct passwd** o) {
    *o = r;
    return ENOENT;
  };
  testing::LogCapture log;
  struct passwd entry {};
  ResolutionBuffer buffer;
  EXPECT_FALSE(ResolveUserById(5000, &entry, &buffer, false));
  EXPECT_EQ(log.Count("getpwuid_r from the system library falsely set the result with an error "
                      "present. Resolved 5000, error: 2: "),
            1);
  EXPECT_EQ(testing::MetricValue("/client/user_translation_wrong_result_pointer"), before + 1);
}

// A size must leave at least one byte beyond the 10 guard bytes, so 11 is the smallest option
// taken as given, while 10, 0 and -7 fall back to 1024. For -1 the test fixes no number, only that
// the size exceeds the guard.
TEST_F(UserDatabaseTest, BufferSizeStartsFromTheOptionAndKeepsRoomAfterTheGuard) {
  struct Case {
    int32_t option;
    size_t size;
  };
  for (const Case c : {Case{4096, 4096}, Case{11, 11}, Case{10, 1024}, Case{0, 1024},
                       Case{-7, 1024}}) {
    kUserTranslationInitialBufferSize.Set(c.option);
    ResolutionBufferSize::ResetForTesting();
    EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kPasswd), c.size) << c.option;
    EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kGroup), c.size) << c.option;
  }
  kUserTranslationInitialBufferSize.Set(-1);
  ResolutionBufferSize::ResetForTesting();
  EXPECT_GT(ResolutionBufferSize::Get(ResolutionBufferSize::kGroup), kResolutionGuardBytes);
}

// The script wants 3000 bytes. Sizes 1024 and 2048 leave 1014 and 2038 and fail, 4096 leaves 4086
// and succeeds, so told ends at 4086. Only the passwd size grows; the group size stays at 1024.
TEST_F(UserDatabaseTest, RangeErrorsGrowTheSharedSizeOnce) {
  size_t told = 0;
  passwd_call = [&](struct passwd* r, char* b, size_t l, struct passwd** o) {
    told = l;
    return l < 3000 ? ERANGE : FoundUser("carol", r, b, l, o);
  };
  struct passwd entry {};
  ResolutionBuffer buffer;
  ASSERT_TRUE(ResolveUserById(5000, &entry, &buffer, false));
  EXPECT_EQ(told, 4096 - kResolutionGuardBytes);
  EXPECT_EQ(buffer.usable_length, told);
  EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kPasswd), 4096u);
  EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kGroup), 1024u);
  const std::string triggers =
      testing::MetricText("/client/user_translation_buffer_size_increment_triggers");
  EXPECT_NE(triggers.find("getpwuid_r 5000->2048 getpwuid_r 5000->4096 "), std::string::npos)
      << triggers;

  // A thread that failed with a size another one already doubled keeps the larger size.
  EXPECT_EQ(ResolutionBufferSize::Grow(ResolutionBufferSize::kPasswd, 2048, "late"), 4096u);
  EXPECT_EQ(testing::MetricText("/client/user_translation_buffer_size_increment_triggers")
                .find("late"),
            std::string::npos);
}

TEST_F(UserDatabaseTest, ConcurrentRangeErrorsAgreeOnOneSize) {
  // Every thread fails with 1024 and 2048 bytes; the size is doubled once per step, not once
  // per thread.
  passwd_call = [](struct passwd* r, char* b, size_t l, struct passwd** o) {
    return l < 3000 ? ERANGE : FoundUser("carol", r, b, l, o);
  };
  const std::string before =
      testing::MetricText("/client/user_translation_buffer_size_increment_triggers");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      struct passwd entry {};
      ResolutionBuffer buffer;
      if (ResolveUserByName("carol", &entry, &buffer, false)) ++found;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kPasswd), 4096u);
  const std::string after =
      testing::MetricText("/client/user_translation_buffer_size_increment_triggers");
  ASSERT_TRUE(after.starts_with(before));
  // The metric text still holds entries of earlier tests, so only the part added since is
  // compared. Eight threads leave two entries, one for each doubling.
  EXPECT_EQ(after.substr(before.size()), "getpwnam_r carol->2048 getpwnam_r carol->4096 ");
}

TEST_F(UserDatabaseTest, ResultFieldsOutsideTheBufferAreRejected) {
  ResolutionBuffer buffer;
  // Laid out like a resolution buffer: 54 usable bytes, then the 10 guard bytes, all zero. data +
  // 54 is therefore allocated memory but already out of bounds for a result field.
  buffer.data = new char[64]();
  buffer.usable_length = 54;
  const char outside[] = "x";
  const int64_t invalid_before =
      testing::MetricValue("/client/user_translation_invalid_result_field");
  struct Case {
    const char* field;
    std::string failure;
  };
  const Case cases[] = {
      {nullptr, "UID 5000 was resolved into a nullptr by the system library"},
      {outside, "UID 5000 was resolved but was put outside of the available buffer by the "
                "system library: "},
      {buffer.data + 54, "UID 5000 was resolved but was put outside of the available buffer by "
                         "the system library: "},
  };
  for (const Case& c : cases) {
    try {
      CheckResultField("UID", 5000, c.field, buffer);
      ADD_FAILURE() << "accepted " << c.failure;
    } catch (const KelvaneException& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.failure)) << e.what();
    }
  }
  EXPECT_EQ(testing::MetricValue("/client/user_translation_invalid_result_field"),
            invalid_before + 3);

  // A name running to the buffer's end is used as it stands and logged now and then, with
  // its control characters escaped.
  std::memset(buffer.data, 'a', 54);
  // The log must show this newline as the four characters \x0a, which keeps the entry on one line.
  buffer.data[3] = '\n';
  const int64_t unterminated_before =
      testing::MetricValue("/client/user_translation_unterminated_result_field");
  testing::LogCapture log;
  for (int i = 0; i < 100; ++i) CheckResultField("GID", 7, buffer.data, buffer);
  EXPECT_EQ(testing::MetricValue("/client/user_translation_unterminated_result_field"),
            unterminated_before + 100);
  // Of 100 events in a row exactly one is the first or a hundredth.
  EXPECT_EQ(log.Count("GID 7 was resolved by the system library but the result string was not "
                      "null-terminated. The resolved entry up to the buffer limit is: "
                      "aaa\\x0aaaaa"),
            1);
}

// The lookup itself succeeds, with code 0 and the right result pointer; the null name is caught
// when the translation checks the field. Although deny_unknown is false, the fault is thrown
// rather than handled like an unknown user.
TEST_F(UserDatabaseTest, MisplacedNameFailsTheTranslation) {
  passwd_call = [](struct passwd* r, char* b, size_t l, struct passwd** o) {
    const int rc = FoundUser("carol", r, b, l, o);
    r->pw_name = nullptr;
    return rc;
  };
  try {
    UIDToUsername(5000, /*deny_unknown=*/false);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "UID 5000 was resolved into a nullptr by the system library");
  }
}

// All three names exceed the limit of 4 characters, so none reaches the database. A name of digits
// alone is still taken as the number, "123456" giving 123456, while the dash in "12-456" makes it
// unknown.
TEST_F(UserDatabaseTest, OverlongGroupNameIsAnUnknownGroupWithoutLookup) {
  const unsigned long previous = kCheckAclPrincipalMaxLength.Get();
  kCheckAclPrincipalMaxLength.Set(4);
  struct Case {
    std::string name;
    uint32_t gid;
  };
  for (const Case& c : {Case{"abcdefgh", kUnknownId}, Case{"123456", 123456},
                        Case{"12-456", kUnknownId}}) {
    EXPECT_EQ(GroupnameToGID(c.name), c.gid) << c.name;
  }
  // SetUp and TearDown do not touch this option, so the test restores it itself.
  kCheckAclPrincipalMaxLength.Set(previous);
  EXPECT_EQ(group_calls, 0);
  EXPECT_NE(testing::MetricText("/client/unmappable_groups").find("abcdefgh"),
            std::string::npos);
}

}  // namespace user_database_test
}  // namespace kelvane
