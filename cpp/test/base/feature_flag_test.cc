/*
 * Checks how feature flags are declared, switched by name, listed and logged. Flags register under
 * their names in one process-wide registry, so their state carries over from test to test, and the
 * fixture puts the three flags of this file back to known values before each one. Log output is
 * captured through a hook that is installed only after that reset, so the counts cover just the
 * calls under test.
 */
#include "base/feature_flag.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {
namespace feature_flag_test {

// Declared once as globals, because declaring a taken name again aborts the program.
FeatureFlag kFlagTestOn("flagtest_on", true);
FeatureFlag kFlagTestOff("flagtest_off", false);
// A flag whose own name has the disabling form: its exact name wins.
FeatureFlag kFlagTestNotify("notify_flagtest", false);

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Collects the log lines written while it is installed.
class CapturedLog : public LogHook {
 public:
  // The destructor sets the hook to null and does not bring back an earlier one, so only one
  // capture may be alive at a time.
  CapturedLog() { Logging::Get()->SetLogHook(this); }
  ~CapturedLog() override { Logging::Get()->SetLogHook(nullptr); }

  void OnLogLine(const std::string& line) override {
    // The hook receives lines from whichever thread logs, so the list is locked here and in both
    // readers.
    MutexLock lock(&mutex_);
    lines_.push_back(line);
  }

  // The lines that end with `text`.
  int CountEndingWith(const std::string& text) {
    MutexLock lock(&mutex_);
    // Comparing only the end ignores whatever the logger writes in front of the message.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.ends_with(text);
    }));
  }

  int size() {
    MutexLock lock(&mutex_);
    return static_cast<int>(lines_.size());
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// The RPC layer's flag, declared here when that layer is not linked into this program.
void EnsureNewNetClientFlag() {
  // The check comes first since a second declaration of the name would abort. The flag is not
  // deleted, so it stays valid for the rest of the process.
  if (!Contains(GetFeatureNames(), "new_net_client")) new FeatureFlag("new_net_client", false);
}

class FeatureFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switching messages must pass the level filter, or the captured counts would stay at
    // zero.
    Logging::Get()->SetLogLevel(kLogInfo);
    ASSERT_TRUE(SetFeatureByName("flagtest_on"));
    ASSERT_TRUE(SetFeatureByName("noflagtest_off"));
    ASSERT_TRUE(DisableFeature("notify_flagtest"));
  }
};

TEST_F(FeatureFlagTest, DisablingFormSwitchesNewNetClientOffAndLogs) {
  EnsureNewNetClientFlag();
  ASSERT_TRUE(SetFeatureByName("new_net_client"));
  ASSERT_TRUE(Contains(GetEnabledFeatures(), "new_net_client"));

  // Installed after the flag was switched on, so that the enabling line is not captured.
  CapturedLog log;
  EXPECT_TRUE(SetFeatureByName("nonew_net_client"));
  EXPECT_FALSE(Contains(GetEnabledFeatures(), "new_net_client"));
  EXPECT_EQ(log.CountEndingWith("Feature new_net_client disabled."), 1);

  // Disabling an already disabled flag is still accepted and logged.
  EXPECT_TRUE(SetFeatureByName("nonew_net_client"));
  EXPECT_FALSE(Contains(GetEnabledFeatures(), "new_net_client"));
  EXPECT_EQ(log.CountEndingWith("Feature new_net_client disabled."), 2);
}

TEST_F(FeatureFlagTest, SetFeatureByNameSwitchesByPlainAndDisablingForm) {
  // Each row starts with flagtest_on on and flagtest_off off. For example "noflagtest_on" loses
  // its prefix, switches flagtest_on off and leaves both off. Rejected rows keep the starting
  // state: "no" has no name behind the prefix, and "NOflagtest_on" shows that case matters.
  struct Case {
    const char* name;
    bool accepted;
    bool on_after;   // state of flagtest_on afterwards
    bool off_after;  // state of flagtest_off afterwards
    const char* logged;
  } cases[] = {
      {"flagtest_off", true, true, true, "Feature flagtest_off enabled."},
      {"noflagtest_on", true, false, false, "Feature flagtest_on disabled."},
      {"flagtest_on", true, true, false, "Feature flagtest_on enabled."},
      {"no", false, true, false, nullptr},
      {"nounknown_flagtest", false, true, false, nullptr},
      {"unknown_flagtest", false, true, false, nullptr},
      {"NOflagtest_on", false, true, false, nullptr},
      {"Flagtest_off", false, true, false, nullptr},
      {"", false, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row. It has to run before the capture is created, because its own
    // switching is logged too and would break the check for an empty log.
    SetUp();
    CapturedLog log;
    EXPECT_EQ(SetFeatureByName(c.name), c.accepted);
    EXPECT_EQ(kFlagTestOn.IsEnabled(), c.on_after);
    EXPECT_EQ(kFlagTestOff.IsEnabled(), c.off_after);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.CountEndingWith(c.logged), 1);
    } else {
      EXPECT_EQ(log.size(), 0);
    }
  }
}

