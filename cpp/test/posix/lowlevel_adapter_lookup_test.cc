// Lookup, lookup counts and the revalidation of stale inodes of the inode adapter, over the
// stand-in cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "base/string_util.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace lowlevel_adapter_lookup_test {

using standin::MetadataService;
using testing::HistogramCount;
using testing::HistogramSum;
using testing::LogCapture;
using testing::MetricValue;

// The root's file id inside a volume. The tests turn a file id into a global inode as root + (id -
// 1), which relies on this id being 1.
constexpr int64_t kRoot = MetadataService::kRootId;
// The tests read these metrics before acting and compare differences, so they do not depend on
// what earlier tests left in them.
constexpr char kTableSize[] = "/lowlevel/lookup_count_table_size";
constexpr char kMismatch[] = "/client/lowlevel/nlookup_mismatch";
constexpr char kRevalidated[] = "/lowlevel/inode_revalidation";
constexpr char kRevalidationFailed[] = "/lowlevel/inode_revalidation_failure";

// One lookup's answer.
struct Entry {
  int result = 0;
  struct stat st {};
  std::string volume;
  int attribute_timeout = -1;
  int entry_timeout = -1;
};

// Tests change the volume directly through its metadata service, as another host would, and then
// see how the adapter copes with what it learned earlier. The recording adapter writes its
// requests to the kernel into the two vectors below, and the metrics tell whether a revalidation
// took place.
class LowlevelAdapterLookupTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  // A started multi-volume adapter that records what it asks the kernel to drop.
  LowlevelAdapter* StartRecordingAdapter() {
    // The callbacks are set between making and starting the adapter, so that nothing it asks for
    // after the start goes unrecorded. Opening a volume already records a request, which is why
    // tests clear the vectors before the step they check.
    LowlevelAdapter* adapter = MakeLowlevelAdapter();
    adapter->SetInvalidateInodeCallback([this](uint64_t inode) { invalidated_.push_back(inode); });
    adapter->SetInvalidateEntryCallback([this](uint64_t parent, const std::string& name) {
      invalidated_entries_.emplace_back(parent, name);
    });
    adapter->start();
    return adapter;
  }

  static Entry Lookup(LowlevelAdapter* adapter, const std::string& volume, uint64_t parent,
                      const char* name) {
    Entry entry;
    entry.result = adapter->lookup(volume, parent, name, &entry.st, &entry.volume,
                                   &entry.attribute_timeout, &entry.entry_timeout);
    return entry;
  }

  // The kernel inode of alpha's root below the multi-volume root.
  uint64_t AlphaRoot(LowlevelAdapter* adapter) {
    // Inode 1 with an empty volume string is the multi-volume root, whose entries are the volumes.
    // This lookup also opens alpha. The check is an EXPECT because GoogleTest's ASSERT macros need
    // a function returning void.
    const Entry root = Lookup(adapter, "", 1, "alpha");
    EXPECT_EQ(root.result, 0);
    return root.st.st_ino;
  }

  // Both lists keep the order of the calls, and entries are pairs of parent inode and name.
  std::vector<uint64_t> invalidated_;
  std::vector<std::pair<uint64_t, std::string>> invalidated_entries_;
};

// ---- Lookup counts ----

TEST_F(LowlevelAdapterLookupTest, CountsRiseAndFallAndTheirEntriesGo) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  const int64_t entries = MetricValue(kTableSize);

  // The count goes from 3 to 2 to 0, and each decrement returns what remains. The table size
  // changes only when the entry appears and when the count reaches 0, not on the step in between.
  adapter->increment_lookup_count("", 77, 3);
  EXPECT_EQ(MetricValue(kTableSize), entries + 1);
  EXPECT_EQ(adapter->GetLookupCount("", 77), 3u);
  EXPECT_EQ(adapter->decrement_lookup_count("", 77, 1), 2u);
  EXPECT_EQ(MetricValue(kTableSize), entries + 1);
  EXPECT_EQ(adapter->decrement_lookup_count("", 77, 2), 0u);
  EXPECT_EQ(MetricValue(kTableSize), entries);
  EXPECT_EQ(adapter->GetLookupCount("", 77), 0u);
  // Forgetting an inode nobody counted changes nothing.
  EXPECT_EQ(adapter->decrement_lookup_count("", 77, 1), 0u);
  EXPECT_EQ(MetricValue(kTableSize), entries);
}

