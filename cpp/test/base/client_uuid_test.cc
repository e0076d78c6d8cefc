/*
 * Tests how a client UUID is derived from facts about its host: machine id, control group, host
 * name, mount point and, when those do not suffice, network addresses or the time. The facts form
 * a readable text and a 64-bit seed, whose low 32 bits drive the generator that picks the letters.
 * FakeHost supplies files, resolver and environment through ClientUuidSources, and a fake clock
 * fixes the time, so exact seeds and UUIDs can be expected. The last tests use the default sources
 * instead, and so the real environment and host.
 */
#include "base/client_uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"

namespace kelvane {
namespace client_uuid_test {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Expected UUIDs below were computed apart from this code, with a separate MT19937 and the
// rejection rule written from its description.
TEST(GenerateUuidFromSeedTest, KnownSeeds) {
  struct Case {
    uint32_t seed;
    const char* uuid;
  };
  // The seeds include both ends of the 32-bit range, 0 and 0xffffffff.
  const Case kCases[] = {
      {0, "IKS0L1H0-AMOx-Bs3d-7qxD-XYGDJy5ZeufO"},
      {1, "z9S5ahs9-jofy-lyvP-y6H0-ztQGmB2obHP4"},
      {5489, "Yi4Zh84n-NtgH-rlH9-7977-jT887gEXXsia"},
      {123456789, "H9HaFSSi-pXUd-21j5-PDNr-SJUpYLgEavol"},
      {0xffffffffu, "gg4IWGWV-br8F-KRjR-4kIO-9YzWuDlr5xZE"},
      // The 5th output is 0x80000000, whose scaled low word is 0: it is drawn again, and every
      // later letter comes from one output further on (without the redraw: "SBg1F2cw...").
      {44093460, "SBg12cwQ-zjZW-bZ5V-4y82-iV2j6EVoAAaw"},
      // Rejection at the 28th output: only the last letters shift ("...ucDF37Dj" without it).
      {121057694, "umaddmrF-BROd-nnVd-qjMp-PGFiucD37Djr"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GenerateUuidFromSeed(c.seed), c.uuid) << "seed " << c.seed;
  }
}

TEST(GenerateUuidFromSeedTest, ShapeAndAlphabet) {
  const std::string alphabet = kAlphabet;
  for (uint32_t seed = 0; seed < 2000; seed += 7) {
    // The product wraps modulo 2^32, which is well defined for unsigned values. It spreads the 286
    // small seeds over the whole range, and since the factor is odd they stay distinct.
    const std::string uuid = GenerateUuidFromSeed(seed * 2654435761u);
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (size_t i = 0; i < uuid.size(); ++i) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(uuid[i], '-') << uuid;
      } else {
        EXPECT_NE(alphabet.find(uuid[i]), std::string::npos) << uuid;
      }
    }
  }
}

constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
// The same id as a file holds it; the newline has to be trimmed before hashing, or the display
// text below would differ.
constexpr char kMachineIdFile[] = "0123456789abcdef0123456789abcdef\n";
constexpr char kMachineIdDisplay[] =
    "hmac-sha256:eeee475bf3be455c32292739e5bddb4620052b67fe7b2221d555c5a7e746ea43";
constexpr char kHostname[] = "client7.example.com";
constexpr char kMountPoint[] = "/mnt/kelvane";
// The fake clock's start; the expected time-derived seeds hold for this second only.
constexpr int64_t kNowSeconds = 1700000000;
// Marks a path that exists as a directory: it opens but cannot be read.
constexpr char kDirectory[] = "<directory>";

// One host: its files in a temporary directory (nullptr leaves a file out), and a fake host
// name, resolver and environment.
class FakeHost {
 public:
  FakeHost(const char* machine_id, const char* dbus_machine_id, const char* cpuset) {
    Place("machine-id", machine_id);
    Place("dbus-machine-id", dbus_machine_id);
    Place("cpuset", cpuset);
  }