TEST_F(FeatureFlagTest, EnablingTwiceLogsTwice) {
  CapturedLog log;
  EXPECT_TRUE(SetFeatureByName("flagtest_off"));
  EXPECT_TRUE(SetFeatureByName("flagtest_off"));
  EXPECT_TRUE(kFlagTestOff.IsEnabled());
  EXPECT_EQ(log.CountEndingWith("Feature flagtest_off enabled."), 2);
}

TEST_F(FeatureFlagTest, ExactNameWinsOverDisablingForm) {
  EXPECT_TRUE(SetFeatureByName("notify_flagtest"));
  EXPECT_TRUE(kFlagTestNotify.IsEnabled());
  // Without its prefix this reads "notify_flagtest_x", which no flag is called; a name that merely
  // begins like a flag does not match.
  EXPECT_FALSE(SetFeatureByName("nonotify_flagtest_x"));
}

TEST_F(FeatureFlagTest, DisableFeatureKnowsNoPrefix) {
  // The same text is accepted by SetFeatureByName, but here it is looked up as a full name and not
  // found.
  EXPECT_FALSE(DisableFeature("noflagtest_on"));
  EXPECT_TRUE(kFlagTestOn.IsEnabled());

  CapturedLog log;
  EXPECT_TRUE(DisableFeature("flagtest_on"));
  EXPECT_FALSE(kFlagTestOn.IsEnabled());
  EXPECT_EQ(log.CountEndingWith("Feature flagtest_on disabled."), 1);
  EXPECT_FALSE(DisableFeature("unknown_flagtest"));
}

TEST_F(FeatureFlagTest, EnableAllFeaturesEnablesAndLogsEveryFlag) {
  CapturedLog log;
  EnableAllFeatures();
  std::vector<std::string> names = GetFeatureNames();
  // flagtest_on was on already, so the totals match only if flags that do not change are logged as
  // well.
  EXPECT_EQ(log.CountEndingWith(" enabled."), static_cast<int>(names.size()));
  EXPECT_EQ(GetEnabledFeatures().size(), names.size());
  for (const char* name : {"flagtest_on", "flagtest_off", "notify_flagtest"}) {
    EXPECT_TRUE(Contains(names, name)) << name;
    EXPECT_EQ(log.CountEndingWith("Feature " + std::string(name) + " enabled."), 1) << name;
  }
}

TEST_F(FeatureFlagTest, EnabledFeaturesListOnlyEnabledFlags) {
  std::vector<std::string> enabled = GetEnabledFeatures();
  EXPECT_TRUE(Contains(enabled, "flagtest_on"));
  EXPECT_FALSE(Contains(enabled, "flagtest_off"));
  // The disabling form is a way to address a flag and must not show up as a name of its own.
  EXPECT_FALSE(Contains(enabled, "noflagtest_off"));
  EXPECT_EQ(kFlagTestOn.GetName(), "flagtest_on");
}

// Components test flags on their own threads while option handling switches them.
TEST_F(FeatureFlagTest, ReaderOnAnotherThreadSeesTheSwitch) {
  std::atomic<bool> reader_saw_on{false};
  std::thread reader([&] {
    // Spins without any lock, so it ends only if IsEnabled() makes a change from another thread
    // visible. A plain bool could be read once and kept, and the loop would never finish.
    while (!kFlagTestOff.IsEnabled()) {
    }
    reader_saw_on.store(true);
    while (kFlagTestOff.IsEnabled()) {
    }
  });
  EXPECT_TRUE(SetFeatureByName("flagtest_off"));
  // The flag may go off again only after the reader has seen it on. Otherwise the reader could
  // miss the short on phase, stay in its first loop and block join() forever.
  while (!reader_saw_on.load()) {
  }
  EXPECT_TRUE(SetFeatureByName("noflagtest_off"));
  reader.join();
}

// A new name must not collide with an existing one in either direction. "flagtest_on" is taken
// outright, "tify_flagtest" would have "notify_flagtest" as its disabling form, and
// "noflagtest_off" is itself the disabling form of flagtest_off.
TEST(FeatureFlagDeathTest, ClashingNamesAbortAtDeclaration) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"flagtest_on",
       "Assertion has failed registry->find\\(flag_name\\) == registry->end\\(\\): "
       "Feature name flagtest_on already taken"},
      {"tify_flagtest",
       "Assertion has failed registry->find\\(std::string\\(kDisableFeaturePrefix\\) \\+ "
       "flag_name\\) == registry->end\\(\\): Feature name tify_flagtest cannot be taken"},
      {"noflagtest_off",
       "Assertion has failed registry->find\\(flag_name.substr\\( "
       "strlen\\(kDisableFeaturePrefix\\)\\)\\) == registry->end\\(\\): "
       "Feature name noflagtest_off cannot be taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is constructed in a child process, so the registry used by the other tests never
    // sees the clashing name.
    EXPECT_DEATH({ FeatureFlag flag(c.name, false); }, c.message);
  }
}

}  // namespace feature_flag_test
}  // namespace kelvane
