// The verbs table: resolving every member from the system's verbs library (checked against
// its exported symbols), the failures of fixture libraries that lack functions or of a host
// without the library (in probe processes of their own), and the installed table's ownership.
#include "rdma/ib_verbs.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/dynamic_library.h"
#include "base/exec_and_get_output.h"

namespace kelvane::rdma::ib_verbs_test {
namespace {

// The tests pass this path through realpath before comparing files or mounting over one, because a
// .so.1 name is commonly a link to the file that holds the code.
constexpr char kSystemLibrary[] = "/usr/lib/x86_64-linux-gnu/libibverbs.so.1";

// The members in table order with their names.
std::vector<std::pair<std::string, const void*>> Members(const IbVerbs& t) {
  // A generic lambda, because each member has a function pointer type of its own; as const void*
  // they fit one list and can be handed to dladdr.
  auto p = [](auto f) { return reinterpret_cast<const void*>(f); };
  return {{"ibv_get_cq_event", p(t.ibv_get_cq_event)},
          {"ibv_ack_cq_events", p(t.ibv_ack_cq_events)},
          {"ibv_modify_qp", p(t.ibv_modify_qp)},
          {"ibv_query_gid", p(t.ibv_query_gid)},
          {"ibv_get_device_name", p(t.ibv_get_device_name)},
          {"ibv_create_comp_channel", p(t.ibv_create_comp_channel)},
          {"ibv_destroy_comp_channel", p(t.ibv_destroy_comp_channel)},
          {"ibv_get_device_list", p(t.ibv_get_device_list)},
          {"ibv_free_device_list", p(t.ibv_free_device_list)},
          {"ibv_open_device", p(t.ibv_open_device)},
          {"ibv_close_device", p(t.ibv_close_device)},
          {"ibv_query_device", p(t.ibv_query_device)},
          {"ibv_alloc_pd", p(t.ibv_alloc_pd)},
          {"ibv_dealloc_pd", p(t.ibv_dealloc_pd)},
          {"ibv_create_cq", p(t.ibv_create_cq)},
          {"ibv_destroy_cq", p(t.ibv_destroy_cq)},
          {"ibv_create_qp", p(t.ibv_create_qp)},
          {"ibv_query_qp", p(t.ibv_query_qp)},
          {"ibv_destroy_qp", p(t.ibv_destroy_qp)},
          {"ibv_query_port", p(t.ibv_query_port)},
          {"ibv_reg_mr", p(t.ibv_reg_mr)},
          {"ibv_dereg_mr", p(t.ibv_dereg_mr)},
          {"ibv_create_srq", p(t.ibv_create_srq)},
          {"ibv_destroy_srq", p(t.ibv_destroy_srq)},
          {"ibv_wc_status_str", p(t.ibv_wc_status_str)}};
}

// Offsets of the default versions ("name@@VERSION") of the library's defined functions, as
// nm lists them.
std::map<std::string, uintptr_t> DefaultSymbolOffsets(const std::string& library) {
  // The -D option reads the dynamic symbol table, which is the one dlsym searches and which a
  // stripped library still has.
  const ExecOutput nm =
      ExecAndGetOutput({"nm", "-D", "--defined-only", library}, std::chrono::seconds(60));
  EXPECT_EQ(nm.status, 0) << nm.stderr_text;
  std::map<std::string, uintptr_t> offsets;
  std::istringstream lines(nm.stdout_text);
  std::string address, kind, symbol;
  // Reading three fields per line relies on --defined-only: an undefined symbol has no address,
  // and its line would shift the fields of the ones after it.
  while (lines >> address >> kind >> symbol) {
    // A function may be exported in several versions. Older ones are written with a single "@", so
    // "name@V1" is skipped and "name@@V2" is stored as "name", the version a plain dlsym lookup is
    // expected to give.
    const size_t at = symbol.find("@@");
    if (at == std::string::npos) continue;
    // The address is hexadecimal without a prefix, hence the explicit base: "0000000000008a10"
    // becomes 0x8a10.
    offsets[symbol.substr(0, at)] = std::stoull(address, nullptr, 16);
  }
  return offsets;
}

struct ProbeResult {
  std::vector<std::string> log_lines;
  std::string table;  // "null" or the number of members set
  // Both counts start at -1, so a probe that printed no such line cannot pass a check for 0.
  int mapped = -1;
  int unmapped = -1;
};

// Turns the probe's "key value" lines into a result. A non-zero exit status is recorded as a test
// failure, but parsing goes on, so the caller's own checks still report what was printed.
ProbeResult ParseProbe(const ExecOutput& output) {
  EXPECT_EQ(output.status, 0) << output.stderr_text;
  ProbeResult result;
  std::istringstream lines(output.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // "table 25" splits into "table" and "25". Without a space the whole line is the key and the
    // value is empty, which still counts as a log line for "log" but makes stoi throw for the two
    // counts.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "log") result.log_lines.push_back(value);
    if (key == "table") result.table = value;
    if (key == "mapped") result.mapped = std::stoi(value);
    if (key == "unmapped") result.unmapped = std::stoi(value);
  }
  return result;
}

ProbeResult RunProbe(std::vector<std::string> command) {
  return ParseProbe(ExecAndGetOutput(command, std::chrono::seconds(60)));
}

// Builds a NAME=value argument for env. The dynamic loader reads LD_LIBRARY_PATH when a process
// starts, so setting it in this running test would not change where its own dlopen looks.
std::string ProbeWithFixture(const std::string& variant) {
  return std::string("LD_LIBRARY_PATH=") + KELVANE_FAKE_IBVERBS_DIR + "/" + variant;
}

TEST(IbVerbsTest, LoadResolvesEveryMemberToTheSystemLibrarysDefaultSymbol) {
  std::unique_ptr<IbVerbs> table = IbVerbs::Load();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->HasLibrary());
  const auto offsets = DefaultSymbolOffsets(kSystemLibrary);
  const auto members = Members(*table);
  // Ties the list in Members to the table's own count, so that a function added to only one of
  // them fails here instead of going unchecked.
  ASSERT_EQ(members.size(), size_t{IbVerbs::kNumFunctions});
  for (const auto& [name, address] : members) {
    SCOPED_TRACE(name);
    ASSERT_NE(address, nullptr);
    Dl_info info{};
    // Unlike most C calls, dladdr returns 0 for failure.
    ASSERT_NE(dladdr(address, &info), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, resolved), nullptr);
    char expected[PATH_MAX];
    ASSERT_NE(realpath(kSystemLibrary, expected), nullptr);
    EXPECT_STREQ(resolved, expected);
    ASSERT_EQ(offsets.count(name), 1u);
    // The load address differs between runs, so only the distance from the library's base can be
    // compared with nm's figure. A function at base + 0x8a10 must be listed as 0x8a10; an older
    // version of the same name would have another offset.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase),
              offsets.at(name));
  }
}