TEST_F(LowlevelAdapterLookupTest, OneNumberWithAndWithoutVolumeIsCountedTwice) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  const int64_t entries = MetricValue(kTableSize);
  // The volume string is part of the key: 42 is a global inode in one call and alpha's own file id
  // in the other, so the table gains two entries.
  adapter->increment_lookup_count("", 42, 1);
  adapter->increment_lookup_count("alpha", 42, 3);
  EXPECT_EQ(MetricValue(kTableSize), entries + 2);
  EXPECT_EQ(adapter->GetLookupCount("", 42), 1u);
  EXPECT_EQ(adapter->GetLookupCount("alpha", 42), 3u);
  EXPECT_EQ(adapter->GetLookupCount("beta", 42), 0u);

  // forget_multi takes its entries in order, each in its own table.
  EXPECT_EQ(adapter->forget_multi({{2, 42, "alpha"}, {1, 42, "alpha"}, {1, 43, ""}}), 0);
  EXPECT_EQ(adapter->GetLookupCount("alpha", 42), 0u);
  EXPECT_EQ(adapter->GetLookupCount("", 42), 1u);
  EXPECT_EQ(MetricValue(kTableSize), entries + 1);
}

TEST_F(LowlevelAdapterLookupTest, OnlyTheMultiVolumeRootIsNeverForgotten) {
  struct Case {
    const char* volume;
    bool counted;  // inode 1 is an ordinary, counted inode for this volume string
  };
  const Case cases[] = {
      {"", false},
      {kMultiVolumeRootName, false},
      // Inside a named volume inode 1 is the volume's root.
      {"alpha", true},
  };
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    adapter->increment_lookup_count(c.volume, 1, 2);
    if (c.counted) {
      // The two counted lookups go one at a time, 2 to 1 to 0, as for any other inode.
      EXPECT_EQ(adapter->decrement_lookup_count(c.volume, 1, 1), 1u);
      EXPECT_EQ(adapter->decrement_lookup_count(c.volume, 1, 1), 0u);
      EXPECT_EQ(adapter->GetLookupCount(c.volume, 1), 0u);
    } else {
      // Forgetting 5 of 2 would bring an ordinary inode to 0. Here the call answers 1 and the
      // stored count stays at 2, so the root cannot be dropped by any such request.
      EXPECT_EQ(adapter->decrement_lookup_count(c.volume, 1, 5), 1u);
      EXPECT_EQ(adapter->GetLookupCount(c.volume, 1), 2u);
    }
  }
}

TEST_F(LowlevelAdapterLookupTest, ForgettingMoreThanCountedWarnsAndMeasures) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  // Without a volume string the warning names the volume the inode lies in.
  const uint64_t root = AlphaRoot(adapter);
  struct Case {
    std::string volume;
    uint64_t inode;
    std::string named;  // the "<volume>:<inode>" of the warning
  };
  const Case cases[] = {
      {"", root + 8, "alpha:" + std::to_string(root + 8)},
      {"alpha", 9, "alpha:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const int64_t entries = MetricValue(kTableSize);
    const int64_t mismatches = HistogramCount(kMismatch);
    const int64_t deltas = HistogramSum(kMismatch);
    LogCapture log;
    // One lookup is counted and five are forgotten. The count stops at 0 instead of wrapping
    // around, the surplus 5 - 1 = 4 goes into the histogram as one sample, and the entry is erased
    // as after an exact match.
    adapter->increment_lookup_count(c.volume, c.inode, 1);
    EXPECT_EQ(adapter->decrement_lookup_count(c.volume, c.inode, 5), 0u);
    EXPECT_EQ(log.Count("File/Directory " + c.named +
                        " is assumed to have at least 5 lookups but we found 1 lookups. The new "
                        "lookup count is now 0, continuing with normal operation"),
              1);
    EXPECT_EQ(HistogramCount(kMismatch), mismatches + 1);
    EXPECT_EQ(HistogramSum(kMismatch), deltas + 4);
    EXPECT_EQ(adapter->GetLookupCount(c.volume, c.inode), 0u);
    EXPECT_EQ(MetricValue(kTableSize), entries);
  }
}

