/*
 * Tests the value types that identify a connection: a target descriptor with its QoS settings, and
 * a key that adds a priority and an ordering flag. Both serve for lookup by hash, so most checks
 * tie equality to hashing: equal values must hash equal, through copies and moves too. The rest
 * pin the printed form, the validity rule and parsing from a host and port string.
 */
#include "net/target_descriptor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "base/murmur_hash.h"

namespace kelvane::rpc {
namespace target_descriptor_test {

TEST(QosSettingsTest, PrintsItsThreeValues) {
  EXPECT_EQ(QosSettings().ToString(),
            "QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)");
  EXPECT_EQ(QosSettings(-1, 2, 46).ToString(),
            "QosSettings(ib_traffic_class: -1, ib_service_level: 2, roce_dscp: 46)");
}

// Each invalid descriptor after the default one lacks a single part: the target name, the address,
// or a nonzero port. The last line asks the same question through the conversion to bool.
TEST(TargetDescriptorTest, IsValidWithTargetAddressAndPort) {
  EXPECT_FALSE(TargetDescriptor().IsValid());
  EXPECT_FALSE(TargetDescriptor("host", 1, "", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("", 1, "svc", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("host", 0, "svc", false, false).IsValid());
  EXPECT_TRUE(static_cast<bool>(TargetDescriptor("host", 1, "svc", false, false)));
}

TEST(TargetDescriptorTest, PrintsTargetAddressPortAndFlags) {
  struct Case {
    TargetDescriptor descriptor;
    const char* text;
  };
  // The constructor takes address, port and target, but the text puts the target first. P marks a
  // plain target and E an encrypted one; RDMA is added after either.
  const Case cases[] = {
      {TargetDescriptor("10.0.0.1", 7861, "mds1", false, false), "mds1@10.0.0.1:7861(P)"},
      {TargetDescriptor("h", 1, "t", true, false), "t@h:1(E)"},
      {TargetDescriptor("h", 1, "t", false, true), "t@h:1(P, RDMA)"},
      {TargetDescriptor("h", 1, "t", true, true), "t@h:1(E, RDMA)"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.descriptor;
    EXPECT_EQ(out.str(), c.text);
  }
  EXPECT_EQ(cases[0].descriptor.AddressAndPort(), "10.0.0.1:7861");
}

// Each unequal case changes one field of base. Hashes are compared for the equal case alone, since
// unequal descriptors are allowed to collide.
TEST(TargetDescriptorTest, EqualDescriptorsHashEqual) {
  const TargetDescriptor base("host", 7861, "svc", false, false, QosSettings(1, 2, 3));
  struct Case {
    const char* name;
    TargetDescriptor other;
    bool equal;
  };
  const Case cases[] = {
      {"same", TargetDescriptor("host", 7861, "svc", false, false, QosSettings(1, 2, 3)), true},
      {"port", TargetDescriptor("host", 7862, "svc", false, false, QosSettings(1, 2, 3)), false},
      {"address", TargetDescriptor("hosu", 7861, "svc", false, false, QosSettings(1, 2, 3)),
       false},
      {"target", TargetDescriptor("host", 7861, "svd", false, false, QosSettings(1, 2, 3)),
       false},
      // An encrypted or RDMA target must never share a connection with a plain one.
      {"encryption", TargetDescriptor("host", 7861, "svc", true, false, QosSettings(1, 2, 3)),
       false},
      {"rdma", TargetDescriptor("host", 7861, "svc", false, true, QosSettings(1, 2, 3)), false},
      {"qos", TargetDescriptor("host", 7861, "svc", false, false, QosSettings(1, 2, 4)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
    if (c.equal) {
      EXPECT_EQ(base.Hash(), c.other.Hash());
    }
  }
  std::unordered_set<TargetDescriptor, hash<TargetDescriptor>> table;
  table.insert(base);
  // Index 4 is the encryption case and index 0 the equal one, so the order of the cases array
  // matters here.
  EXPECT_FALSE(table.contains(cases[4].other));
  EXPECT_TRUE(table.contains(cases[0].other));
}

TEST(TargetDescriptorTest, HashFoldsTheFieldsInOrder) {
  const TargetDescriptor descriptor("host", 7861, "svc", true, false, QosSettings(-1, 2, 3));
  uint64_t qos = 0;
  // Negative values are widened with their sign: -1 enters the hash as 2^64 - 1, not as the 32-bit
  // 4294967295.
  for (int64_t v : {-1, 2, 3}) qos = MurmurHashCombine(qos, static_cast<uint64_t>(v));
  uint64_t expected = 0;
  // The result of std::hash differs between standard libraries, so the expected value is built at
  // run time and not written as a constant.
  expected = MurmurHashCombine(expected, std::hash<std::string>()("host"));
  expected = MurmurHashCombine(expected, 7861);
  expected = MurmurHashCombine(expected, std::hash<std::string>()("svc"));
  expected = MurmurHashCombine(expected, 1);
  expected = MurmurHashCombine(expected, 0);
  expected = MurmurHashCombine(expected, qos);
  EXPECT_EQ(descriptor.Hash(), expected);
  // The true flag does not appear in the expected hash: just the descriptor hash and the
  // sign-extended priority are folded, starting from 0.
  const ConnectionKey key{descriptor, -2, true};
  EXPECT_EQ(key.Hash(), MurmurHashCombine(MurmurHashCombine(0, expected),
                                          static_cast<uint64_t>(int64_t{-2})));
}

// The hash is kept from construction: every way of getting a descriptor must carry the hash of
// its fields, and a moved-from one that of a default descriptor.
TEST(TargetDescriptorTest, CopiesAndMovesKeepTheHashOfTheirFields) {
  const TargetDescriptor original("host", 7861, "svc", true, false, QosSettings(1, 2, 3));
  // Built from the fields and not copied, so its hash is computed independently of the copy and
  // move paths under test.
  const TargetDescriptor fresh("host", 7861, "svc", true, false, QosSettings(1, 2, 3));
  const uint64_t empty_hash = TargetDescriptor().Hash();
  ASSERT_NE(original.Hash(), empty_hash);

  TargetDescriptor copy(original);
  // The assignment targets start with different fields, so a hash left over from before the
  // assignment would show up as a mismatch.
  TargetDescriptor copy_assigned("other", 1, "t", false, true);
  copy_assigned = original;
  TargetDescriptor source(original);
  TargetDescriptor moved(std::move(source));
  TargetDescriptor assign_source(original);
  TargetDescriptor move_assigned("other", 1, "t", false, true);
  move_assigned = std::move(assign_source);
  const struct {
    const char* name;
    const TargetDescriptor& descriptor;
  } kCases[] = {{"copy", copy},
                {"copy-assigned", copy_assigned},
                {"moved", moved},
                {"move-assigned", move_assigned}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.descriptor, fresh);
    EXPECT_EQ(c.descriptor.Hash(), fresh.Hash());
  }
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked.
  for (const TargetDescriptor* left : {&source, &assign_source}) {
    EXPECT_EQ(*left, TargetDescriptor());
    EXPECT_EQ(left->Hash(), empty_hash);
    EXPECT_FALSE(left->IsValid());
  }
}

// Keys that differ just in the ordering flag share a hash bucket, and equality then separates
// them. That is valid for a hash table, which needs equal hashes for equal keys but not the
// reverse.
TEST(ConnectionKeyTest, ComparesPriorityAndOrderButHashesNoOrder) {
  const TargetDescriptor descriptor("host", 7861, "svc", false, false);
  const ConnectionKey key{descriptor, 1, false};
  const ConnectionKey fifo{descriptor, 1, true};
  const ConnectionKey other_priority{descriptor, 2, false};
  EXPECT_NE(key, fifo);
  EXPECT_EQ(key.Hash(), fifo.Hash());
  EXPECT_NE(key, other_priority);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(key, (ConnectionKey{descriptor, 1, false}));
}

TEST(TargetDescriptorTest, FromAddressStringTakesHostAndPort) {
  const auto parsed = TargetDescriptor::FromAddressString("mds.example:32636", "mds", true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ToString(), "mds@mds.example:32636(E)");
  EXPECT_FALSE(parsed->use_rdma());
  // The parser's error is passed on unchanged, so it is compared with what ParseHostAndPort gives
  // for the same text.
  const auto failed = TargetDescriptor::FromAddressString("no-port", "mds", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ParseHostAndPort("no-port").error());
}

}  // namespace target_descriptor_test
}  // namespace kelvane::rpc
