#include "volume/prefetch_exclusion_cache.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_child_process.h"
#include "time/clock.h"

namespace kelvane {
namespace prefetch_exclusion_cache_test {

using testing::ScopedChildProcess;

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ExecutableOf(pid_t pid) {
  char target[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process whose command line starts with `argv0`: bash replaces itself with sleep, so the
// kernel holds exactly the argument list an application started that way would show.
std::unique_ptr<ScopedChildProcess> StartAs(const std::string& argv0) {
  auto process = std::make_unique<ScopedChildProcess>(
      std::vector<std::string>{"/bin/bash", "-c", "exec -a '" + argv0 + "' sleep 600"},
      std::vector<std::string>{"PATH=/usr/bin:/bin"});
  if (process->pid() <= 0) return nullptr;
  // The cache must not see bash's own command line. The executable changes before the kernel
  // lays out the new argument list, so wait for both.
  const pid_t pid = process->pid();
  if (!WaitUntil([&] {
        return ExecutableOf(pid).ends_with("/sleep") && !CommandLineOf(pid).empty();
      })) {
    ADD_FAILURE() << "the child never became sleep";
    return nullptr;
  }
  return process;
}

class PrefetchExclusionCacheTest : public ::testing::Test {
 protected:
  PrefetchExclusionCacheTest() { FakeClock::Install(); }
  ~PrefetchExclusionCacheTest() override { FakeClock::Shutdown(); }
};

TEST_F(PrefetchExclusionCacheTest, OptionIsLoweredAndSplitWithoutTrimming) {
  struct Case {
    std::string option;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"find,UpdateDB", {"find", "updatedb"}},
      {"find, updatedb", {"find", " updatedb"}},
      {",,A,,b,", {"a", "b"}},
      {"", {}},
      {",", {}},
      {" ", {" "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrefetchExclusionCache::ParseExcludedNames(c.option), c.names) << c.option;
  }
}

TEST_F(PrefetchExclusionCacheTest, TheLoweredFirstWordOfTheCommandLineDecides) {
  struct Case {
    std::string option;
    std::string argv0;
    std::string word;
    bool may_trigger;
  };
  const std::vector<Case> cases = {
      {"find,UpdateDB", "updatedb", "updatedb", false},
      {"find,UpdateDB", "UPDATEDB", "updatedb", false},
      {"find,UpdateDB", "UpdateDB", "updatedb", false},
      // The whole first word is compared, path included.
      {"find,UpdateDB", "/usr/bin/updatedb", "/usr/bin/updatedb", true},
      // A blank ends the word.
      {"find,UpdateDB", "Find -name x", "find", false},
      {"find,UpdateDB", "finder", "finder", true},
      // Pieces keep their blanks, so " updatedb" matches no command word.
      {"find, updatedb", "updatedb", "updatedb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " / " + c.argv0);
    const std::unique_ptr<ScopedChildProcess> process = StartAs(c.argv0);
    ASSERT_NE(process, nullptr);
    PrefetchExclusionCache cache(PrefetchExclusionCache::ParseExcludedNames(c.option));
    EXPECT_FALSE(cache.Lookup(process->pid(), nullptr, nullptr));
    EXPECT_EQ(cache.MayTriggerPrefetch(process->pid()), c.may_trigger);
    std::string name;
    bool may_trigger = !c.may_trigger;
    ASSERT_TRUE(cache.Lookup(process->pid(), &name, &may_trigger));
    EXPECT_EQ(name, c.word);
    EXPECT_EQ(may_trigger, c.may_trigger);
  }
}

TEST_F(PrefetchExclusionCacheTest, ProcessWithoutCommandLineGetsTheEmptyNameAndMayTrigger) {
  PrefetchExclusionCache cache({"sleep"});
  auto process = std::make_unique<ScopedChildProcess>(
      std::vector<std::string>{"/bin/sleep", "600"}, std::vector<std::string>{});
  ASSERT_GT(process->pid(), 0);
  const pid_t pid = process->pid();
  // Killed but not reaped: the zombie's command line reads as nothing.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ExecutableOf(pid).empty(); }));
  EXPECT_EQ(PrefetchExclusionCache::ReadCommandWord(pid), "");
  // Reaped: there is no command line to open.
  process->Wait();
  EXPECT_EQ(PrefetchExclusionCache::ReadCommandWord(pid), "");

  EXPECT_TRUE(cache.MayTriggerPrefetch(pid));
  std::string name = "stale";
  ASSERT_TRUE(cache.Lookup(pid, &name, nullptr));
  EXPECT_EQ(name, "");
}

TEST_F(PrefetchExclusionCacheTest, AnswerIsReusedWithinTheValidityAndRecomputedAfter) {
  PrefetchExclusionCache cache({"updatedb"});
  std::unique_ptr<ScopedChildProcess> process = StartAs("updatedb");
  ASSERT_NE(process, nullptr);
  const pid_t pid = process->pid();
  FakeClock::SetSeconds(1000);
  EXPECT_FALSE(cache.MayTriggerPrefetch(pid));
  // The process is gone; within the validity the stored answer still stands.
  process.reset();
  FakeClock::SetSeconds(1059);
  EXPECT_FALSE(cache.MayTriggerPrefetch(pid));
  FakeClock::SetSeconds(1060);
  EXPECT_FALSE(cache.Lookup(pid, nullptr, nullptr));
  EXPECT_TRUE(cache.MayTriggerPrefetch(pid));

  // A store renews the entry's time; a shorter validity applies to entries already stored.
  EXPECT_FALSE(cache.Store(pid, "updatedb"));
  cache.SetValidity(5);
  FakeClock::SetSeconds(1064);
  EXPECT_FALSE(cache.MayTriggerPrefetch(pid));
  FakeClock::SetSeconds(1065);
  EXPECT_TRUE(cache.MayTriggerPrefetch(pid));
}

TEST_F(PrefetchExclusionCacheTest, StoreOverwritesTheEntryOfItsProcess) {
  PrefetchExclusionCache cache({"find", "updatedb"});
  EXPECT_TRUE(cache.Store(7, "cat"));
  EXPECT_FALSE(cache.Store(7, "find"));
  EXPECT_TRUE(cache.Store(8, "ls"));
  std::string name;
  bool may_trigger = true;
  ASSERT_TRUE(cache.Lookup(7, &name, &may_trigger));
  EXPECT_EQ(name, "find");
  EXPECT_FALSE(may_trigger);
  // A stored answer is taken as it stands: pid 7 is not read again.
  EXPECT_FALSE(cache.MayTriggerPrefetch(7));
  EXPECT_TRUE(cache.MayTriggerPrefetch(8));
}

}  // namespace prefetch_exclusion_cache_test
}  // namespace kelvane