TEST_F(LowlevelAdapterLookupTest, ConcurrentCountsStayExact) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  const int64_t entries = MetricValue(kTableSize);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr uint64_t kShared = 500;
  constexpr uint64_t kFlickering = 600;  // created and erased over and over
  // The latch holds every thread until all eight have arrived, so that their loops overlap as much
  // as possible.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      const uint64_t own = 1000 + static_cast<uint64_t>(t);
      // Each round adds a net 1 to the shared inode, 1 to its namesake in alpha and 1 to the
      // thread's own inode. With 8 threads and 2000 rounds both shared counts must end at 16000.
      // Each thread raises the flickering inode before lowering it, so its count cannot fall below
      // zero, yet it may reach 0 and be erased while another thread is about to raise it.
      for (int i = 0; i < kRounds; ++i) {
        adapter->increment_lookup_count("", kShared, 2);
        adapter->decrement_lookup_count("", kShared, 1);
        adapter->increment_lookup_count("alpha", kShared, 1);
        adapter->increment_lookup_count("", own, 1);
        adapter->increment_lookup_count("", kFlickering, 1);
        adapter->decrement_lookup_count("", kFlickering, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(adapter->GetLookupCount("", kShared), uint64_t{kThreads} * kRounds);
  EXPECT_EQ(adapter->GetLookupCount("alpha", kShared), uint64_t{kThreads} * kRounds);
  EXPECT_EQ(adapter->GetLookupCount("", kFlickering), 0u);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(adapter->GetLookupCount("", 1000 + static_cast<uint64_t>(t)), uint64_t{kRounds});
  }
  // Two entries for the shared number, one without and one with a volume, plus one for each of the
  // 8 threads. The flickering inode must have left none.
  EXPECT_EQ(MetricValue(kTableSize), entries + 2 + kThreads);

  // Forgetting it all, concurrently, erases every entry exactly once.
  std::latch again(kThreads);
  // The threads were joined above; destroying one that is still joinable would end the process.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      again.arrive_and_wait();
      // The 16000 decrements of each shared count match its value exactly, so just one of them
      // reaches 0 and may erase the entry. Erasing twice or not at all would leave the table size
      // off its starting value.
      for (int i = 0; i < kRounds; ++i) {
        adapter->decrement_lookup_count("", kShared, 1);
        adapter->decrement_lookup_count("alpha", kShared, 1);
      }
      // The thread's own inode goes in a single call that takes all 2000 lookups at once.
      adapter->decrement_lookup_count("", 1000 + static_cast<uint64_t>(t), kRounds);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(adapter->GetLookupCount("", kShared), 0u);
  EXPECT_EQ(adapter->GetLookupCount("alpha", kShared), 0u);
  EXPECT_EQ(MetricValue(kTableSize), entries);
}

// ---- Lookup ----

