/*
 * Checks how a thread name is joined from its parts and cut to fifteen bytes. Names are set on a
 * short-lived thread and read back from the kernel by that same thread, which leaves the test
 * runner's own name alone.
 */
#include "threads/thread_name.h"

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process_util.h"

namespace kelvane {
namespace thread_name_test {

// The calling thread's name as the kernel shows it.
std::string KernelThreadName() {
  // /proc/self/comm would give the main thread's name, hence the path through the thread id.
  std::ifstream comm("/proc/self/task/" + std::to_string(GetTid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNameTest, NamesTheCallingThreadWithinFifteenBytes) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"K-tp-", "async_rpc_callback", "3", "K-tp-async_rpc3"},
      {"K-tp-", "default", "0", "K-tp-default0"},
      {"0123456789", "abcdef", "wxyz", "0123456789awxyz"},
      {"K-tp-", "123456789", "x", "K-tp-123456789x"},
      {"K-tp-", "1234567890", "x", "K-tp-123456789x"},
      {"", "abcdefghijklmnopqrst", "", "abcdefghijklmno"},
      {"", "fifteen-bytes-x", "", "fifteen-bytes-x"},
  };
  // Only the middle part is cut: "K-tp-" and "3" take 6 of the 15 bytes, leaving 9 for
  // "async_rpc".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    int result = -1;
    std::string seen;
    std::thread thread([&] {
      result = MaybeSetThreadName(c.prefix, c.name, c.suffix);
      seen = KernelThreadName();
    });
    thread.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, c.expected);
    EXPECT_LE(seen.size(), kMaxThreadNameLen);
  }
}

TEST(ThreadNameTest, NameAloneIsCutToFifteenBytes) {
  int result = -1;
  std::string seen;
  std::thread thread([&] {
    result = MaybeSetThreadName("twenty-bytes-name-xx");
    seen = KernelThreadName();
  });
  thread.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen, "twenty-bytes-na");
}

TEST(ThreadNameDeathTest, PrefixAndSuffixLeavingNoRoomAreFatal) {
  // The prefix and suffix take 10 + 5 = 15 bytes, which is not below the limit.
  EXPECT_DEATH(MaybeSetThreadName("0123456789", "name", "vwxyz"),
               "Assertion has failed prefix_suffix_len < kMaxThreadNameLen: ");
}

}  // namespace thread_name_test
}  // namespace kelvane
