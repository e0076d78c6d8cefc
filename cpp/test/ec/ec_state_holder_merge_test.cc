// The stripe state: merging fresh states, read and write thresholds, bookkeeping of writes,
// commits, truncates and operation results, and the checks of peer data and stripe numbers.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "testing/log_capture.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace ec_state_holder_merge_test {

// Drives a 4+2 state holder with hand-built stripe states and no devices. A test builds a holder,
// feeds it six states through Update, applies marks or reflected operations and reads the outcome,
// often as the short debug form. That form gives the current commit id in brackets, then each
// stripe's commit id and a health letter, with the parities behind the bars. Later feeds merge
// into what is already held, so the order of feeds and marks decides the result.
constexpr int64_t kObject = 4096;
constexpr int64_t kRows = 100;

// One stripe's fresh state: health, commit id, dirty, object commit ids.
struct Fresh {
  StripeHealth health = StripeHealth::HEALTHY;
  int64_t commit_id = 0;
  bool dirty = false;
  // One id per object, indexed by row; rows behind the end of the list have no id.
  std::vector<int64_t> ids;
  // Kept last so that the four-value initializers below leave it false.
  bool ungracefully_closed = false;
};

// The position in the vector is the stripe number, so callers pass six entries for the 4+2 holder.
// The result is a unique_ptr because Update takes the states over through a pointer to it.
std::unique_ptr<StripeStates> States(const std::vector<Fresh>& fresh) {
  auto states = std::make_unique<StripeStates>();
  for (const Fresh& f : fresh) {
    StripeState s;
    s.health = f.health;
    s.ec_state.set_commit_id(f.commit_id);
    s.ec_state.set_dirty(f.dirty);
    s.ec_state.set_ungracefully_closed(f.ungracefully_closed);
    for (int64_t id : f.ids) s.ec_state.add_object_commit_ids(id);
    states->push_back(s);
  }
  return states;
}

// 4+2, one parity write required, of kRows rows.
std::unique_ptr<EcStateHolder> Holder(std::shared_ptr<OpenFileInfo> info = nullptr) {
  // The second argument, 3, is the key under which the state appears in the OpenFileInfo. With 4
  // data stripes and one required parity write, a write needs 4 + 1 = 5 usable stripes.
  return std::make_unique<EcStateHolder>("f", 3, 4 * kObject * kRows, 4, 2, 1024, kObject, 1,
                                         kRows, false, 3, std::move(info));
}

// Update empties the local pointer. What Update throws passes through to the test, which the
// commit id test relies on.
void Feed(EcStateHolder* holder, const std::vector<Fresh>& fresh) {
  std::unique_ptr<StripeStates> states = States(fresh);
  holder->Update(&states);
}

std::vector<Fresh> AllAt(int64_t commit_id, std::vector<int64_t> ids = {}) {
  return std::vector<Fresh>(6, Fresh{StripeHealth::HEALTHY, commit_id, false, ids});
}

