/*
 * Checks how a CacheConfiguration turns an I/O policy, the flags given at open time, global
 * options and a file's on-disk format into decisions about caching, direct I/O, quorum reads,
 * priority and checksums. Most tests walk a table and build a new policy and configuration for
 * each row. Options are set before the configuration is built, and what depends on the layout is
 * asked after ApplyOnDiskFormat has run. An absent protobuf field is a case of its own in several
 * tables, so it is left unset and not given a default.
 */
#include "cache/cache_configuration.h"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/object_cache_options.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace cache_configuration_test {

using testing::ScopedOption;

// With nullopt the field stays unset, so the configuration sees a policy that says nothing about
// direct I/O.
pbrpc::IoPolicy Policy(std::optional<pbrpc::ModeOverride> direct_io) {
  pbrpc::IoPolicy policy;
  if (direct_io) policy.set_direct_io(*direct_io);
  return policy;
}

const char* ModeName(std::optional<pbrpc::ModeOverride> mode) {
  return mode ? pbrpc::ModeOverride_Name(*mode).c_str() : "absent";
}

// A quorum read is on when the file is not in direct mode and the option does not disable it.
// DISABLE_ALWAYS beats a requested O_DIRECT, so its row expects true; with AS_REQUESTED the
// request itself decides, and an absent mode acts the same way.
TEST(CacheConfigurationTest, QuorumReadStartsFromTheDirectIoModeAndTheOption) {
  struct Case {
    std::optional<pbrpc::ModeOverride> direct_io;
    bool odirect_requested;
    bool disable_quorum_read;
    bool expected;
  };
  const Case cases[] = {
      {pbrpc::ENABLE_ALWAYS, false, false, false},
      {pbrpc::DISABLE_ALWAYS, true, false, true},
      {pbrpc::DISABLE_ALWAYS, true, true, false},
      {pbrpc::AS_REQUESTED, false, false, true},
      {pbrpc::AS_REQUESTED, true, false, false},
      {pbrpc::AS_REQUESTED, false, true, false},
      {std::nullopt, false, false, true},
      {std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    // Must be set before the configuration is built in the next line, so that the row's value is
    // in place however early the configuration reads it.
    ScopedOption<bool> option(&kDisableQuorumRead, c.disable_quorum_read);
    CacheConfiguration config(Policy(c.direct_io), c.odirect_requested, 0, false);
    EXPECT_EQ(config.quorum_read_enabled(), c.expected)
        << ModeName(c.direct_io) << " odirect " << c.odirect_requested << " disabled "
        << c.disable_quorum_read;
  }
}

// Until caching is disallowed, UseCache is the opposite of IsDirectIo. The overload with an
// argument puts its own request in place of the one made at open: under AS_REQUESTED a file opened
// with O_DIRECT still gives false for IsDirectIo(false). The two ALWAYS modes ignore both.
TEST(CacheConfigurationTest, CacheAndDirectIoFollowThePolicyMode) {
  struct Case {
    std::optional<pbrpc::ModeOverride> direct_io;
    bool odirect_requested;
    bool use_cache;
    bool direct;
    bool direct_if_requested;
    bool direct_if_not_requested;
  };
  const Case cases[] = {
      {pbrpc::ENABLE_ALWAYS, false, false, true, true, true},
      {pbrpc::DISABLE_ALWAYS, true, true, false, false, false},
      {pbrpc::AS_REQUESTED, true, false, true, true, false},
      {pbrpc::AS_REQUESTED, false, true, false, true, false},
      {std::nullopt, true, false, true, true, false},
      {std::nullopt, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << ModeName(c.direct_io) << " odirect " << c.odirect_requested);
    CacheConfiguration config(Policy(c.direct_io), c.odirect_requested, 0, false);
    EXPECT_EQ(config.UseCache(), c.use_cache);
    EXPECT_EQ(config.IsDirectIo(), c.direct);
    EXPECT_EQ(config.IsDirectIo(true), c.direct_if_requested);
    EXPECT_EQ(config.IsDirectIo(false), c.direct_if_not_requested);
    // Comes last in the row because it overrides the mode: after it UseCache is false even where
    // the table expects true.
    config.set_caching_allowed(false);
    EXPECT_FALSE(config.UseCache());
  }
}

// The rows fix an order of precedence: the global option, then the last forced mode, then either
// hint, and at the end the access pattern. So the option wins over forced full caching, and forced
// full caching wins over both hints.
TEST(CacheConfigurationTest, BlockLevelCachingDecision) {
  enum Force { kNone, kBlock, kFull, kFullThenBlock, kBlockThenFull };
  struct Case {
    const char* name;
    bool option;
    Force force;
    bool hint1;
    bool hint2;
    // Matters only for an undecided pattern in this table: without prefetching it gives block
    // caching, with prefetching full caching. Random gives blocks and sequential gives full
    // objects with either setting.
    std::optional<bool> enable_prefetching;
    AccessPattern pattern;
    bool expected;
  };
  const Case cases[] = {
      {"option", true, kFull, false, false, true, AccessPattern::kSequential, true},
      {"forced blocks", false, kBlock, false, false, true, AccessPattern::kSequential, true},
      {"forced full", false, kFull, true, true, false, AccessPattern::kRandom, false},
      {"last force wins: blocks", false, kFullThenBlock, false, false, true,
       AccessPattern::kSequential, true},
      {"last force wins: full", false, kBlockThenFull, true, false, true,
       AccessPattern::kRandom, false},
      {"first hint", false, kNone, true, false, std::nullopt, AccessPattern::kSequential,
       true},
      {"second hint", false, kNone, false, true, std::nullopt, AccessPattern::kSequential,
       true},
      {"no prefetching, undecided", false, kNone, false, false, false,
       AccessPattern::kUndecided, true},
      {"no prefetching, sequential", false, kNone, false, false, false,
       AccessPattern::kSequential, false},
      {"prefetching, undecided", false, kNone, false, false, true, AccessPattern::kUndecided,
       false},
      {"prefetching, random", false, kNone, false, false, true, AccessPattern::kRandom, true},
      {"policy silent, expecting sequential", false, kNone, false, false, std::nullopt,
       AccessPattern::kExpectingSequential, false},
      {"policy silent, random", false, kNone, false, false, std::nullopt,
       AccessPattern::kRandom, true},
  };
  for (const Case& c : cases) {
    ScopedOption<bool> option(&kForceBlockLevelCaching, c.option);
    pbrpc::IoPolicy policy;
    if (c.enable_prefetching) policy.set_enable_prefetching(*c.enable_prefetching);
    CacheConfiguration config(policy, false, 0, false);
    // A row has one force, so just one of these two branches can run. For the combined values the
    // losing mode is forced first, so that the second call has something to override.
    if (c.force == kBlock || c.force == kFullThenBlock) {
      if (c.force == kFullThenBlock) config.ForceFullCaching();
      config.ForceBlockCaching();
    }
    if (c.force == kFull || c.force == kBlockThenFull) {
      if (c.force == kBlockThenFull) config.ForceBlockCaching();
      config.ForceFullCaching();
    }
    EXPECT_EQ(config.UseBlockLevelCaching(c.pattern, c.hint1, c.hint2), c.expected) << c.name;
  }
}

// The override counts when it is present, whatever its value: 0 together with HIGH_PRIORITY gives
// 0, not 1. Without it, low, normal and high map to -1, 0 and 1, and a silent policy gives 0.
TEST(CacheConfigurationTest, IoPriorityFromOverrideOrLevel) {
  struct Case {
    std::optional<int32_t> override_value;
    std::optional<pbrpc::IoPolicy::IoPriority> priority;
    int32_t expected;
  };
  const Case cases[] = {
      {5, pbrpc::IoPolicy::LOW_PRIORITY, 5},
      {-3, std::nullopt, -3},
      {0, pbrpc::IoPolicy::HIGH_PRIORITY, 0},
      {std::nullopt, pbrpc::IoPolicy::LOW_PRIORITY, -1},
      {std::nullopt, pbrpc::IoPolicy::HIGH_PRIORITY, 1},
      {std::nullopt, pbrpc::IoPolicy::NORMAL_PRIORITY, 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    pbrpc::IoPolicy policy;
    // Set only when the row has a value, since setting even 0 would make the field present and
    // change the case.
    if (c.override_value) policy.set_io_priority_override(*c.override_value);
    if (c.priority) policy.set_io_priority(*c.priority);
    const CacheConfiguration config(policy, false, 0, false);
    EXPECT_EQ(config.GetIoPriority(), c.expected) << policy.ShortDebugString();
  }
}

// Every value is given as something other than what the plain configuration at the end shows, so a
// getter that ignores its input would fail one of the two halves.
TEST(CacheConfigurationTest, PolicyValuesAreCopied) {
  pbrpc::IoPolicy policy;
  policy.set_handle_concurrent_appends(true);
  policy.set_enable_direct_writebacks(true);
  policy.set_notify_dataservice_on_close(true);
  {
    ScopedOption<int> limit(&kQuorumReadFileSizeLimit, 12345);
    CacheConfiguration config(policy, true, 777, true);
    EXPECT_TRUE(config.handle_concurrent_appends());
    EXPECT_TRUE(config.enable_direct_writebacks());
    EXPECT_TRUE(config.notify_dataservice_on_close());
    EXPECT_EQ(config.size_at_open(), 777);
    EXPECT_EQ(config.quorum_read_size_limit(), 12345);
    EXPECT_TRUE(config.OdirectRequestedAndAllowed());
    // The request made at open still stands, but OdirectRequestedAndAllowed needs both conditions,
    // so withdrawing the permission is enough to turn it false.
    config.set_direct_allowed_with_odirect(false);
    EXPECT_FALSE(config.OdirectRequestedAndAllowed());
  }
  const CacheConfiguration plain(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_FALSE(plain.handle_concurrent_appends());
  EXPECT_FALSE(plain.enable_direct_writebacks());
  EXPECT_FALSE(plain.notify_dataservice_on_close());
  EXPECT_FALSE(plain.OdirectRequestedAndAllowed());
}

// A layout as it arrives from the metadata service; a persistent format this client does not
// know is kept among the unknown fields by the parser.
pbrpc::OnDiskFormat ParsedFormat(int persistent_format) {
  std::string wire;
  // A protobuf tag is the field number shifted left by three plus the wire type, which is 0 for a
  // varint: field 4 gives the byte 32, field 3 the byte 24.
  wire.push_back(static_cast<char>(4 << 3));  // field 4, varint
  // One byte is a whole varint only for values from 0 to 127; the tests go up to 9.
  wire.push_back(static_cast<char>(persistent_format));
  wire.push_back(static_cast<char>(3 << 3));  // field 3 (crc_method), varint
  wire.push_back(static_cast<char>(pbrpc::OnDiskFormat::NO_CRC));
  pbrpc::OnDiskFormat format;
  EXPECT_TRUE(format.ParseFromString(wire));
  return format;
}

// Formats 1 and 2 map to their own number and accept no file key. Format 3 is mode 3 with a key
// and mode 4 without. An absent format counts as 1, so with a key it is refused too, and the
// unknown format 9 is refused either way.
TEST(CacheConfigurationTest, BaseFileModeOfALayout) {
  struct Case {
    int persistent_format;  // 0: field absent
    bool has_file_key;
    int32_t expected_mode;  // -1: refused with EIO
  };
  const Case cases[] = {
      {1, false, 1}, {2, false, 2}, {3, true, 3}, {3, false, 4}, {0, false, 1},
      {1, true, -1}, {2, true, -1}, {0, true, -1}, {9, false, -1}, {9, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "format " << c.persistent_format << " key " << c.has_file_key);
    pbrpc::OnDiskFormat format;
    // For 0 the message stays empty, so neither the format nor the CRC method is present.
    if (c.persistent_format != 0) format = ParsedFormat(c.persistent_format);
    CacheConfiguration config(pbrpc::IoPolicy(), false, 0, c.has_file_key);
    if (c.expected_mode >= 0) {
      EXPECT_EQ(CacheConfiguration::GetBaseFileMode(format, c.has_file_key), c.expected_mode);
      config.ApplyOnDiskFormat(format);
      EXPECT_EQ(config.base_file_mode(), c.expected_mode);
      // Of the accepted modes only 3 is encrypted, while 3 and 4 both have a persistent block
      // length.
      EXPECT_EQ(config.is_file_encrypted(), c.expected_mode == 3);
      EXPECT_EQ(config.persistent_block_length(), c.expected_mode >= 3);
      continue;
    }
    // Created before the two refused calls, so that it catches what both of them log.
    testing::LogCapture log;
    // Written as a try block because the errno has to be checked as well as the exception's type.
    try {
      CacheConfiguration::GetBaseFileMode(format, c.has_file_key);
      ADD_FAILURE() << "layout accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
    EXPECT_THROW(config.ApplyOnDiskFormat(format), PosixErrorException);
    // A refused layout must leave nothing behind: mode and CRC method are still 0, although the
    // parsed format carried a CRC method of its own.
    EXPECT_EQ(config.base_file_mode(), 0);
    EXPECT_EQ(config.GetCrcMethod(), 0);
    // One line comes from the direct call of GetBaseFileMode and one from ApplyOnDiskFormat.
    EXPECT_EQ(log.Count("persistent format"), 2);
  }
}

// Both files have format 3 and differ in the key. With a key the mode is 3 and switching the
// bookkeeping off has no effect; without one the mode is 4, where it starts enabled but can be
// switched off.
TEST(CacheConfigurationTest, EncryptionForcesPaddingBookkeeping) {
  CacheConfiguration encrypted(pbrpc::IoPolicy(), false, 0, true);
  encrypted.ApplyOnDiskFormat(ParsedFormat(3));
  encrypted.set_padding_block_bookkeeping(false);
  EXPECT_TRUE(encrypted.is_padding_block_bookkeeping_enabled());

  CacheConfiguration plain(pbrpc::IoPolicy(), false, 0, false);
  plain.ApplyOnDiskFormat(ParsedFormat(3));
  EXPECT_TRUE(plain.is_padding_block_bookkeeping_enabled());
  plain.set_padding_block_bookkeeping(false);
  EXPECT_FALSE(plain.is_padding_block_bookkeeping_enabled());
}

// Verifying needs the option, the policy switch and a CRC method; computing needs only the last
// two. So the row with the option off still computes before a write, and NO_CRC turns both off
// with every switch on.
TEST(CacheConfigurationTest, ChecksumsNeedTheirSwitchesAndACrcMethod) {
  struct Case {
    bool option;
    bool policy_verify;
    bool policy_compute;
    pbrpc::OnDiskFormat::CrcMethod crc;
    bool verify;
    bool compute;
  };
  const Case cases[] = {
      {true, true, true, pbrpc::OnDiskFormat::CRC_32C, true, true},
      {true, true, true, pbrpc::OnDiskFormat::NO_CRC, false, false},
      {false, true, true, pbrpc::OnDiskFormat::CRC_32_ISCSI, false, true},
      {true, false, false, pbrpc::OnDiskFormat::CRC_32C, false, false},
  };
  for (const Case& c : cases) {
    ScopedOption<bool> option(&kVerifyCrcAfterRead, c.option);
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_verification_after_read(c.policy_verify);
    policy.set_enable_client_checksum_computation_before_write(c.policy_compute);
    CacheConfiguration config(policy, false, 0, false);
    pbrpc::OnDiskFormat format;
    format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    format.set_crc_method(c.crc);
    config.ApplyOnDiskFormat(format);
    EXPECT_EQ(config.GetCrcMethod(), c.crc);
    EXPECT_EQ(config.VerifyCrcAfterRead(), c.verify) << c.option << " " << c.crc;
    EXPECT_EQ(config.ComputeCrcBeforeWrite(), c.compute) << c.option << " " << c.crc;
  }
}

}  // namespace cache_configuration_test
}  // namespace kelvane