TEST_F(LowlevelAdapterLookupTest, LooksUpVolumesFilesAndDirectories) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d", 0750);
  const int64_t file = alpha()->CreateFile(dir, "f", 0640);
  alpha()->SetSize(file, 5);
  LowlevelAdapter* adapter = StartLowlevelAdapter();

  // A volume below the multi-volume root: its root directory, named by its UUID.
  const Entry root = Lookup(adapter, "", 1, "alpha");
  ASSERT_EQ(root.result, 0);
  EXPECT_TRUE(S_ISDIR(root.st.st_mode));
  EXPECT_EQ(root.volume, alpha_uuid_);
  // The device number of a volume's root is the CRC-32 of its UUID string, so it can be computed
  // again here from the UUID alone.
  EXPECT_EQ(root.st.st_rdev, Crc32(alpha_uuid_.data(), static_cast<int32_t>(alpha_uuid_.size())));
  const Entry beta = Lookup(adapter, "", 1, "beta");
  ASSERT_EQ(beta.result, 0);
  // Both roots have the same file id inside their volumes, so they can differ only through the
  // partition each volume gets.
  EXPECT_NE(beta.st.st_ino, root.st.st_ino);
  EXPECT_EQ(Lookup(adapter, "", 1, "gamma").result, -ENOENT);

  // Inside the volume every entry lies in its parent's partition: root + (file id - 1).
  const Entry d = Lookup(adapter, "", root.st.st_ino, "d");
  ASSERT_EQ(d.result, 0);
  // A directory with file id 3, for example, appears as the root's inode plus 2.
  EXPECT_EQ(d.st.st_ino, root.st.st_ino + static_cast<uint64_t>(dir - 1));
  EXPECT_TRUE(S_ISDIR(d.st.st_mode));
  // The mask keeps the permission and set-id bits and cuts off the file type, which is checked
  // apart.
  EXPECT_EQ(d.st.st_mode & 07777, 0750u);
  EXPECT_EQ(d.volume, alpha_uuid_);

  const Entry f = Lookup(adapter, "", d.st.st_ino, "f");
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.st.st_ino, root.st.st_ino + static_cast<uint64_t>(file - 1));
  EXPECT_TRUE(S_ISREG(f.st.st_mode));
  EXPECT_EQ(f.st.st_mode & 07777, 0640u);
  EXPECT_EQ(f.st.st_size, 5);

  // With a volume string the numbers are the volume's own file ids.
  const Entry by_id = Lookup(adapter, "alpha", dir, "f");
  // The same file now answers with its plain file id, without the root's offset, because the
  // caller named the volume. The parent is given as a file id too.
  ASSERT_EQ(by_id.result, 0);
  EXPECT_EQ(by_id.st.st_ino, static_cast<uint64_t>(file));
  EXPECT_EQ(Lookup(adapter, "alpha", 1, "d").st.st_ino, static_cast<uint64_t>(dir));

  // A null name is refused with -EINVAL before it could be taken for a missing volume.
  EXPECT_EQ(Lookup(adapter, "", 1, nullptr).result, -EINVAL);
}

TEST_F(LowlevelAdapterLookupTest, MissingNameIsNotStaleAndNotRetried) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  LowlevelAdapter* adapter = StartRecordingAdapter();
  // The inode is computed rather than looked up, from the root's inode and the directory's file
  // id.
  const uint64_t d = AlphaRoot(adapter) + static_cast<uint64_t>(dir - 1);
  // The kernel holds the directory: its missing name is still just missing.
  adapter->increment_lookup_count("", d, 1);
  invalidated_.clear();  // the volume's opening asked the kernel to drop its root
  const int64_t revalidated = MetricValue(kRevalidated);
  const int64_t failed = MetricValue(kRevalidationFailed);
  // The parent still exists, so -ENOENT is the final answer. Had the adapter taken it for a stale
  // parent, a kernel request or one of the two metrics would have moved.
  EXPECT_EQ(Lookup(adapter, "", d, "nope").result, -ENOENT);
  EXPECT_TRUE(invalidated_.empty());
  EXPECT_EQ(MetricValue(kRevalidated), revalidated);
  EXPECT_EQ(MetricValue(kRevalidationFailed), failed);
}

// ---- Revalidation ----