TEST(EcStateHolderMergeTest, FirstUpdateOfUnwrittenStripesMakesThemUnused) {
  auto info = std::make_shared<OpenFileInfo>();
  auto holder = Holder(info);
  // Calls Update directly instead of through Feed, because the test has to see its own pointer
  // become null.
  std::unique_ptr<StripeStates> states = States(AllAt(0));
  holder->Update(&states);
  EXPECT_EQ(states, nullptr);  // taken over
  // Stripes fed as healthy with commit id 0 and no object ids show the underscore of an unused
  // stripe, not an H.
  EXPECT_EQ(holder->ShortDebugString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  // At commit id 0 the holder already reports version 1, although ToEcVersion(0) is 0.
  EXPECT_EQ(holder->GetEcVersion(), 1);
  EXPECT_EQ(info->ec_states().at(3), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  EXPECT_EQ(ToEcVersion(0), 0);
  EXPECT_EQ(ToEcVersion(1), 1);
  EXPECT_EQ(ToEcVersion(2), 1);
  EXPECT_EQ(ToEcVersion(5), 4);
}

TEST(EcStateHolderMergeTest, FreshStatesAreAdjustedAsTheRulesSay) {
  struct Case {
    const char* name;
    std::vector<Fresh> fresh;
    const char* short_form;
    // How far the illegal commit id counter must rise: 1 where a state contradicts itself, 0 where
    // it is merely old or dirty.
    int illegal_counted;
    // One above the highest object id that still counts in row 0: 7 + 1 = 8, or 9 where a dirty
    // stripe's 8 is kept.
    int64_t write_back_id;  // of row 0
  };
  std::vector<Fresh> older = AllAt(7, {7});
  // Consistent in itself but one commit behind the others, so it becomes outdated, keeps its 6 and
  // is not counted as illegal.
  older[3] = Fresh{StripeHealth::HEALTHY, 6, false, {6}};
  std::vector<Fresh> illegal = AllAt(7, {7});
  // A clean stripe at commit 7 cannot hold an object of id 8. The state is dropped to 0 and
  // outdated, and its 8 must not raise the next write-back id to 9.
  illegal[2] = Fresh{StripeHealth::HEALTHY, 7, false, {8}};
  std::vector<Fresh> dirty = AllAt(7, {7});
  // The same numbers as the illegal case, but the dirty flag explains an object ahead of the
  // commit. The stripe stays healthy and its 8 counts, giving write-back id 9.
  dirty[2] = Fresh{StripeHealth::HEALTHY, 7, true, {8}};
  std::vector<Fresh> too_long = AllAt(7, {7});
  // One id more than the segment has rows, 101 against 100; each id alone would be valid.
  too_long[1].ids = std::vector<int64_t>(kRows + 1, 7);
  std::vector<Fresh> negative = AllAt(7, {7});
  // One negative entry spoils the whole stripe even though its first id is valid.
  negative[5].ids = {7, -3};
  // A commit id with no successor would overflow the next write-back's id.
  std::vector<Fresh> largest = AllAt(7, {7});
  // The current commit id is still expected to be 7, so this stripe must be rejected before the
  // highest commit id is chosen. Otherwise the five good stripes would look outdated.
  largest[0].commit_id = std::numeric_limits<int64_t>::max();
  std::vector<Fresh> largest_object = AllAt(7, {7});
  largest_object[4].ids = {std::numeric_limits<int64_t>::max()};
  const Case cases[] = {
      {"older stripe", older, "[7] 7H 7H 7H 6O || 7H 7H", 0, 8},
      {"object id above the stripe's", illegal, "[7] 7H 7H 0O 7H || 7H 7H", 1, 8},
      {"dirty stripe may be ahead", dirty, "[7] 7H 7H 7Hd 7H || 7H 7H", 0, 9},
      {"more ids than rows", too_long, "[7] 7H 0O 7H 7H || 7H 7H", 1, 8},
      {"negative id", negative, "[7] 7H 7H 7H 7H || 7H 0O", 1, 8},
      {"largest commit id", largest, "[7] 0O 7H 7H 7H || 7H 7H", 1, 8},
      {"largest object id", largest_object, "[7] 7H 7H 7H 7H || 0O 7H", 1, 8},
  };
  for (const Case& c : cases) {
    auto holder = Holder();
    // The counter is shared by all holders of the process, so only its difference over one feed is
    // compared.
    const int64_t before = GetEcMetrics().illegal_stripe_commit_id.Get();
    Feed(holder.get(), c.fresh);
    EXPECT_EQ(holder->ShortDebugString(), c.short_form) << c.name;
    EXPECT_EQ(holder->GetCurrentCommitId(), 7) << c.name;
    EXPECT_EQ(GetEcMetrics().illegal_stripe_commit_id.Get() - before, c.illegal_counted) << c.name;
    EXPECT_EQ(holder->GetCommitIdToWriteBack(0), c.write_back_id) << c.name;
  }
}

TEST(EcStateHolderMergeTest, HeldStatesMergeByTheirHealth) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(7, {7}));
  holder->MarkLost(5);
  // Unlike a disabled stripe, a stripe reset for rebuild may turn healthy again through a fresh
  // state that has caught up.
  holder->MarkResetForRebuild(4);
  std::vector<Fresh> fresh = AllAt(7, {7});
  // Unused together with commit id 7 contradicts the held state, in which stripe 0 has data. The
  // merge logs this and shows 7O instead of accepting an empty stripe.
  fresh[0].health = StripeHealth::UNUSED;   // unexpectedly reset
  fresh[0].commit_id = 7;
  fresh[1].health = StripeHealth::UNKNOWN;  // a healthy stripe stays healthy
  testing::LogCapture log;
  Feed(holder.get(), fresh);
  // Stripe 4 caught up: its ids equal the healthy rows' maxima.
  EXPECT_EQ(holder->ShortDebugString(), "[7] 7O 7H 7H 7H || 7H 7L");
  EXPECT_EQ(log.Count("Stripe 0 of file f was unexpectedly reset. Considering outdated."), 1);
  EXPECT_EQ(log.Count("Previously outdated stripe 4 is now considered healthy after catchup"), 1);
}