  // The resolver knows only kHostname, as `addresses`.
  ClientUuidSources Sources(const std::string& hostname, bool kubernetes,
                            const std::set<std::string>& addresses) {
    ClientUuidSources sources;
    sources.machine_id_paths = {Path("machine-id"), Path("dbus-machine-id")};
    sources.control_group_paths = {Path("cpuset")};
    sources.get_local_hostname = [hostname] { return hostname; };
    // Keeps a pointer to this host, so the host must outlive the sources it hands out. The other
    // two functions hold copies.
    sources.resolve_hostname = [this, addresses](const std::string& name) {
      // Recorded before the answer, so lookups of unknown names are seen too.
      resolved_.push_back(name);
      return name == kHostname ? addresses : std::set<std::string>{};
    };
    sources.is_environment_variable_set = [kubernetes](const std::string& name) {
      return kubernetes && name == "KUBERNETES_SERVICE_HOST";
    };
    return sources;
  }

  // Replaces {MID}, {DBUS} and {CG} with the paths of this host.
  std::string ExpandPaths(std::string text) const {
    // The temporary directory's path is not known in advance, so expected texts carry placeholders
    // until here.
    text = ReplaceAll(text, "{MID}", Path("machine-id"));
    text = ReplaceAll(text, "{DBUS}", Path("dbus-machine-id"));
    return ReplaceAll(text, "{CG}", Path("cpuset"));
  }

  // The host names asked of the resolver.
  const std::vector<std::string>& resolved() const { return resolved_; }

 private:
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  // A failed ASSERT leaves only this function, which must return void for it; the constructor goes
  // on to the next file.
  void Place(const char* name, const char* content) const {
    if (content == nullptr) return;
    if (std::string(content) == kDirectory) {
      ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0);
    } else {
      dir_.WriteFile(name, content);
    }
  }

  testing::ScopedTempDir dir_;
  std::vector<std::string> resolved_;
};

class ClientUuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetSeconds(kNowSeconds);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  const std::set<std::string> addresses_ = {"192.168.1.20", "10.0.0.5", "fe80::1"};
};