TEST_F(LowlevelAdapterLookupTest, ReplacedParentIsRevalidatedAndTheLookupRetried) {
  struct Case {
    const char* volume;
  };
  // Without a volume string numbers are global; with one, the volume's file ids.
  const Case cases[] = {{""}, {"alpha"}};
  LowlevelAdapter* adapter = StartRecordingAdapter();
  const uint64_t root = AlphaRoot(adapter);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    // The volume is shared by both rounds, so each round uses fresh names. The number rises only
    // on the second line, which gives both names the same one.
    const std::string name = "d" + std::to_string(round);
    const std::string other = "e" + std::to_string(round++);
    const int64_t old_dir = alpha()->MakeDirectory(kRoot, name);
    const int64_t new_dir = alpha()->MakeDirectory(kRoot, other);
    const int64_t file = alpha()->CreateFile(new_dir, "x");
    const std::string volume = c.volume;
    // Converts a file id to the number the adapter uses in this round: offset by the root's inode
    // without a volume string, unchanged with one.
    const auto inode = [&](int64_t id) {
      return volume.empty() ? root + static_cast<uint64_t>(id - 1) : static_cast<uint64_t>(id);
    };
    const uint64_t volume_root = volume.empty() ? root : 1;
    // The only time the adapter is asked for this name while it still leads to the old id. The
    // later revalidation has to get from that id back to the parent and name.
    ASSERT_EQ(Lookup(adapter, volume, volume_root, name.c_str()).st.st_ino, inode(old_dir));
    // Another host renames the other directory over it: the old id is stale.
    alpha()->Rename(kRoot, other, kRoot, name);
    invalidated_.clear();
    invalidated_entries_.clear();
    const int64_t revalidated = MetricValue(kRevalidated);
    const int64_t failed = MetricValue(kRevalidationFailed);

    // The caller still uses the old parent. The adapter finds it stale, looks its name up again,
    // gets the new directory's id and repeats the lookup there, so the caller sees a plain
    // success.
    const Entry x = Lookup(adapter, volume, inode(old_dir), "x");
    ASSERT_EQ(x.result, 0);
    EXPECT_EQ(x.st.st_ino, inode(file));
    // The kernel is asked to drop the old inode and also the name in its parent, since both still
    // point to the replaced directory.
    EXPECT_EQ(invalidated_, std::vector<uint64_t>{inode(old_dir)});
    const std::vector<std::pair<uint64_t, std::string>> entries{{volume_root, name}};
    EXPECT_EQ(invalidated_entries_, entries);
    EXPECT_EQ(MetricValue(kRevalidated), revalidated + 1);
    EXPECT_EQ(MetricValue(kRevalidationFailed), failed);
  }
}

TEST_F(LowlevelAdapterLookupTest, StaleParentWithoutNamesStaysStale) {
  const int64_t old_dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->MakeDirectory(kRoot, "e");
  LowlevelAdapter* adapter = StartRecordingAdapter();
  const uint64_t root = AlphaRoot(adapter);
  const uint64_t d = root + static_cast<uint64_t>(old_dir - 1);
  ASSERT_EQ(Lookup(adapter, "", root, "d").st.st_ino, d);
  // The rename makes the old id stale, and removing the directory now under that name leaves
  // nothing the name could lead to. Either step alone would test something else.
  alpha()->Rename(kRoot, "e", kRoot, "d");
  alpha()->RemoveDirectory(kRoot, "d");
  invalidated_.clear();  // the volume's opening asked the kernel to drop its root
  const int64_t revalidated = MetricValue(kRevalidated);
  const int64_t failed = MetricValue(kRevalidationFailed);

  // With no new id to retry with, the caller gets the original -ESTALE. The kernel is still asked
  // to drop the inode, but no entry, and the attempt counts as a failure.
  EXPECT_EQ(Lookup(adapter, "", d, "x").result, -ESTALE);
  EXPECT_EQ(invalidated_, std::vector<uint64_t>{d});
  EXPECT_TRUE(invalidated_entries_.empty());
  EXPECT_EQ(MetricValue(kRevalidated), revalidated);
  EXPECT_EQ(MetricValue(kRevalidationFailed), failed + 1);
}