// A stripe disabled for corrupt content stays reset through every merge of fresh states,
// which still call it current, until its device reset it; emergency reading ignores it.
TEST(EcStateHolderMergeTest, ADisabledStripeStaysResetUntilItsDeviceResetIt) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(7, {7}));
  // Disabling drops the commit id and the object ids at once, hence 0O and a list length of 0.
  holder->DisableStripe(2);
  EXPECT_TRUE(holder->IsStripeDisabled(2));
  const std::string disabled = "[7] 7H 7H 0O 7H || 7H 7H";
  EXPECT_EQ(holder->ShortDebugString(), disabled);
  // This state would make a stripe that is only outdated healthy again; the disabled mark has to
  // win over it.
  Feed(holder.get(), AllAt(7, {7}));
  EXPECT_EQ(holder->ShortDebugString(), disabled);
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(2), 0);
  // Its device away and back.
  std::vector<Fresh> away = AllAt(7, {7});
  away[2].health = StripeHealth::UNKNOWN;
  Feed(holder.get(), away);
  Feed(holder.get(), AllAt(7, {7}));
  EXPECT_EQ(holder->ShortDebugString(), disabled);
  // The states dropped and fetched anew, and a refresh of the stripe alone.
  holder->Reset();
  Feed(holder.get(), AllAt(7, {7}));
  EXPECT_EQ(holder->ShortDebugString(), disabled);
  // All six states at commit 6 are passed but only stripe 2 is named. The others stay at 7, so the
  // lower ids neither replace them nor count as a decreasing commit id.
  holder->RefreshStripeStates({2}, *States(AllAt(6, {6})));
  EXPECT_EQ(holder->ShortDebugString(), disabled);
  // Valid stripe numbers are 0 to 5, so 6 is the first one refused.
  EXPECT_THROW(holder->DisableStripe(6), PosixErrorException);

  // This call lifts the mark and has to come before the feed: the same healthy state was ignored
  // until now and is accepted afterwards.
  holder->MarkResetOnDevice(2);
  EXPECT_FALSE(holder->IsStripeDisabled(2));
  Feed(holder.get(), AllAt(7, {7}));  // refilled and committed by a catch-up
  EXPECT_EQ(holder->ShortDebugString(), "[7] 7H 7H 7H 7H || 7H 7H");

  auto emergency = Holder();
  Feed(emergency.get(), AllAt(7, {7}));
  emergency->DisableStripe(2);
  // The reset follows the disabling, so the healthy result below shows that the mark no longer
  // counts in this mode.
  emergency->ResetForEmergencyReading();
  Feed(emergency.get(), AllAt(7, {7}));
  EXPECT_TRUE(emergency->IsStripeHealthyOrUnused(2));
}

TEST(EcStateHolderMergeTest, CommitIdNeverGoesDown) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(7, {7}));
  try {
    Feed(holder.get(), AllAt(5, {5}));
    FAIL() << "no throw";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "EC commit ID of f decreased from 7 to 5");
  }
  // The refused merge leaves the held commit id as it was.
  EXPECT_EQ(holder->GetCurrentCommitId(), 7);
  // The commit id 0 of these states is no decrease from 7, because unknown stripes say nothing
  // about the current commit.
  std::vector<Fresh> unknown(6, Fresh{StripeHealth::UNKNOWN, 0, false, {}});
  Feed(holder.get(), unknown);  // nothing available: accepted unchanged
  EXPECT_EQ(holder->GetCurrentCommitId(), 7);
}

