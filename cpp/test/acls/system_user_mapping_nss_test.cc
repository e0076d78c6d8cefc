// The host user mapping against the C library's real database, served from the fixture files
// under testdata/nss by the NSS wrapper library, with the real getent under the same wrapper
// and the kernel's status files of children started with other ids and groups.
//
// The program runs itself again with the wrapper preloaded before any test starts, so that
// only this program (not the area's other tests) sees the fixture database.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_child_process.h"
#include "testing/test_operation_context.h"
#include "volume/user_database.h"
#include "volume/user_mapping_metrics.h"

namespace kelvane {
namespace system_user_mapping_nss_test {

#define KELVANE_NSS_FIXTURES KELVANE_SOURCE_DIR "/cpp/test/volume/testdata/nss"

std::string Appended(const char* variable, const std::string& value, const char* separator) {
  const char* previous = std::getenv(variable);
  if (previous == nullptr || *previous == '\0') return value;
  return std::string(previous) + separator + value;
}

// Runs before main: unless the wrapper's fixture variables are set, sets them and executes
// the program again with the wrapper preloaded. (ASan wants to be first in the library list;
// the wrapper is preloaded before it, which it tolerates when told not to check.)
struct RunUnderNssWrapper {
  RunUnderNssWrapper() {
    if (std::getenv("NSS_WRAPPER_PASSWD") != nullptr) return;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (size_t begin = 0; begin < text.size();) {
      const size_t end = text.find('\0', begin);
      arguments.push_back(text.substr(begin, end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    setenv("NSS_WRAPPER_PASSWD", KELVANE_NSS_FIXTURES "/passwd", 1);
    setenv("NSS_WRAPPER_GROUP", KELVANE_NSS_FIXTURES "/group", 1);
    setenv("LD_PRELOAD", Appended("LD_PRELOAD", "libnss_wrapper.so", ":").c_str(), 1);
    setenv("ASAN_OPTIONS",
           Appended("ASAN_OPTIONS", "verify_asan_link_order=0", ":").c_str(), 1);
    execv("/proc/self/exe", argv.data());
    // Not reached unless exec failed; the fixture's check then fails every test.
  }
} run_under_nss_wrapper;

// True when the fixture database answers (the wrapper is loaded).
bool FixtureDatabaseLoaded() {
  const struct group* big = getgrnam("big");
  return big != nullptr && big->gr_gid == 4242;
}

class SystemUserMappingNssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetUserMappingMetrics();  // registers the metrics the tests read
    ASSERT_TRUE(FixtureDatabaseLoaded()) << "the NSS wrapper did not serve the fixture files";
  }
  void TearDown() override {
    kEnableForkedGetent.Set(false);
    kUserTranslationInitialBufferSize.Set(-1);
    ResolutionBufferSize::ResetForTesting();
  }
};

TEST_F(SystemUserMappingNssTest, KnownNamesAndIdsTranslateBothWays) {
  for (const bool forked_getent : {false, true}) {
    SCOPED_TRACE(forked_getent);
    kEnableForkedGetent.Set(forked_getent);
    uint32_t primary = 0;
    EXPECT_EQ(UIDToUsername(1001, true, &primary), "bob");
    EXPECT_EQ(primary, 24u);
    EXPECT_EQ(UsernameToUID("alice"), 1000u);
    EXPECT_EQ(GIDToGroupname(24, true), "cdrom");
    EXPECT_EQ(GIDToGroupname(4242, true), "big");
    EXPECT_EQ(GroupnameToGID("sudo"), 27u);
    EXPECT_EQ(GroupnameToGID("big"), 4242u);
    // The "no id" value and its name never reach the database.
    EXPECT_EQ(UIDToUsername(0xFFFFFFFF, true), "-1");
    EXPECT_EQ(GIDToGroupname(0xFFFFFFFF, true), "-1");
    EXPECT_EQ(GroupnameToGID("-1"), kUnknownId);
  }
}

TEST_F(SystemUserMappingNssTest, UnknownIdsFollowThePolicy) {
  for (const bool forked_getent : {false, true}) {
    SCOPED_TRACE(forked_getent);
    kEnableForkedGetent.Set(forked_getent);
    EXPECT_EQ(UIDToUsername(5000, /*deny_unknown=*/false), "5000");
    EXPECT_EQ(GIDToGroupname(5000, /*deny_unknown=*/false), "5000");
    struct Case {
      bool user;
      const char* message;
    };
    for (const Case c : {Case{true, "no mapping for uid 5000"},
                         Case{false, "no mapping for gid 5000"}}) {
      try {
        if (c.user) {
          UIDToUsername(5000, /*deny_unknown=*/true);
        } else {
          GIDToGroupname(5000, /*deny_unknown=*/true);
        }
        ADD_FAILURE() << "no exception: " << c.message;
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), EPERM);
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST_F(SystemUserMappingNssTest, UnknownNamesGiveTheirNumberOrNobody) {
  struct Case {
    std::string name;
    uint32_t id;
  };
  const Case cases[] = {{"1234", 1234},       {"12a", kUnknownId}, {"-5", kUnknownId},
                        {"", kUnknownId},     {"4294967296", kUnknownId},
                        {"carol", kUnknownId}};
  for (const bool forked_getent : {false, true}) {
    kEnableForkedGetent.Set(forked_getent);
    for (const Case& c : cases) {
      EXPECT_EQ(UsernameToUID(c.name), c.id) << c.name;
      EXPECT_EQ(GroupnameToGID(c.name), c.id) << c.name << " forked " << forked_getent;
    }
  }
  EXPECT_NE(testing::MetricText("/client/unmappable_users").find("carol"), std::string::npos);
  EXPECT_NE(testing::MetricText("/client/unmappable_groups").find("12a"), std::string::npos);
}

TEST_F(SystemUserMappingNssTest, ForkedGetentCountsAndLogsItsFailures) {
  kEnableForkedGetent.Set(true);
  const int64_t before = testing::QualifiedValue("/client/external_getent_errorno", "errno=2");
  testing::LogCapture log;
  EXPECT_EQ(GIDToGroupname(5000, /*deny_unknown=*/false), "5000");
  EXPECT_EQ(GroupnameToGID("nosuch"), kUnknownId);
  EXPECT_EQ(testing::QualifiedValue("/client/external_getent_errorno", "errno=2"), before + 2);
  EXPECT_EQ(log.Count("Failed to retrieve group entry using getent for gid 5000"), 1);
  EXPECT_EQ(log.Count("getent group nosuch reported system error: 2: "), 1);

  const GetentGroupResult found = GetentGroup("cdrom");
  EXPECT_EQ(found.name, "cdrom");
  EXPECT_EQ(found.gid, 24u);
  EXPECT_EQ(found.error, 0);
}

TEST_F(SystemUserMappingNssTest, RangeErrorsGrowTheGroupBuffer) {
  // "big" lists 150 members: more than 1014 usable bytes, and more than 2038.
  kUserTranslationInitialBufferSize.Set(1024);
  ResolutionBufferSize::ResetForTesting();
  EXPECT_EQ(GIDToGroupname(4242, true), "big");
  EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kGroup), 4096u);
  EXPECT_EQ(ResolutionBufferSize::Get(ResolutionBufferSize::kPasswd), 1024u);
  const std::string triggers =
      testing::MetricText("/client/user_translation_buffer_size_increment_triggers");
  EXPECT_NE(triggers.find("getgrgid_r 4242->2048 getgrgid_r 4242->4096 "), std::string::npos)
      << triggers;
  // Later calls start with the grown size.
  EXPECT_EQ(GroupnameToGID("big"), 4242u);
  EXPECT_EQ(testing::MetricText("/client/user_translation_buffer_size_increment_triggers"),
            triggers);
}

TEST_F(SystemUserMappingNssTest, ExplicitNamesStandOnlyForTheCallersOwnIds) {
  testing::TestOperationContext context;
  context.Update(1000, 1000, 1, "test", 022);
  context.SetNames("carol", "staff");
  SetCurrentOperationContext(&context);
  EXPECT_EQ(UIDToUsername(1000, true), "carol");
  EXPECT_EQ(GIDToGroupname(1000, true), "staff");
  // Another id is another identity: a chown to bob stays bob.
  EXPECT_EQ(UIDToUsername(1001, true), "bob");
  EXPECT_EQ(GIDToGroupname(24, true), "cdrom");
  EXPECT_EQ(UsernameToUID("carol"), 1000u);
  EXPECT_EQ(GroupnameToGID("staff"), 1000u);
  EXPECT_EQ(UsernameToUID("bob"), kUnknownId);
  EXPECT_EQ(GroupnameToGID("cdrom"), kUnknownId);
  ClearCurrentOperationContext();
}

// A child sleeping under other ids and groups, once setpriv has set them.
class ChildWithIds {
 public:
  explicit ChildWithIds(const std::vector<std::string>& setpriv_arguments)
      : child_(Command(setpriv_arguments), {}) {
    // setpriv changes its ids, then runs sleep: once the image is sleep's, the ids are set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Comm() != "sleep\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Comm(), "sleep\n");
  }
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> Command(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/setpriv"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--", "/bin/sleep", "1000"});
    return command;
  }
  std::string Comm() const {
    std::ifstream file("/proc/" + std::to_string(child_.pid()) + "/comm");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  testing::ScopedChildProcess child_;
};

TEST_F(SystemUserMappingNssTest, ThreadGroupsComeFromTheKernelForTheSameIdsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "starting children under other ids needs root";
  ChildWithIds root_child({"--groups", "4,24,27"});
  ChildWithIds other_child({"--reuid", "5000", "--regid", "24", "--groups", "4,24,27"});
  struct Case {
    uint32_t uid;
    uint32_t gid;
    pid_t tid;
    std::vector<int32_t> groups;
  };
  const Case cases[] = {
      {0, 0, root_child.pid(), {4, 24, 27}},
      // The primary group is not repeated.
      {5000, 24, other_child.pid(), {4, 27}},
      // Another uid's or gid's thread grants nothing.
      {0, 0, other_child.pid(), {}},
      {5000, 0, other_child.pid(), {}},
      {0, 24, root_child.pid(), {}},
      {5000, 24, root_child.pid(), {}},
      // No such thread.
      {0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    ReadThreadGroups(c.uid, c.gid, c.tid, &out);
    EXPECT_EQ(out, c.groups) << c.uid << "/" << c.gid << " in " << c.tid;
  }
}

TEST_F(SystemUserMappingNssTest, GetGroupsAsksTheDatabaseOnlyForTheLoginGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "starting children under other ids needs root";
  // bob under his login group, and under alice's group with only adm besides.
  ChildWithIds bob_login({"--reuid", "1001", "--regid", "24", "--groups", "24"});
  ChildWithIds bob_other({"--reuid", "1001", "--regid", "1000", "--groups", "4"});
  ChildWithIds stranger({"--reuid", "5000", "--regid", "5001", "--groups", "4,24,27"});
  struct Case {
    uint32_t uid;
    uint32_t gid;
    pid_t tid;
    std::vector<int32_t> groups;
  };
  const Case cases[] = {
      // The database's list (bob is in cdrom only), not the thread's.
      {1001, 24, bob_login.pid(), {24}},
      {1000, 1000, bob_login.pid(), {1000, 4, 24, 27}},
      // Not the login group: the thread's groups.
      {1001, 1000, bob_other.pid(), {1000, 4}},
      // Unknown to the database: the thread's groups.
      {5000, 5001, stranger.pid(), {5001, 4, 24, 27}},
      // A status file of another identity grants no groups.
      {5000, 5001, bob_other.pid(), {5001}},
      {1001, 1000, stranger.pid(), {1000}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    GetGroups(c.uid, c.gid, c.tid, &out);
    EXPECT_EQ(out, c.groups) << c.uid << "/" << c.gid << " in " << c.tid;
  }
}

}  // namespace system_user_mapping_nss_test
}  // namespace kelvane