TEST_F(ClientUuidTest, DerivationFromHostFacts) {
  // Each fact ends with "; ", so the cases build longer texts by appending to this one.
  const std::string kFullBase =
      std::string("{MID}: ") + kMachineIdDisplay + "; {CG}: /; Hostname: client7.example.com; ";
  const std::string kAddressFact = "ip: 10.0.0.5, 192.168.1.20, fe80::1; ";
  struct Case {
    const char* name;
    const char* machine_id;
    const char* dbus_machine_id;
    const char* cpuset;
    const char* hostname;
    bool kubernetes;
    const char* mount_point;
    std::string base;
    uint64_t seed;
    const char* uuid;
  };
  // Cases may share a seed on purpose. The id read from the second path gives the seed of "all
  // facts" although the text names another file, so the path is shown but does not affect the
  // seed. A blank and an unreadable machine id also end in one seed, since both count as missing.
  const Case kCases[] = {
      {"all facts", kMachineIdFile, "ffff\n", "/\n", kHostname, false, kMountPoint,
       kFullBase + "Mountpoint: /mnt/kelvane; ", 14806963221788117733ULL,
       "7z2WZjZ7-lL3r-heW5-H9Ut-FeVk9Z4HvGtF"},
      {"empty mount point is left out", kMachineIdFile, nullptr, "/\n", kHostname, false, "",
       kFullBase, 8708522819477471827ULL, "CC5d2eQo-68LO-wbWW-07yM-3dGfZdpq8CtM"},
      {"other mount point", kMachineIdFile, nullptr, "/\n", kHostname, false, "/mnt/other",
       kFullBase + "Mountpoint: /mnt/other; ", 8517627586527595360ULL,
       "hyJnUNVi-y5GL-PamZ-qwYQ-hfM8I0qdGzox"},
      {"second machine-id path when the first is absent, trimmed", nullptr,
       " \t0123456789abcdef0123456789abcdef\n\n", "/\n", kHostname, false, kMountPoint,
       std::string("{DBUS}: ") + kMachineIdDisplay +
           "; {CG}: /; Hostname: client7.example.com; Mountpoint: /mnt/kelvane; ",
       14806963221788117733ULL, "7z2WZjZ7-lL3r-heW5-H9Ut-FeVk9Z4HvGtF"},
      {"blank machine-id is missing, second path not tried", "\n", kMachineIdFile, "/\n", kHostname,
       false, kMountPoint,
       "{CG}: /; Hostname: client7.example.com; Mountpoint: /mnt/kelvane; " + kAddressFact,
       8837783982853433684ULL, "pAmwLnOH-yNPr-Pkve-3VIm-xvfwlbLcJIF5"},
      {"unreadable machine-id is missing, second path not tried", kDirectory, kMachineIdFile, "/\n",
       kHostname, false, kMountPoint,
       "{CG}: /; Hostname: client7.example.com; Mountpoint: /mnt/kelvane; " + kAddressFact,
       8837783982853433684ULL, "pAmwLnOH-yNPr-Pkve-3VIm-xvfwlbLcJIF5"},
      {"no control group adds the addresses", kMachineIdFile, nullptr, nullptr, kHostname, false,
       kMountPoint,
       std::string("{MID}: ") + kMachineIdDisplay +
           "; Hostname: client7.example.com; Mountpoint: /mnt/kelvane; " + kAddressFact,
       16989725651731369016ULL, "dO7nOOoe-mOKT-SJ1P-anQt-z8p5oqmsD0ry"},
      {"kubernetes adds the addresses to complete facts", kMachineIdFile, nullptr, "/\n", kHostname,
       true, kMountPoint, kFullBase + "Mountpoint: /mnt/kelvane; " + kAddressFact,
       2718101771489009922ULL, "H0XDiQyx-rDrY-xxa9-pzY5-zFHEeNHMbkhL"},
      {"no host name falls back to the time", kMachineIdFile, nullptr, "/\n", "", false,
       kMountPoint,
       std::string("{MID}: ") + kMachineIdDisplay +
           "; {CG}: /; Mountpoint: /mnt/kelvane; time: 357870409642039446; ",
       357870409642039446ULL, "Ctm65PWl-QYlx-kFZn-OR1y-ZnXbEBSg6b9z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so files and recorded lookups do not carry over.
    FakeHost host(c.machine_id, c.dbus_machine_id, c.cpuset);
    ClientUuidDerivation derivation =
        DeriveClientUuid(c.mount_point, host.Sources(c.hostname, c.kubernetes, addresses_));
    EXPECT_EQ(derivation.generation_base, host.ExpandPaths(c.base));
    // Compared apart from the UUID because the UUID shows only the low 32 bits; a wrong upper half
    // would go unnoticed there.
    EXPECT_EQ(derivation.seed, c.seed);
    EXPECT_EQ(derivation.uuid, c.uuid);
    // An empty host name is never handed to the resolver.
    if (std::string(c.hostname).empty()) {
      EXPECT_TRUE(host.resolved().empty());
    }
  }
}

TEST_F(ClientUuidTest, UnresolvableHostGetsATimeDerivedUuidThatChangesEachSecond) {
  FakeHost host(kMachineIdFile, nullptr, "/\n");
  const std::string base = host.ExpandPaths(std::string("{MID}: ") + kMachineIdDisplay +
                                            "; {CG}: /; Hostname: client7.example.com; "
                                            "Mountpoint: /mnt/kelvane; time: ");
  // Kubernetes makes the addresses count; the resolver knows none.
  ClientUuidSources sources = host.Sources(kHostname, true, {});

  ClientUuidDerivation first = DeriveClientUuid(kMountPoint, sources);
  // The number after "time: " is not the plain clock value. The case without a host name above
  // runs at the same second and gets 357870409642039446, so the host's facts take part in it too.
  EXPECT_EQ(first.generation_base, base + "12994149661583721705; ");
  // In the time fallback the seed is the very number printed in the text.
  EXPECT_EQ(first.seed, 12994149661583721705ULL);
  EXPECT_EQ(first.uuid, "4CL5Z56u-YOcL-FYYI-ZSrg-WqX4LzXkGOu4");
  // Checked before the second derivation, which may add a lookup of its own: one derivation asks
  // for the name once.
  EXPECT_EQ(host.resolved(), std::vector<std::string>{kHostname});

  // Only the clock changes between the two derivations, so the new UUID can come from nothing
  // else.
  FakeClock::SetSeconds(kNowSeconds + 1);
  ClientUuidDerivation second = DeriveClientUuid(kMountPoint, sources);
  EXPECT_EQ(second.generation_base, base + "17586597516265031685; ");
  EXPECT_EQ(second.uuid, "nDncX7fK-nDLL-YI40-5G8H-pnB3NFPuSyAv");
}

std::string StringMetricText(const std::string& path) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(path);
  // ASSERT cannot be used in a function that returns a value, so a missing metric is recorded as a
  // failure and the empty text keeps the caller from reading past the end.
  if (it == snapshot.end()) {
    ADD_FAILURE() << "no metric " << path;
    return "";
  }
  return it->second->ToKeyValueText().at(0).second;
}