// Reading needs any 4 of the 6 stripes and writing needs 5. One unusable stripe leaves 5, enough
// for both; two leave 4, enough to read only; three leave 3, enough for neither.
TEST(EcStateHolderMergeTest, ReadAndWriteThresholds) {
  struct Case {
    int unusable;
    StripeHealth health;
    bool can_read;
    bool can_write;
  };
  const Case cases[] = {
      {0, StripeHealth::HEALTHY, true, true},
      {1, StripeHealth::LOST, true, true},
      {2, StripeHealth::OUTDATED, true, false},
      {3, StripeHealth::LOST, false, false},
  };
  for (const Case& c : cases) {
    auto holder = Holder();
    Feed(holder.get(), AllAt(2, {2}));
    // The unusable stripes are taken from the front, so data stripes are the ones missing and
    // reading has to rely on the parities.
    for (int i = 0; i < c.unusable; ++i) {
      c.health == StripeHealth::LOST ? holder->MarkLost(i) : holder->MarkOutdated(i);
    }
    EXPECT_EQ(holder->CanRead(), c.can_read) << c.unusable;
    EXPECT_EQ(holder->CanWrite(), c.can_write) << c.unusable;
  }
  auto holder = Holder();
  Feed(holder.get(), AllAt(2, {2}));
  // No states are fed after the reset, and still reading is allowed. Writing stays refused.
  holder->ResetForEmergencyReading();
  EXPECT_TRUE(holder->CanRead());
  EXPECT_FALSE(holder->CanWrite());
}

TEST(EcStateHolderMergeTest, VerifyCanReadTellsLostFromUnavailable) {
  auto lost = Holder();
  Feed(lost.get(), AllAt(2, {2}));
  // Three lost stripes exceed the two parities. As nothing says that they come back, the error is
  // errno 1 and not EAGAIN.
  for (int i : {0, 1, 2}) lost->MarkLost(i);
  try {
    lost->VerifyCanRead();
    FAIL();
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), 1);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
    EXPECT_STREQ(e.what(), "File f is not readable as too many stripes are outdated or lost.");
  }
  auto unknown = Holder();
  std::vector<Fresh> fresh = AllAt(2, {2});
  // Only the health changes. Unknown stripes may return, so the same number of missing stripes now
  // gives EAGAIN and a different EC error.
  for (int i : {0, 1, 2}) fresh[i].health = StripeHealth::UNKNOWN;
  Feed(unknown.get(), fresh);
  try {
    unknown->VerifyCanRead();
    FAIL();
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
}

TEST(EcStateHolderMergeTest, WritesAndCommits) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(7, {7, 7}));
  // Object 5 lies behind a list of two ids, so objects 2 to 4 are padded with 0. The id equals the
  // current commit id 7, which leaves nothing to commit.
  holder->ReflectWrite(0, 5, 7);
  EXPECT_FALSE(holder->NeedsCommit());
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), (std::vector<int64_t>{7, 7, 0, 0, 0, 7}));
  // Id 8 is above the current commit id 7, and that makes a commit necessary.
  holder->ReflectWrite(1, 1, 8);
  EXPECT_TRUE(holder->NeedsCommit());
  EXPECT_EQ(holder->GetCommitIdToWriteBack(1), 9);  // the row's healthy maximum is 8
  // The row lies far beyond the segment and beyond 32 bits; cut to 32 bits it would be row 0.
  // Marks have to take any 64-bit row.
  holder->MarkCodingRowWrittenOnCurrentCommitId(int64_t{1} << 40);
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(int64_t{1} << 40));
  // Committing moves the current id to 8 and clears the written marks, which hold for one commit
  // id only. Stripes 3 to 5 are not named, so they stay healthy at 7 but are no longer up to date.
  holder->ReflectCommit(8, {0, 1, 2}, false);
  EXPECT_EQ(holder->GetCurrentCommitId(), 8);
  EXPECT_FALSE(holder->NeedsCommit());
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(int64_t{1} << 40));
  EXPECT_EQ(holder->ShortDebugString(), "[8] 8H 8H 8H 7H || 7H 7H");
  EXPECT_FALSE(holder->IsStripeUpToDate(3));
  // Row 50 has no object ids, so the id follows from the current commit id: 8 + 1 = 9.
  EXPECT_EQ(holder->GetCommitIdToWriteBack(50), 9);
}

