/*
 * Checks the readers of CPU topology, cache ids and processor identity against small /proc and
 * /sys trees made for the tests, and against the host's own tools. A fixture test writes files
 * below a temporary root, calls a reader and compares the result, often together with the lines a
 * LogCapture caught. The log matters because the Get functions answer bad input with zeros, empty
 * texts or a partial list plus a log line, while the Read functions can throw. The two host tests
 * use the real file system and skip when a tool or the data is missing.
 */
#include "util/system_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "testing/log_capture.h"
#include "testing/scoped_system_root.h"
#include "testing/scoped_temp_dir.h"
#include "testing/system_root_test.h"

namespace kelvane {
namespace system_metrics_test {

using testing::LogCapture;
using testing::ScopedSystemRoot;
using testing::ScopedTempDir;

constexpr char kCpuDir[] = "/sys/devices/system/cpu/";

// A directory laid out like "/" that the readers use in place of the real file system.
class SystemRootFixture : public testing::SystemRootTest {
 protected:
  // The topology files of one CPU.
  void WriteTopology(int cpu, const std::string& package, const std::string& core) {
    // The inner parentheses make a std::string first. Without them kCpuDir + "cpu" would add two
    // character arrays, which does not compile.
    std::string topology = kCpuDir + ("cpu" + std::to_string(cpu)) + "/topology/";
    if (!package.empty()) Write(topology + "physical_package_id", package);
    if (!core.empty()) Write(topology + "core_id", core);
  }
  // One cache of a CPU's cache/index<index>/ directory.
  std::string WriteCache(int cpu, int index, const std::string& level, const std::string& id,
                         const std::string& shared_cpu_list) {
    std::string cache = std::string(kCpuDir) + "cpu" + std::to_string(cpu) + "/cache/index" +
                        std::to_string(index) + "/";
    // The level is what this file says, whatever the directory index: the tests keep level 1 under
    // index0.
    Write(cache + "level", level);
    Write(cache + "id", id);
    Write(cache + "shared_cpu_list", shared_cpu_list);
    return cache;
  }
};

// Equal CpuTopology counts, printed by name when they differ.
std::string Counts(const CpuTopology& t) {
  return "cpus=" + std::to_string(t.num_cpus) + " cores=" + std::to_string(t.num_cores) +
         " sockets=" + std::to_string(t.num_sockets);
}

// ReadFileContents hands back the text unchanged and gives "" for a missing file, but throws on a
// directory. ReadSysfsInteger needs a leading number, so for it a missing file is a failure like
// an empty one.
TEST_F(SystemRootFixture, ReadersGoBelowTheRootAndReportFailures) {
  // The conversion skips leading blanks and stops at the first character that is no digit, so "
  // 42" gives 42 and "-7 kB" gives -7.
  Write("/sys/a/value", " 42\n");
  Write("/sys/a/negative", "-7 kB\n");
  Write("/sys/a/empty", "");
  Write("/sys/a/text", "max\n");
  // Twenty digits, above the 64-bit maximum of 9223372036854775807: the number is well formed but
  // does not fit.
  Write("/sys/a/huge", "99999999999999999999\n");
  MakeDirectory("/sys/a/directory");

  EXPECT_EQ(ReadFileContents("/sys/a/value"), " 42\n");
  EXPECT_EQ(ReadFileContents("/sys/a/missing"), "");
  // A try block instead of EXPECT_THROW gives access to the message. The path in it is the one
  // asked for, without the temporary root in front.
  try {
    ReadFileContents("/sys/a/directory");
    ADD_FAILURE() << "a directory was read";
  } catch (const KelvaneException& e) {
    EXPECT_TRUE(StartsWith(e.what(), "Failed to read file /sys/a/directory: ")) << e.what();
  }

  EXPECT_EQ(ReadSysfsInteger("/sys/a/value"), 42);
  EXPECT_EQ(ReadSysfsInteger("/sys/a/negative"), -7);
  struct Case {
    const char* path;
    const char* message;
  };
  const Case kFailures[] = {
      {"/sys/a/empty", "Failed to read/parse sysfs file /sys/a/empty: stoll"},
      {"/sys/a/missing", "Failed to read/parse sysfs file /sys/a/missing: stoll"},
      {"/sys/a/text", "Failed to read/parse sysfs file /sys/a/text: stoll"},
      {"/sys/a/huge", "Failed to read/parse sysfs file /sys/a/huge: stoll"},
  };
  for (const Case& c : kFailures) {
    try {
      ReadSysfsInteger(c.path);
      ADD_FAILURE() << c.path << " was parsed";
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // The same path outside the fixture is the real file system's.
  SetSystemRootForTesting("");
  EXPECT_EQ(ReadFileContents("/sys/a/value"), "");
  SetSystemRootForTesting(dir_.path());
}

TEST_F(SystemRootFixture, TopologyCountsCpusCoresAndSockets) {
  // Two sockets of four cores with two threads each; core ids repeat in each socket and the
  // siblings are numbered as the kernel does (thread 2 of core c is cpu c + 8).
  for (int cpu = 0; cpu < 16; ++cpu) {
    // CPU 13 gives core 5, which is core_id 1 of package 1; its sibling CPU 5 gives the same pair.
    // The 16 CPUs make 8 different pairs but only 4 different core ids, so cores must be counted
    // per package.
    int core = cpu % 8;
    WriteTopology(cpu, std::to_string(core / 4) + "\n", std::to_string(core % 4) + "\n");
  }
  // Offline CPUs have no topology directory and are not counted.
  MakeDirectory(std::string(kCpuDir) + "cpu16");
  MakeDirectory(std::string(kCpuDir) + "cpufreq");
  LogCapture log;
  CpuTopology topology = GetCpuTopology();
  EXPECT_EQ(Counts(topology), "cpus=16 cores=8 sockets=2");
  EXPECT_TRUE(log.lines().empty());
}

// Read as a pattern, "[0]" would stand for the single character 0 and the directory would not be
// found, giving zeros. One CPU in the result shows that the root part is matched letter by letter.
TEST(SystemRootTest, PatternCharactersInTheRootAreTakenLiterally) {
  ScopedTempDir dir;
  const std::string root = dir.path() + "/root[0]*?";
  std::filesystem::create_directories(root + kCpuDir + "cpu0/topology");
  std::ofstream(root + kCpuDir + "cpu0/topology/physical_package_id") << "0\n";
  std::ofstream(root + kCpuDir + "cpu0/topology/core_id") << "0\n";
  ScopedSystemRoot scoped_root(root);
  EXPECT_EQ(Counts(GetCpuTopology()), "cpus=1 cores=1 sockets=1");
}

// One bad file discards the whole count: CPUs 0 and 2 are readable in each case, yet all three
// numbers come back as 0.
TEST_F(SystemRootFixture, UnreadableTopologyGivesZerosAndOneWarning) {
  struct Case {
    const char* name;
    const char* core_id_of_cpu1;  // "" leaves the file out
    const char* warning;
  };
  const Case kCases[] = {
      {"missing core_id", "",
       "Failed to parse CPU topology: Failed to read/parse sysfs file "
       "/sys/devices/system/cpu/cpu1/topology/core_id: stoll"},
      {"text core_id", "none\n",
       "Failed to parse CPU topology: Failed to read/parse sysfs file "
       "/sys/devices/system/cpu/cpu1/topology/core_id: stoll"},
      {"line feed only", "\n",
       "Failed to parse CPU topology: Failed to read/parse sysfs file "
       "/sys/devices/system/cpu/cpu1/topology/core_id: stoll"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // WriteTopology leaves a file out but does not delete one, so files of the case before would
    // otherwise stay.
    std::filesystem::remove_all(dir_.path() + "/sys");
    WriteTopology(0, "0\n", "0\n");
    WriteTopology(1, "0\n", c.core_id_of_cpu1);
    WriteTopology(2, "1\n", "0\n");
    LogCapture log;
    EXPECT_EQ(Counts(GetCpuTopology()), "cpus=0 cores=0 sockets=0");
    EXPECT_EQ(log.Count("Failed to parse CPU topology: "), 1);
    EXPECT_EQ(log.Count(c.warning), 1);
  }
}

TEST_F(SystemRootFixture, NoTopologyDirectoriesGiveZerosAndTheGlobWarning) {
  MakeDirectory(std::string(kCpuDir) + "cpu0");
  LogCapture log;
  EXPECT_EQ(Counts(GetCpuTopology()), "cpus=0 cores=0 sockets=0");
  // 3 is the C library's "no match".
  EXPECT_EQ(log.Count("Failed to find information about CPU topology. Glob "
                      "'/sys/devices/system/cpu/cpu*/topology/', error 3"),
            1);
  // Asking for the topology does not look for caches, so their warning is still absent here and
  // appears once GetCpuCacheIds has run.
  EXPECT_EQ(log.Count("Failed to find information about CPU caches. Glob "
                      "'/sys/devices/system/cpu/cpu*/cache/index*/', error 3"),
            0);
  EXPECT_TRUE(GetCpuCacheIds(3).empty());
  EXPECT_EQ(log.Count("Failed to find information about CPU caches. Glob "
                      "'/sys/devices/system/cpu/cpu*/cache/index*/', error 3"),
            1);
}

// The result is indexed by CPU number and holds the id of that CPU's cache of the asked level. A
// level that no cache has gives an empty list and, unlike a tree without cache directories, no
// warning.
TEST_F(SystemRootFixture, CacheIdsFollowTheSharedCpuListsOfOneLevel) {
  // Twelve CPUs in two level-3 caches of ids 7 and 9; each CPU's cache lists the same CPUs.
  for (int cpu = 0; cpu < 12; ++cpu) {
    // CPUs 0 to 3 and 8 to 11 share cache 7 and CPUs 4 to 7 share cache 9, so one cache covers two
    // separate ranges.
    bool first = cpu < 4 || cpu >= 8;
    WriteCache(cpu, 0, "1\n", std::to_string(100 + cpu) + "\n", std::to_string(cpu) + "\n");
    WriteCache(cpu, 2, "2\n", std::to_string(200 + cpu / 2) + "\n",
               std::to_string(cpu / 2 * 2) + "-" + std::to_string(cpu / 2 * 2 + 1) + "\n");
    WriteCache(cpu, 3, "3\n", first ? "7\n" : "9\n", first ? "0-3,8-11\n" : "4-7\n");
  }
  LogCapture log;
  EXPECT_EQ(GetCpuCacheIds(3), (std::vector<int32_t>{7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7}));
  EXPECT_EQ(GetCpuCacheIds(2),
            (std::vector<int32_t>{200, 200, 201, 201, 202, 202, 203, 203, 204, 204, 205, 205}));
  EXPECT_EQ(GetCpuCacheIds(1),
            (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
  EXPECT_TRUE(GetCpuCacheIds(4).empty());
  EXPECT_TRUE(log.lines().empty());
}

// The list grows up to the highest CPU named so far, and entries that no cache named hold 0. With
// "2" as the only CPU and id 6 the result is therefore {0, 0, 6}.
TEST_F(SystemRootFixture, CacheListsThatAreEmptyOrMalformed) {
  const std::string list0 = "/sys/devices/system/cpu/cpu0/cache/index3/shared_cpu_list";
  const std::string list1 = "/sys/devices/system/cpu/cpu1/cache/index3/shared_cpu_list";
  struct Case {
    const char* list_of_cpu0;
    const char* list_of_cpu1;
    std::vector<int32_t> ids;
    std::string warning;  // exactly one line holds it
  };
  // The cache of cpu0 has id 5 and that of cpu1 id 6. A list that fails in the middle sets
  // nothing: "0-" starts with a valid 0, yet entry 0 stays 0 and only the entry for CPU 1, set by
  // cpu0's list, is kept.
  const Case kCases[] = {
      // Ranges leave the CPUs in between at 0; a descending range names no CPU.
      {"0-1,8-11\n",
       "5-3\n",
       {5, 5, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5},
       "Empty core list for cache level 3 in /sys/devices/system/cpu/cpu1/cache/index3/"},
      // An empty list is skipped with a warning; the scan goes on.
      {"",
       "2\n",
       {0, 0, 6},
       "Empty core list for cache level 3 in /sys/devices/system/cpu/cpu0/cache/index3/"},
      // A line feed alone does not convert and ends the scan.
      {"\n",
       "2\n",
       {},
       "Failed to parse CPU topology: Failed to read/parse sysfs file " + list0 + ": stoi"},
      // What was found before a failure stays.
      {"1\n",
       "0-",
       {0, 5},
       "Failed to parse CPU topology: Failed to read/parse sysfs file " + list1 + ": stoi"},
      {"1\n",
       "0-3-5\n",
       {0, 5},
       "Failed to parse CPU topology: Failed to read/parse sysfs file " + list1 +
           ": Failed to parse file " + list1 + ": 0-3-5"},
      // A number no CPU can have neither grows the list nor passes.
      {"0-2000000000\n",
       "1\n",
       {},
       "Failed to read/parse sysfs file " + list0 + ": CPU number out of range: 2000000000"},
      {"99999999999\n", "1\n", {}, "Failed to read/parse sysfs file " + list0 + ": stoi"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("cpu0 list '") + c.list_of_cpu0 + "', cpu1 list '" + c.list_of_cpu1 +
                 "'");
    std::filesystem::remove_all(dir_.path() + "/sys");
    WriteCache(0, 3, "3\n", "5\n", c.list_of_cpu0);
    WriteCache(1, 3, "3\n", "6\n", c.list_of_cpu1);
    // The throwing reader fails where the scan ends, with the same entries found.
    std::vector<int32_t> read;
    // Texts that begin with "Failed" belong to errors that end the scan; an "Empty core list" is
    // merely skipped, so there the throwing reader returns normally.
    if (c.warning.starts_with("Failed")) {
      EXPECT_THROW(ReadCpuCacheIds(3, &read), std::exception);
    } else {
      EXPECT_NO_THROW(ReadCpuCacheIds(3, &read));
    }
    // Checked after a throw too: the reader fills the caller's vector as it goes, so earlier
    // entries survive the exception.
    EXPECT_EQ(read, c.ids);
    LogCapture log;
    EXPECT_EQ(GetCpuCacheIds(3), c.ids);
    EXPECT_EQ(log.lines().size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count(c.warning), 1);
    }
  }
}

TEST_F(SystemRootFixture, UnreadableCacheLevelOrIdEndsTheScan) {
  WriteCache(0, 3, "3\n", "5\n", "0\n");
  // "three" is no number, which ends the scan at cpu1. The valid cache of cpu2 is not reached, so
  // the id 5 of cpu0 is all that remains.
  WriteCache(1, 3, "three\n", "6\n", "1\n");
  WriteCache(2, 3, "3\n", "7\n", "2\n");
  LogCapture log;
  EXPECT_EQ(GetCpuCacheIds(3), (std::vector<int32_t>{5}));
  EXPECT_EQ(log.Count("Failed to parse CPU topology: Failed to read/parse sysfs file "
                      "/sys/devices/system/cpu/cpu1/cache/index3/level: stoll"),
            1);
}

TEST_F(SystemRootFixture, VendorAndModelComeFromTheFirstProcessor) {
  // The second processor differs in vendor and model, so a reader that kept the last match would
  // fail the first case.
  const std::string kTwoProcessors =
      "processor\t: 0\nvendor_id\t: GenuineVendor\ncpu family\t: 6\n"
      "model name\t: Example CPU @ 2.10GHz\nflags\t\t: fpu\n\n"
      "processor\t: 1\nvendor_id\t: OtherVendor\nmodel name\t: Other CPU\n\n";
  struct Case {
    const char* name;
    std::string cpuinfo;  // "<missing>" leaves the file out
    const char* vendor;
    const char* model;
    const char* info;  // the Info line, or ""
  };
  // Without a model the vendor stays empty as well, even when the file names one, and only the
  // model is reported. A missing vendor leaves the model in place. The vendor line counts only
  // with a line feed at its end, as "vendor_id : V" at the end of the file shows.
  const Case kCases[] = {
      {"two processors", kTwoProcessors, "GenuineVendor", "Example CPU @ 2.10GHz", ""},
      {"no model name", "processor\t: 0\nvendor_id\t: GenuineVendor\n", "", "",
       "Could not match CPU model in /proc/cpuinfo"},
      {"no vendor", "processor\t: 0\nmodel name\t: Example CPU\n", "", "Example CPU",
       "Could not match CPU vendor id in /proc/cpuinfo"},
      {"vendor without line end", "model name : M\nvendor_id : V", "", "M",
       "Could not match CPU vendor id in /proc/cpuinfo"},
      {"missing file", "<missing>", "", "", "Could not match CPU model in /proc/cpuinfo"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/proc");
    if (c.cpuinfo != "<missing>") Write("/proc/cpuinfo", c.cpuinfo);
    LogCapture log;
    CpuIdentity identity = GetCpuVendorAndModel();
    EXPECT_EQ(identity.vendor, c.vendor);
    EXPECT_EQ(identity.model, c.model);
    EXPECT_EQ(log.lines().size(), *c.info == '\0' ? 0u : 1u);
    if (*c.info != '\0') {
      EXPECT_EQ(log.Count(c.info), 1);
    }
  }
}

// The standard output of a tool of this host; empty (and the test skipped by the caller)
// when the tool is missing or fails.
std::string ToolOutput(const std::vector<std::string>& command) {
  ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(30));
  return output.status == 0 ? output.stdout_text : "";
}

TEST(SystemMetricsHostTest, TopologyAgreesWithLscpuAndGetconf) {
  // With -p lscpu prints comment lines that begin with "#" and then one "core,socket" line for
  // each CPU.
  std::string lscpu = ToolOutput({"lscpu", "-p=CORE,SOCKET"});
  std::string online = ToolOutput({"getconf", "_NPROCESSORS_ONLN"});
  if (lscpu.empty() || online.empty()) GTEST_SKIP() << "lscpu or getconf is missing";
  if (!std::filesystem::exists("/sys/devices/system/cpu/cpu0/topology/core_id")) {
    GTEST_SKIP() << "this host shows no CPU topology";
  }
  std::set<std::pair<std::string, std::string>> cores;
  std::set<std::string> sockets;
  int cpus = 0;
  for (const std::string& line : SplitString(lscpu, "\n", true)) {
    if (line[0] == '#') continue;
    std::vector<std::string> fields = SplitString(line, ",", false);
    // An assertion that ends the test, because fields[1] is read next.
    ASSERT_EQ(fields.size(), 2u) << line;
    cores.insert({fields[1], fields[0]});
    sockets.insert(fields[1]);
    ++cpus;
  }
  CpuTopology topology = GetCpuTopology();
  EXPECT_EQ(topology.num_cpus, std::stoi(online));
  EXPECT_EQ(topology.num_cpus, cpus);
  EXPECT_EQ(topology.num_cores, static_cast<int32_t>(cores.size()));
  EXPECT_EQ(topology.num_sockets, static_cast<int32_t>(sockets.size()));
}

TEST(SystemMetricsHostTest, ModelAgreesWithLscpu) {
  std::string lscpu = ToolOutput({"lscpu"});
  if (lscpu.empty()) GTEST_SKIP() << "lscpu is missing";
  std::string model;
  for (const std::string& line : SplitString(lscpu, "\n", true)) {
    if (StartsWith(line, "Model name:")) {
      model = Trim(line.substr(line.find(':') + 1));
      break;
    }
  }
  CpuIdentity identity = GetCpuVendorAndModel();
  if (model.empty() || identity.model.empty()) GTEST_SKIP() << "this host names no CPU model";
  // lscpu squeezes runs of blanks; compare without them.
  auto squeeze = [](const std::string& text) {
    std::string out;
    // Each word gets one blank behind it, on both sides alike, so a name with doubled blanks and
    // the same name with single ones come out equal.
    for (const std::string& word : SplitString(text, " ", true)) out += word + " ";
    return out;
  };
  EXPECT_EQ(squeeze(identity.model), squeeze(model));
}

}  // namespace system_metrics_test
}  // namespace kelvane
