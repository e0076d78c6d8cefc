/*
 * Checks how a memory limit is derived from cgroup files, with a temporary directory passed as the
 * root in place of "/". A readable v1 limit file decides alone, and a failed open such as ENOTDIR
 * also ends the search; if the v1 file is simply absent, the path in proc/self/cgroup leads to the
 * v2 memory.max files. Log output is captured in many tests because whether a case warns is part
 * of the expected behaviour.
 */
#include "base/memory_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kelvane {
namespace memory_limit_test {

// Equals 2^63 - 4096. GetCgroupMemoryLimit passes it through unchanged; it is
// GetAvailableMemoryBytes that replaces it by the physical memory.
constexpr int64_t kKernelNoLimit = 9223372036854771712LL;
constexpr char kV1File[] = "sys/fs/cgroup/memory/memory.limit_in_bytes";
constexpr char kLowLimitWarning[] = "The cgroup this program belongs to has ";
constexpr char kConvertError[] = "Cannot convert cgroup memory limit ";

int64_t PhysicalMemory() {
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // long has 32.
  return static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
}

// A directory laid out like "/" with the cgroup files a case needs.
class CgroupFixture : public ::testing::Test {
 protected:
  CgroupFixture() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/memory_limit_test.XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~CgroupFixture() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& relative_path, const std::string& content) {
    std::filesystem::path path = std::filesystem::path(root_) / relative_path;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the code under test reads it. Opening truncates, which lets a loop rewrite the same
    // path.
    std::ofstream(path) << content;
  }

  std::string root_;
};

TEST_F(CgroupFixture, V1LimitFile) {
  struct Case {
    const char* content;
    int64_t limit;
    const char* logged;  // nullptr: nothing is logged
  };
  // The warning threshold is exclusive: 83886080 is exactly 80 MiB and stays silent, while
  // 52428800 is 50 MiB and warns but is still returned. A number without its newline counts as no
  // limit, silently, whereas text that is complete but not a valid limit logs an error.
  const Case kCases[] = {
      {"9223372036854771712\n", kKernelNoLimit, nullptr},
      {"1073741824\n", 1073741824, nullptr},
      {"83886080\n", 83886080, nullptr},
      {"52428800\n", 52428800,
       "The cgroup this program belongs to has 50.00 MiB of memory configured. Please make "
       "sure to configure at least 80 MiB"},
      {"1073741824", kNoMemoryLimit, nullptr},
      {"", kNoMemoryLimit, nullptr},
      {"max\n", kNoMemoryLimit, "Cannot convert cgroup memory limit max\n"},
      {"99999999999999999999\n", kNoMemoryLimit, kConvertError},
      {"-1\n", kNoMemoryLimit, kConvertError},
  };
  for (const Case& c : kCases) {
    Write(kV1File, c.content);
    // A fresh capture per case keeps the line count from including earlier cases.
    testing::LogCapture log;
    EXPECT_EQ(GetCgroupMemoryLimit(root_), c.limit) << c.content;
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << c.content;
    } else {
      EXPECT_EQ(log.lines().size(), 1u) << c.content;
      EXPECT_EQ(log.Count(c.logged), 1) << c.content;
    }
  }
}

TEST_F(CgroupFixture, NoLimitGivesThePhysicalMemory) {
  Write(kV1File, "9223372036854771712\n");
  EXPECT_EQ(GetAvailableMemoryBytes(root_), PhysicalMemory());
  Write(kV1File, "104857600\n");
  EXPECT_EQ(GetAvailableMemoryBytes(root_), 104857600);
}

// open() returns the lowest free descriptor, so with 0 closed the limit file gets 0, which must be
// accepted as valid.
TEST_F(CgroupFixture, V1FileReadThroughDescriptorZero) {
  Write(kV1File, "104857600\n");
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  int64_t limit = GetCgroupMemoryLimit(root_);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  // Checked only after standard input is restored, so a failure cannot leave descriptor 0 closed
  // for later tests.
  EXPECT_EQ(limit, 104857600);
}

