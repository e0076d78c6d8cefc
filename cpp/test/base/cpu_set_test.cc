/*
 * Checks the CPU list parser, the thread affinity calls and the incoming-CPU query, mostly against
 * the machine the tests run on. Expected values come from a second source where there is one:
 * sysconf for the online count, a literal table for the parser, and the set read beforehand for
 * the affinity cases. Tests that pin do so inside a short-lived thread joined before the test
 * ends, so the main thread's own affinity, which other tests read, is not the one being changed.
 */
#include "base/cpu_set.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelvane {
namespace cpu_set_test {

TEST(CpuSetTest, UsableCpusAreAscendingAndWithinTheSet) {
  EXPECT_GE(GetCpuSetSize(), 1);
  EXPECT_EQ(GetCpuSetSize(), FindCpuSetSize());
  std::vector<int> cpus = GetUsableCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_TRUE(std::is_sorted(cpus.begin(), cpus.end()));
  // Sorted order puts duplicates next to each other, so finding no equal neighbours proves that
  // the list is strictly ascending.
  EXPECT_EQ(std::adjacent_find(cpus.begin(), cpus.end()), cpus.end());
  EXPECT_GE(cpus.front(), 0);
  EXPECT_LT(cpus.back(), GetCpuSetSize());
  EXPECT_EQ(GetNumberOfUsableCpus(), static_cast<int>(cpus.size()));
}

TEST(CpuSetTest, ParsesTheKernelsCpuListFormat) {
  struct Case {
    const char* text;
    std::vector<int> cpus;  // empty: the text is rejected
  } cases[] = {
      {"0\n", {0}},
      {"0-3,8-11\n", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"5,1-2", {1, 2, 5}},
      {"2-2,0-1,1", {0, 1, 2}},
      {"65535", {65535}},
      {"", {}},
      {"\n", {}},
      {"0-", {}},
      {"-1", {}},
      {"3-1", {}},
      {"1,,2", {}},
      {"1,", {}},
      {"0-3-5", {}},
      {"a", {}},
      {"1 2", {}},
      {"+1", {}},
      {"65536", {}},
      {"0-99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    std::expected<std::vector<int>, std::string> parsed = ParseCpuList(c.text);
    if (c.cpus.empty()) {
      // ASSERT leaves the test here if the text was accepted, because error() may only be read
      // when there is no value.
      ASSERT_FALSE(parsed.has_value()) << "'" << c.text << "'";
      EXPECT_TRUE(parsed.error().starts_with("Invalid CPU list '")) << parsed.error();
    } else {
      ASSERT_TRUE(parsed.has_value()) << "'" << c.text << "': " << parsed.error();
      EXPECT_EQ(*parsed, c.cpus) << "'" << c.text << "'";
    }
  }
}

TEST(CpuSetTest, ReadsTheOnlineList) {
  std::expected<std::vector<int>, std::string> online = ReadCpuList(kOnlineCpuListPath);
  ASSERT_TRUE(online.has_value()) << online.error();
  EXPECT_EQ(static_cast<long>(online->size()), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(ReadCpuList("/nonexistent/online").has_value());
  // /dev/zero never reports an end of file, so a reader that waited for one would hang here.
  EXPECT_FALSE(ReadCpuList("/dev/zero").has_value());
}

TEST(CpuSetTest, PinningChangesOnlyTheCallingThread) {
  const std::vector<int> before = GetUsableCpus();
  std::thread([&] {
    // Taken from the usable set, so the kernel has no reason to refuse the pin even when the
    // process is confined to a few CPUs.
    int last = before.back();
    EXPECT_TRUE(PinToCore(last));
    EXPECT_EQ(GetUsableCpus(), std::vector<int>{last});
    EXPECT_TRUE(PinToCores(before));
    EXPECT_EQ(GetUsableCpus(), before);
  }).join();
  EXPECT_EQ(GetUsableCpus(), before);
}

TEST(CpuSetTest, RefusedPinsLeaveTheAffinityAlone) {
  const std::vector<int> before = GetUsableCpus();
  std::thread([&] {
    EXPECT_FALSE(PinToCore(-1));
    // 1 << 20 is 1048576, far beyond 65535, the highest CPU number that the parser test accepts.
    EXPECT_FALSE(PinToCore(1 << 20));
    EXPECT_FALSE(PinToCores({}));
    EXPECT_FALSE(PinToCores({-5, 1 << 20}));
    EXPECT_EQ(GetUsableCpus(), before);
  }).join();
}

// The kernel reports the CPU that received a loopback connection's bytes; descriptors that are
// no socket, or not open, give -1.
TEST(CpuSetTest, IncomingCpuOfSocketsAndOtherDescriptors) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The port was left at zero, so bind picked a free one; this writes it back into address, where
  // connect needs it.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake through the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const char byte = 'x';
  ASSERT_EQ(write(client, &byte, 1), 1);
  char received = 0;
  // The blocking read returns only once the byte has arrived, so the kernel has handled incoming
  // data before the CPU is asked for.
  ASSERT_EQ(read(server, &received, 1), 1);
  const std::vector<int> usable = GetUsableCpus();
  const int cpu = GetIncomingCpu(server);
  EXPECT_NE(std::find(usable.begin(), usable.end(), cpu), usable.end()) << cpu;

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_EQ(GetIncomingCpu(pipe_ends[0]), -1);
  EXPECT_EQ(GetIncomingCpu(-1), -1);
  for (int fd : {listener, client, server, pipe_ends[0], pipe_ends[1]}) close(fd);
}

}  // namespace cpu_set_test
}  // namespace kelvane