TEST_F(ClientUuidTest, PublishesTheFactsButNeverTheMachineId) {
  FakeHost host(kMachineIdFile, nullptr, "/\n");
  ClientUuidSources sources = host.Sources(kHostname, false, addresses_);

  EXPECT_EQ(GenerateDeterministicClientUuid(kMountPoint, sources),
            "7z2WZjZ7-lL3r-heW5-H9Ut-FeVk9Z4HvGtF");
  // The second call must repeat the UUID, and the metrics read below must still show one seed and
  // one text after it.
  EXPECT_EQ(GenerateDeterministicClientUuid(kMountPoint, sources),
            "7z2WZjZ7-lL3r-heW5-H9Ut-FeVk9Z4HvGtF");
  EXPECT_EQ(StringMetricText("/client/service/uuid_seed"), "14806963221788117733");
  const std::string base = StringMetricText("/client/service/uuid_generation_base");
  EXPECT_EQ(base, host.ExpandPaths(std::string("{MID}: ") + kMachineIdDisplay +
                                   "; {CG}: /; Hostname: client7.example.com; "
                                   "Mountpoint: /mnt/kelvane; "));

  // The published text of any machine id shows no part of the id.
  const std::string half_of_id = std::string(kMachineId).substr(0, 16);
  // The machine id is the same 16 digits twice, so searching for the first half covers the second
  // as well. The other id goes through the hash directly, without a host.
  for (const std::string& text : {base, HashMachineIdForDisplay("fedcba9876543210")}) {
    EXPECT_EQ(text.find(half_of_id), std::string::npos) << text;
    EXPECT_EQ(text.find("fedcba9876543210"), std::string::npos) << text;
  }
}

TEST(ClientUuidSourcesTest, KubernetesVariableCountsWhenSetEvenEmpty) {
  // Default sources look at the real process environment, which the scoped variable changes for
  // this test.
  const ClientUuidSources sources;
  testing::ScopedEnvironmentVariable variable("KUBERNETES_SERVICE_HOST", "");
  EXPECT_TRUE(sources.is_environment_variable_set("KUBERNETES_SERVICE_HOST"));
  // An empty optional removes the variable, unlike the empty string above, which leaves it set.
  variable.Set(std::nullopt);
  EXPECT_FALSE(sources.is_environment_variable_set("KUBERNETES_SERVICE_HOST"));
}

// This host's own facts: a well-formed UUID that repeats unless only the time was left.
TEST(ClientUuidThisHostTest, RepeatsOnTheSameHost) {
  const ClientUuidSources sources;
  ClientUuidDerivation first = DeriveClientUuid("/mnt/test", sources);
  ClientUuidDerivation second = DeriveClientUuid("/mnt/test", sources);
  ASSERT_EQ(first.uuid.size(), 36u);
  // The cast drops the seed's upper 32 bits, as the derivation must do to reach the same letters.
  EXPECT_EQ(first.uuid, GenerateUuidFromSeed(static_cast<uint32_t>(first.seed)));
  EXPECT_NE(first.generation_base.find("Mountpoint: /mnt/test; "), std::string::npos);
  // With the time among the facts, the two derivations may fall into different seconds and rightly
  // differ, so they are compared only without it.
  if (first.generation_base.find("time: ") == std::string::npos) {
    EXPECT_EQ(first.generation_base, second.generation_base);
    EXPECT_EQ(first.uuid, second.uuid);
  }
}

}  // namespace client_uuid_test
}  // namespace kelvane