TEST(IbVerbsTest, SystemLibraryLoadsSilentlyInAProcessOfItsOwnAndClosesWithItsTable) {
  const ProbeResult probe = RunProbe({KELVANE_IB_VERBS_PROBE});
  // The streamed message is evaluated only when the check fails, which means the list has a line,
  // so front() is not called on an empty vector.
  EXPECT_TRUE(probe.log_lines.empty()) << probe.log_lines.front();
  EXPECT_EQ(probe.table, "25");
  EXPECT_GT(probe.mapped, 0);
  EXPECT_EQ(probe.unmapped, 0);
}

TEST(IbVerbsTest, FixtureLibrariesFailNamingTheFirstMissingFunctionAndAreClosedAgain) {
  // The second fixture lacks two functions, and the error must name ibv_create_srq because it
  // comes before ibv_wc_status_str in table order. This pins the order of resolving as well as the
  // stop at the first failure.
  const struct {
    const char* variant;
    const char* missing;
  } kCases[] = {
      {"no_wc_status_str", "ibv_wc_status_str"},
      {"no_srq_and_wc_status_str", "ibv_create_srq"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variant);
    const ProbeResult probe =
        RunProbe({"env", ProbeWithFixture(c.variant), KELVANE_IB_VERBS_PROBE});
    EXPECT_EQ(probe.table, "null");
    ASSERT_EQ(probe.log_lines.size(), 1u);
    EXPECT_NE(probe.log_lines[0].find(std::string("Failed to resolve function ") + c.missing +
                                      ": "),
              std::string::npos)
        << probe.log_lines[0];
    // This is the wording of glibc's dlerror; it shows that the loader's own reason reaches the
    // log line.
    EXPECT_NE(probe.log_lines[0].find("undefined symbol: " + std::string(c.missing)),
              std::string::npos)
        << probe.log_lines[0];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(probe.log_lines[0].rfind("[ E ", 0), 0u) << probe.log_lines[0];
    EXPECT_EQ(probe.mapped, 0);
  }
}