TEST(EcStateHolderMergeTest, TruncatesCutAndStampTheLists) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(3, {3, 3, 3, 3}));
  holder->MarkLost(1);
  // 4096 * 5 / 2 = 10240 bytes, or two and a half objects. Three ids remain of four, and the
  // partly cut third object gets the truncate's id 4.
  std::vector<int64_t> sizes(6, kObject * 5 / 2);
  // A lost stripe cut to nothing has no data left to miss, so it ends healthy with an empty list,
  // but dirty.
  sizes[1] = 0;
  holder->ReflectTruncate(4, sizes, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), (std::vector<int64_t>{3, 3, 4}));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(1), 0);
  EXPECT_EQ(holder->GetStripeHealth(1), StripeHealth::HEALTHY);
  EXPECT_TRUE(holder->IsStripeDirty(1));
  EXPECT_EQ(holder->GetHighestObjectCommitId(), 4);
}

TEST(EcStateHolderMergeTest, ShortParityListAfterTruncateIsOutdatedNotFatal) {
  // The device left parity stripe 4 with fewer objects than the data stripes.
  auto holder = Holder();
  std::vector<Fresh> fresh = AllAt(3, {3, 3, 3});
  fresh[4].ids = {3};
  Feed(holder.get(), fresh);
  testing::LogCapture log;
  // Three whole objects per stripe need three ids each. Stripe 4 holds one, which marks it
  // outdated with a logged hint instead of failing the truncate.
  std::vector<int64_t> sizes(6, 3 * kObject);
  holder->ReflectTruncate(4, sizes, {0, 1});
  EXPECT_EQ(holder->GetStripeHealth(4), StripeHealth::OUTDATED);
  EXPECT_EQ(log.Count("Run EC consistency check on file."), 1);
}

TEST(EcStateHolderMergeTest, OperationResults) {
  struct Case {
    int required;
    bool throws;
    bool result;
  };
  // Four stripes succeeded, stripe 4 failed and stripe 5 is unreported, so at most five can
  // succeed. Six required can no longer be reached and throws; four are already reached, giving
  // true; five are still possible, giving false.
  for (const Case& c : {Case{6, true, false}, Case{4, false, true}, Case{5, false, false}}) {
    auto holder = Holder();
    Feed(holder.get(), AllAt(2, {2}));
    try {
      const bool result = holder->ReflectOperationResult({0, 1, 2, 3}, {4}, {}, c.required, false);
      EXPECT_FALSE(c.throws) << c.required;
      EXPECT_EQ(result, c.result) << c.required;
      // The failed stripe becomes outdated only once the operation has succeeded. The message
      // below likewise shows all six stripes healthy when the operation cannot succeed.
      EXPECT_EQ(holder->IsStripeOutdated(4), c.result) << c.required;
    } catch (const EcErrorException& e) {
      EXPECT_TRUE(c.throws) << c.required;
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_EQ(std::string(e.what()),
                "Operation cannot succeed, too many stripes lost [2] 2H 2H 2H 2H || 2H 2H");
    }
  }
}

TEST(EcStateHolderMergeTest, StripeNumbersOutOfRangeAreInvalidArguments) {
  auto holder = Holder();
  Feed(holder.get(), AllAt(1, {1}));
  // One below the range 0 to 5, the first above it, and one far above.
  for (int32_t stripe : {-1, 6, 1000}) {
    try {
      holder->MarkLost(stripe);
      FAIL() << stripe;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EINVAL);
      EXPECT_NE(std::string(e.what()).find("Stripe " + std::to_string(stripe)), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("6 stripes (k + m)"), std::string::npos);
    }
  }
  EXPECT_THROW(holder->CanRebuildStripes({7}), PosixErrorException);
  // Commit id 2 would be a valid successor of 1, so only the stripe number can be the reason for
  // the refusal.
  EXPECT_THROW(holder->ReflectCommit(2, {9}, false), PosixErrorException);
}

}  // namespace ec_state_holder_merge_test
}  // namespace kelvane