TEST_F(LowlevelAdapterLookupTest, RetryResultDecidesWhatIsCounted) {
  struct Case {
    int retry_result;
    bool revalidated;  // counted as a revalidation (else as a failure with a warning)
  };
  // The count is about finding the id: any answer but a missing or stale file counts.
  const Case cases[] = {{0, true}, {-EACCES, true}, {-ENOENT, false}, {-ESTALE, false}};
  LowlevelAdapter* adapter = StartRecordingAdapter();
  const uint64_t root = AlphaRoot(adapter);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_result);
    const std::string name = "f" + std::to_string(round);
    const std::string other = "g" + std::to_string(round++);
    // Files this time, not directories: the operation is a callback, so the test alone decides
    // what the retry answers.
    const int64_t old_file = alpha()->CreateFile(kRoot, name);
    const int64_t new_file = alpha()->CreateFile(kRoot, other);
    const uint64_t old_inode = root + static_cast<uint64_t>(old_file - 1);
    const uint64_t new_inode = root + static_cast<uint64_t>(new_file - 1);
    ASSERT_EQ(Lookup(adapter, "", root, name.c_str()).st.st_ino, old_inode);
    alpha()->Rename(kRoot, other, kRoot, name);
    const int64_t revalidated = MetricValue(kRevalidated);
    const int64_t failed = MetricValue(kRevalidationFailed);
    LogCapture log;

    std::vector<uint64_t> called;
    // Runs the callback first with the old inode, where it reports -ESTALE, and then with the id
    // now found under the name, where it gives the case's result.
    const int result = adapter->RunWithRevalidation("", old_inode, [&](uint64_t inode) {
      called.push_back(inode);
      return called.size() == 1 ? -ESTALE : c.retry_result;
    });
    EXPECT_EQ(result, c.retry_result);
    // Exactly two calls, even when the retry is stale again: the adapter retries once and does not
    // loop.
    EXPECT_EQ(called, (std::vector<uint64_t>{old_inode, new_inode}));
    EXPECT_EQ(MetricValue(kRevalidated), revalidated + (c.revalidated ? 1 : 0));
    EXPECT_EQ(MetricValue(kRevalidationFailed), failed + (c.revalidated ? 0 : 1));
    // The warning is expected once for a retry that ends in -ENOENT or -ESTALE and not at all
    // otherwise. With -EACCES the new id was found and merely refused the operation, so it counts
    // as a revalidation.
    EXPECT_EQ(log.Count("File or directory id " + std::to_string(old_inode) +
                        " was revalidated to " + std::to_string(new_inode) +
                        " but the operation did not succeed: " + ErrnoToString(-c.retry_result)),
              c.revalidated ? 0 : 1);
  }
}

TEST_F(LowlevelAdapterLookupTest, OnlyStaleResultsAreRevalidated) {
  LowlevelAdapter* adapter = StartRecordingAdapter();
  const int64_t revalidated = MetricValue(kRevalidated);
  const int64_t failed = MetricValue(kRevalidationFailed);
  // Covers success, a positive result and two ordinary errors. Each must come back unchanged after
  // a single call.
  for (const int first : {0, 3, -ENOENT, -EACCES}) {
    int calls = 0;
    EXPECT_EQ(adapter->RunWithRevalidation("", 77,
                                           [&](uint64_t) {
                                             ++calls;
                                             return first;
                                           }),
              first);
    EXPECT_EQ(calls, 1);
  }
  // No clearing is needed first: this test opens no volume, so even the request that an opening
  // makes is absent.
  EXPECT_TRUE(invalidated_.empty());
  EXPECT_EQ(MetricValue(kRevalidated), revalidated);
  EXPECT_EQ(MetricValue(kRevalidationFailed), failed);
}

}  // namespace lowlevel_adapter_lookup_test
}  // namespace kelvane
