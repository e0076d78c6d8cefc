#include "util/open_file_info.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threads/mutex.h"
#include "time/clock.h"

namespace kelvane {
namespace open_file_info_test {

TEST(OpenFileInfoTest, OpenStateShowsAccessAndDropsSegmentKeys) {
  const struct {
    int32_t access_mode;
    const char* shown;
  } kCases[] = {{1, "R/O"}, {2, "R/W"}, {3, "R/W"}, {4, "R/W"}, {5, "R/W"}};
  for (const auto& c : kCases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared layout" : "layout copied");
      OpenFileInfo info;
      info.SetLastUpdateError("renewal failed");
      pbrpc::FileLayout layout;
      layout.set_version(3);
      for (int64_t offset : {0, 1 << 20}) {
        pbrpc::Segment* segment = layout.add_segment();
        segment->set_start_offset(offset);
        segment->mutable_encryption_key()->set_segment_key("KEY");
        segment->add_stripe()->add_device_id(7);
      }
      const int64_t before_ms = Clock::Get()->GetSteadyCoarseMillis();

      if (shared) {
        // The record's own copy has no key; the caller's layout keeps its keys.
        auto held = std::make_shared<const pbrpc::FileLayout>(layout);
        info.SetOpenState(9000, c.access_mode, held, "https://bucket/object", 9100);
        EXPECT_TRUE(held->segment(0).has_encryption_key());
      } else {
        info.SetOpenState(9000, c.access_mode, layout, "https://bucket/object", 9100);
      }

      EXPECT_EQ(info.access(), c.shown) << c.access_mode;
      EXPECT_EQ(info.last_update_error(), "");
      EXPECT_GE(info.last_update_ms(), before_ms);
      EXPECT_EQ(info.capability_expiry_ms(), 9000);
      EXPECT_EQ(info.external_location(), "https://bucket/object");
      EXPECT_EQ(info.external_location_expiry_ms(), 9100);
      const pbrpc::FileLayout shown = info.layout();
      ASSERT_EQ(shown.segment_size(), 2);
      for (const pbrpc::Segment& segment : shown.segment()) {
        EXPECT_FALSE(segment.has_encryption_key());
        EXPECT_EQ(segment.stripe(0).device_id(0), 7);
      }
      EXPECT_EQ(shown.segment(1).start_offset(), 1 << 20);
      EXPECT_EQ(shown.version(), 3);
    }
  }
}

// What the record shows of an external location keeps no credentials: user information,
// query and fragment go, an "@" outside the authority stays.
TEST(OpenFileInfoTest, ExternalLocationLosesUserInformationQueryAndFragment) {
  const struct {
    const char* url;
    const char* shown;
  } kCases[] = {
      {"https://bucket/object", "https://bucket/object"},
      {"https://user:secret@bucket.host/obj?X-Signature=abc#part", "https://bucket.host/obj"},
      {"s3://key:password@host", "s3://host"},
      {"https://a@b@host/x", "https://host/x"},
      {"https://host/path/with@sign", "https://host/path/with@sign"},
      {"https://host/a#frag?not-a-query", "https://host/a"},
      {"user@host/x", "host/x"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExternalLocationForDisplay(c.url), c.shown) << c.url;
  }
  OpenFileInfo info;
  info.SetOpenState(9000, 2, pbrpc::FileLayout(), "https://u:p@bucket/object?sig=1#f", 9100);
  EXPECT_EQ(info.external_location(), "https://bucket/object");
}

TEST(OpenFileInfoTest, LockListAndTimeout) {
  OpenFileInfo info;
  osd::Lock a;
  a.set_owner_id("c/1:7");
  a.set_offset(10);
  osd::Lock b;
  b.set_owner_id("c/1:8");
  info.SetLocks(std::vector<osd::Lock>{a, b}, 5000);
  ASSERT_EQ(info.locks().size(), 2u);
  EXPECT_EQ(info.locks()[1].owner_id(), "c/1:8");
  EXPECT_EQ(info.lock_timeout_ms(), 5000);

  // A local list update (timeout 0) replaces the list and keeps the timeout.
  info.SetLocks(std::vector<osd::Lock>{b}, 0);
  ASSERT_EQ(info.locks().size(), 1u);
  EXPECT_EQ(info.lock_timeout_ms(), 5000);
  info.SetLockTimeout(-1);
  info.SetLockTimeout(0);
  EXPECT_EQ(info.lock_timeout_ms(), 5000);
  info.SetLockTimeout(7000);
  EXPECT_EQ(info.lock_timeout_ms(), 7000);
}

// What most records never get reads as empty, and an empty update clears what was shown.
TEST(OpenFileInfoTest, RarelySetMembersStartEmptyAndEmptyUpdatesClearThem) {
  OpenFileInfo info;
  EXPECT_TRUE(info.locks().empty());
  EXPECT_EQ(info.last_update_error(), "");
  EXPECT_EQ(info.underlay_file_id(), "");
  EXPECT_FALSE(info.encryption().has_file_encryption_method());
  EXPECT_TRUE(info.ec_states().empty());
  EXPECT_TRUE(info.ec_leases().empty());
  EXPECT_EQ(info.access(), "");
  {
    MutexLock lock(info.mutex());
    EXPECT_FALSE(info.HasEcStatesUnmutexed());
    EXPECT_EQ(info.GetEcLeaseCountUnmutexed(), 0);
    EXPECT_EQ(info.GetEcStateUnmutexed(0), "");
  }

  osd::Lock held;
  held.set_owner_id("c/1:7");
  info.SetLocks(std::vector<osd::Lock>{held}, 0);
  info.SetLastUpdateError("renewal failed");
  pbrpc::FileEncryptionContext context;
  context.set_file_encryption_method(pbrpc::AES_XTS_256);
  info.SetEncryption(context);
  info.SetUnderlayFileId("vol:12");
  ASSERT_EQ(info.locks().size(), 1u);
  EXPECT_EQ(info.last_update_error(), "renewal failed");
  EXPECT_TRUE(info.encryption().has_file_encryption_method());
  EXPECT_EQ(info.underlay_file_id(), "vol:12");

  info.SetLocks(std::vector<osd::Lock>{}, 0);
  EXPECT_TRUE(info.locks().empty());
  info.SetLastUpdateError("again");
  info.SetLastUpdateError("");
  EXPECT_EQ(info.last_update_error(), "");
  info.SetLastUpdateError("again");
  info.SetOpenState(9000, 2, pbrpc::FileLayout(), "", 0);
  EXPECT_EQ(info.last_update_error(), "");
  EXPECT_EQ(info.underlay_file_id(), "vol:12");
}

TEST(OpenFileInfoTest, AccessPatternsGrowAndCountChanges) {
  OpenFileInfo info;
  info.SetAccessPattern(3, 3, 64);
  EXPECT_EQ(info.access_patterns(), (std::vector<int32_t>{0, 0, 0, 3}));
  EXPECT_EQ(info.prefetch_horizons(), (std::vector<int32_t>{0, 0, 0, 64}));
  EXPECT_EQ(info.GetAccessPatternChanges(), 1);
  info.SetAccessPattern(3, 3, 64);
  EXPECT_EQ(info.GetAccessPatternChanges(), 1);
  // A first report of Undecided on a new entry is no change.
  info.SetAccessPattern(5, 0, 0);
  EXPECT_EQ(info.access_patterns().size(), 6u);
  EXPECT_EQ(info.prefetch_horizons().size(), 6u);
  EXPECT_EQ(info.GetAccessPatternChanges(), 1);
  info.SetAccessPattern(3, 1, 2);
  EXPECT_EQ(info.GetAccessPatternChanges(), 2);
  EXPECT_EQ(info.prefetch_horizons()[3], 2);
}

TEST(OpenFileInfoTest, EcTextsAreKeptPerIndexAndReplaced) {
  OpenFileInfo info;
  {
    MutexLock lock(info.mutex());
    EXPECT_FALSE(info.HasEcStatesUnmutexed());
    EXPECT_EQ(info.GetEcStateUnmutexed(0), "");
    EXPECT_EQ(info.GetEcLeaseUnmutexed(0), "");
  }
  // A lease alone makes no state entry: the page shows the EC lines only with states.
  info.SetEcLease(1, "0:L 1:L ");
  info.SetEcState(3, "[7] 7H 7H || 7H");
  info.SetEcState(1, "[6] 6H 6H || 6H");
  info.SetEcState(3, "[8] 8H 8H || 8H");
  EXPECT_EQ(info.ec_states(), (std::map<int32_t, std::string>{{1, "[6] 6H 6H || 6H"},
                                                              {3, "[8] 8H 8H || 8H"}}));
  EXPECT_EQ(info.ec_leases(), (std::map<int32_t, std::string>{{1, "0:L 1:L "}}));
  MutexLock lock(info.mutex());
  EXPECT_TRUE(info.HasEcStatesUnmutexed());
  EXPECT_EQ(info.GetEcStateUnmutexed(3), "[8] 8H 8H || 8H");
  EXPECT_EQ(info.GetEcStateUnmutexed(2), "");
  EXPECT_EQ(info.GetEcLeaseUnmutexed(3), "");
  EXPECT_EQ(info.GetEcLeaseCountUnmutexed(), 1);
}

// Policies in turn on one thread, each differing from the one before in one field: every
// record shows its own policy, never the text of an earlier one.
TEST(OpenFileInfoTest, IoSettingsTextFollowsEachPolicy) {
  const auto policy = [](pbrpc::ModeOverride direct_io, pbrpc::ModeOverride sync_writes,
                         pbrpc::ImplicitLockingMode locking, int page_cache) {
    pbrpc::IoPolicy result;
    result.set_direct_io(direct_io);
    result.set_sync_writes(sync_writes);
    result.set_implicit_locking_mode(locking);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // 0: the retired flag set, -1: neither it nor the mode.
    if (page_cache > 0) {
      result.set_keep_page_cache_mode(static_cast<pbrpc::PageCacheMode>(page_cache));
    } else if (page_cache == 0) {
      result.set_obsolete_keep_page_cache(true);
    }
#pragma GCC diagnostic pop
    return result;
  };
  const struct {
    pbrpc::IoPolicy policy;
    const char* shown;
  } kCases[] = {
      {policy(pbrpc::AS_REQUESTED, pbrpc::AS_REQUESTED, pbrpc::NO_LOCKING, pbrpc::KEEP_ALWAYS),
       "O_DIRECT: AS_REQUESTED, O_SYNC: AS_REQUESTED, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: KEEP_ALWAYS"},
      {policy(pbrpc::AS_REQUESTED, pbrpc::AS_REQUESTED, pbrpc::NO_LOCKING, pbrpc::KEEP_ALWAYS),
       "O_DIRECT: AS_REQUESTED, O_SYNC: AS_REQUESTED, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: KEEP_ALWAYS"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::AS_REQUESTED, pbrpc::NO_LOCKING, pbrpc::KEEP_ALWAYS),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: AS_REQUESTED, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: KEEP_ALWAYS"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::ENABLE_ALWAYS, pbrpc::NO_LOCKING, pbrpc::KEEP_ALWAYS),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: KEEP_ALWAYS"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::ENABLE_ALWAYS, pbrpc::IO_BLOCKING, pbrpc::KEEP_ALWAYS),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: KEEP_ALWAYS"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::ENABLE_ALWAYS, pbrpc::IO_BLOCKING, pbrpc::FLUSH_ALWAYS),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: FLUSH_ALWAYS"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::ENABLE_ALWAYS, pbrpc::IO_BLOCKING, 0),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: no"},
      {policy(pbrpc::DISABLE_ALWAYS, pbrpc::ENABLE_ALWAYS, pbrpc::IO_BLOCKING, -1),
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: yes"},
  };
  int flags = 0;
  for (const auto& c : kCases) {
    OpenFileInfo info;
    info.SetIoPolicy(c.policy, ++flags);
    EXPECT_EQ(info.effective_io_settings(), c.shown) << flags;
    EXPECT_EQ(info.open_flags(), flags);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The retired locking flag stands for non-blocking file locks.
  pbrpc::IoPolicy retired = kCases[0].policy;
  retired.set_obsolete_implicit_locking(true);
#pragma GCC diagnostic pop
  OpenFileInfo info;
  info.SetIoPolicy(retired, 0);
  EXPECT_EQ(info.effective_io_settings(),
            "O_DIRECT: AS_REQUESTED, O_SYNC: AS_REQUESTED, <br>Implicit locking: "
            "FILE_NON_BLOCKING, <br>Invalidate page cache on open: KEEP_ALWAYS");
}

}  // namespace open_file_info_test
}  // namespace kelvane