TEST(IbVerbsTest, FixtureWithEveryFunctionLoadsFromTheSearchPath) {
  const ProbeResult probe = RunProbe({"env", ProbeWithFixture("full"), KELVANE_IB_VERBS_PROBE});
  EXPECT_TRUE(probe.log_lines.empty());
  EXPECT_EQ(probe.table, "25");
  EXPECT_EQ(probe.unmapped, 0);
}

TEST(IbVerbsTest, HostWithoutTheLibraryLogsOneErrorLine) {
  char real[PATH_MAX];
  // The mount has to cover the real file. Creating the mount namespace needs CAP_SYS_ADMIN, so
  // without that privilege the probe does not start and the test fails.
  ASSERT_NE(realpath(kSystemLibrary, real), nullptr);
  // A mount namespace of the probe's own in which the library file is an empty device.
  const ProbeResult probe = RunProbe(
      {"unshare", "-m", "sh", "-c",
       std::string("mount --bind /dev/null ") + real + " && exec " + KELVANE_IB_VERBS_PROBE});
  EXPECT_EQ(probe.table, "null");
  ASSERT_EQ(probe.log_lines.size(), 1u);
  const std::string& line = probe.log_lines[0];
  const std::string text = "Failed to load library libibverbs.so.1";
  // Checked first because the subtraction below is unsigned and would wrap for a shorter line. The
  // text has to end the line, with nothing after it.
  ASSERT_GE(line.size(), text.size());
  EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
  EXPECT_EQ(line.rfind("[ E ", 0), 0u) << line;
  EXPECT_EQ(probe.mapped, 0);
}

// Each file-backed line of /proc/self/maps ends in the file's path, so a match means that part of
// the library is still mapped. The kernel lists resolved paths, so a path that goes through a link
// would not be found.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

TEST(IbVerbsTest, InstallingATableReplacesAndClosesThePreviousOne) {
  const std::string full = std::string(KELVANE_FAKE_IBVERBS_DIR) + "/full/libibverbs.so.1";
  // A test that ran before in this process (a test start-up of the device contexts) may have
  // left its table installed: tables stay until they are replaced.
  IbVerbs::Set(nullptr);
  ASSERT_EQ(IbVerbs::Get(), nullptr);
  auto first = std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(full.c_str()));
  // Kept because the unique_ptr is empty after the move, and the check needs the address to
  // compare.
  IbVerbs* first_address = first.get();
  IbVerbs::Set(std::move(first));
  EXPECT_EQ(IbVerbs::Get(), first_address);
  EXPECT_TRUE(Mapped(full));

  auto second = std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kSystemLibrary));
  IbVerbs* second_address = second.get();
  IbVerbs::Set(std::move(second));
  EXPECT_EQ(IbVerbs::Get(), second_address);
  EXPECT_FALSE(Mapped(full));

  IbVerbs::Set(nullptr);
  EXPECT_EQ(IbVerbs::Get(), nullptr);
}

TEST(IbVerbsTest, AFailedConstructionClosesTheLibrary) {
  const std::string partial =
      std::string(KELVANE_FAKE_IBVERBS_DIR) + "/no_wc_status_str/libibverbs.so.1";
  // When a constructor throws, the object's own destructor does not run; only finished members and
  // the argument are destroyed. The library must therefore already have an owner at that point, or
  // it would stay mapped.
  EXPECT_THROW(IbVerbs(std::make_unique<DynamicLibrary>(partial.c_str())), std::runtime_error);
  EXPECT_FALSE(Mapped(partial));
}

}  // namespace
}  // namespace kelvane::rdma::ib_verbs_test