TEST_F(CgroupFixture, UnreadableV1FileWarnsAndMeansNoLimit) {
  // A file where the v1 directory should be makes the open fail with ENOTDIR.
  Write("sys/fs/cgroup/memory", "");
  // A usable v2 limit of 100 MiB is laid out as well, so the expected result proves that a failed
  // v1 open does not fall back to v2.
  Write("proc/self/cgroup", "0::/app\n");
  Write("sys/fs/cgroup/app/memory.max", "104857600\n");
  testing::LogCapture log;
  EXPECT_EQ(GetCgroupMemoryLimit(root_), kNoMemoryLimit);
  EXPECT_EQ(log.Count("Could not determine memory limit in cgroup: 20: Not a directory"), 1);
}

TEST_F(CgroupFixture, V1FileWinsOverV2) {
  Write(kV1File, "9223372036854771712\n");
  Write("proc/self/cgroup", "0::/app\n");
  Write("sys/fs/cgroup/app/memory.max", "104857600\n");
  EXPECT_EQ(GetCgroupMemoryLimit(root_), kKernelNoLimit);
}

TEST_F(CgroupFixture, V2LimitOfTheProcessCgroup) {
  struct Case {
    const char* name;
    const char* proc_cgroup;
    std::vector<std::pair<const char*, const char*>> max_files;
    int64_t limit;
  };
  // The smallest limit from the process's own cgroup up to the mount root applies: with "max" in
  // app.scope and 536870912 in user.slice, the result is 536870912. Directories that do not exist
  // are passed over, so /docker/0123abcd ends up with the root's 2147483648. Only the line
  // starting with "0::" names the v2 path, and a path that climbs out through ".." gives no limit
  // even though the root has one.
  const Case kCases[] = {
      {"own limit", "0::/user.slice/app.scope\n",
       {{"user.slice/app.scope", "1073741824\n"}}, 1073741824},
      {"max is no limit", "0::/user.slice/app.scope\n",
       {{"user.slice/app.scope", "max\n"}}, kNoMemoryLimit},
      {"smaller ancestor binds", "0::/user.slice/app.scope\n",
       {{"user.slice/app.scope", "max\n"}, {"user.slice", "536870912\n"}}, 536870912},
      {"larger ancestor does not", "0::/user.slice/app.scope/\n",
       {{"user.slice/app.scope", "268435456\n"}, {"user.slice", "536870912\n"}}, 268435456},
      {"own directory hidden below the mount", "0::/docker/0123abcd\n",
       {{"", "2147483648\n"}}, 2147483648},
      {"hybrid lines before the v2 line",
       "12:memory:/app\n4:cpu:/\n0::/app\n",
       {{"app", "1073741824\n"}}, 1073741824},
      {"no v2 line", "4:memory:/app\n", {{"app", "1073741824\n"}}, kNoMemoryLimit},
      {"outside the namespace", "0::/../other\n", {{"", "1073741824\n"}}, kNoMemoryLimit},
      {"no cgroup files at all", "0::/app\n", {}, kNoMemoryLimit},
  };
  for (const Case& c : kCases) {
    // Write only adds or replaces files, so a memory.max left by the previous case could otherwise
    // bind in this one.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    Write("proc/self/cgroup", c.proc_cgroup);
    for (const auto& [directory, content] : c.max_files) {
      std::string path = std::string("sys/fs/cgroup/") + directory;
      // An empty directory name stands for the mount root, where the path already ends in a slash.
      if (path.back() != '/') path += '/';
      Write(path + "memory.max", content);
    }
    EXPECT_EQ(GetCgroupMemoryLimit(root_), c.limit) << c.name;
  }
}

TEST_F(CgroupFixture, MissingFilesMeanNoLimitSilently) {
  testing::LogCapture log;
  EXPECT_EQ(GetCgroupMemoryLimit(root_), kNoMemoryLimit);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CgroupFixture, LowV2LimitWarns) {
  Write("proc/self/cgroup", "0::/app\n");
  Write("sys/fs/cgroup/app/memory.max", "52428800\n");
  testing::LogCapture log;
  EXPECT_EQ(GetCgroupMemoryLimit(root_), 52428800);
  EXPECT_EQ(log.Count(kLowLimitWarning), 1);
}

// Uses the real files of the machine, so only bounds can be checked.
TEST(MemoryLimitTest, AvailableMemoryOfThisHost) {
  int64_t available = GetAvailableMemoryBytes();
  EXPECT_GT(available, 0);
  EXPECT_LE(available, PhysicalMemory());
}

}  // namespace memory_limit_test
}  // namespace kelvane
