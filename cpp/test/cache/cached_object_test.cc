/*
 * Unit tests for the common behaviour of CachedFullObject, which keeps one buffer for the whole
 * object, and CachedBlockedObject, which keeps a buffer per block. Small subclasses expose the
 * protected block markers and flags, so a test can put an object into a given state directly, with
 * no storage service behind it. The usual path is to charge memory with the allocator, create
 * buffers, set marks under the object's mutex, run one operation, and then compare marks, buffers,
 * reference counts and allocator totals. Broken preconditions are checked as death tests against
 * the assertion text. A derived fixture repeats the buffer tests with encryption switched on.
 */
#include "cache/cached_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/byte_pattern.h"

namespace kelvane {
namespace cached_object_test {

// An object is 8 blocks of 4096 bytes, 32768 in total. Some expected assertion texts contain these
// numbers literally, such as "32668" and "32768 / 4096", so changing a constant means changing
// those strings too.
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlocks = 8;
constexpr int64_t kObjectSize = int64_t{kBlocks} * kBlockSize;
// Not zero, so that a mix-up of offsets in the object with offsets in the file shows up: block 5
// of this object is block 3 * 8 + 5 = 29 of the file.
constexpr int64_t kObjectNo = 3;

// The byte range of one block, relative to the start of the object: Block(7) begins at 28672 and
// is 4096 bytes long.
Range Block(int64_t block_no) { return Range(block_no * kBlockSize, kBlockSize); }

// Opens the protected state of either kind to the tests.
template <typename Kind>
class Exposed : public Kind {
 public:
  using Kind::Kind;

  // These return references, so tests set marks without going through a write. Marks set this way
  // do not change the published dirty flag; that takes a call such as UpdateDirtyFlag().
  BlockMarker& dirty() { return this->dirty_blocks_; }
  BlockMarker& consumed() { return this->consumed_blocks_; }
  BlockMarker& allocated() { return this->allocated_blocks_; }
  // Must be false again before the object is destroyed, because destruction asserts that no write
  // is in progress.
  void set_write_in_progress(bool value) { this->write_to_osd_in_progress_ = value; }
  bool prefetched_unused() const { return this->prefetched_unused_.load(); }
  bool is_dirty_flag() const { return this->is_dirty_.load(); }
};

class TestFullObject : public Exposed<CachedFullObject> {
 public:
  using Exposed<CachedFullObject>::Exposed;

  BlockMarker& present() { return present_blocks_; }
  BufferView& data() { return data_; }
  // The end of the zeroed front part of the buffer. Asking for block 2 through GetDataOfBlock()
  // moves it to 3 * 4096 = 12288, since the blocks before it are zeroed as well.
  int64_t initialized_offset() const { return initialized_offset_; }
  // The buffer with every byte set to `byte`, as recycled pool memory may look.
  void FillRaw(uint8_t byte) { std::memset(data_.data(), byte, data_.size()); }
};

class TestBlockedObject : public Exposed<CachedBlockedObject> {
 public:
  using Exposed<CachedBlockedObject>::Exposed;

  // The number of blocks that have a buffer, which can be smaller than the number of blocks
  // charged for.
  size_t buffers() const { return data_.size(); }
};

using ::kelvane::testing::Pattern;

// Reads through CopyOut(), so for an encrypted view the result is the plaintext. The stored bytes
// themselves are compared with Raw() further down.
std::string Contents(const BufferView& view) {
  std::string text(static_cast<size_t>(view.size()), '\0');
  view.CopyOut(Range(0, view.size()), text.data());
  return text;
}

// Also true for a view of size zero, so it proves nothing about whether a buffer exists.
bool AllBytesAre(const BufferView& view, uint8_t byte) {
  for (int64_t i = 0; i < view.size(); ++i) {
    if (*view[i] != byte) return false;
  }
  return true;
}

class CachedObjectTest : public ::testing::Test {
 protected:
  CachedObjectTest()
      : allocator_(std::make_shared<ObjectCacheAllocator>(kMinimumObjectCacheSizeBytes)),
        config_(MakeConfig(/*odirect=*/false)) {}

  // The last argument tells whether the file has a key; the encrypted fixture builds its own
  // configuration with true there.
  static std::unique_ptr<CacheConfiguration> MakeConfig(bool odirect) {
    return std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), odirect, 0, false);
  }

  // A null `config` selects the fixture's own. The file id and the configuration are passed as raw
  // pointers, so both must outlive the objects built from the result.
  CachedObjectParameters Parameters(CacheConfiguration* config = nullptr) {
    CachedObjectParameters parameters{};
    // Empty in this fixture; the encrypted fixture fills owner_ in its constructor, before any
    // test builds an object.
    parameters.owner = owner_;
    parameters.storage_service = nullptr;
    parameters.file_id = &file_id_;
    parameters.object_no = kObjectNo;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = config != nullptr ? config : config_.get();
    parameters.prepare_request_cb = [] { return false; };
    // Does nothing but has to be set: an object with a null finish_request_cb fails an assertion,
    // as BrokenLifetimeIsFatal shows.
    parameters.finish_request_cb = [](bool) {};
    parameters.allocator = allocator_;
    return parameters;
  }

  // The new object has no references, no charged memory and no buffer; tests add what they need.
  std::unique_ptr<TestFullObject> NewFull() {
    return std::make_unique<TestFullObject>(Parameters(), PagecacheStoreCallback());
  }
  std::unique_ptr<TestBlockedObject> NewBlocked(CacheConfiguration* config = nullptr) {
    return std::make_unique<TestBlockedObject>(Parameters(config));
  }

  // A full object with its buffer and the given blocks present.
  std::unique_ptr<TestFullObject> NewFullWithData(const std::vector<int32_t>& present) {
    auto object = NewFull();
    // The charge comes first because the buffer size below is taken from allocated_memory(), which
    // a full object sets to 32768 at its first charge.
    object->ChargeMemoryForRange(0, kObjectSize);
    ObjectLock lock(object->mutex());
    object->AllocateDataBuffer(object->allocated_memory());
    for (int32_t block : present) {
      // Zeroes the buffer up to the end of this block, so the later mark as present covers defined
      // bytes. With {0, 1} the initialized offset ends at 8192.
      object->GetDataOfBlock(block);
      object->present().SetMarkerForRange(Block(block));
    }
    return object;
  }
  std::unique_ptr<TestBlockedObject> NewBlockedWithData(const std::vector<int32_t>& present,
                                                        CacheConfiguration* config = nullptr) {
    auto object = NewBlocked(config);
    // Charges only the listed blocks, so allocated_block_count() equals the number of distinct
    // entries in `present`.
    for (int32_t block : present) object->ChargeMemoryForRange(Block(block).Begin(), kBlockSize);
    ObjectLock lock(object->mutex());
    for (int32_t block : present) object->GetOrAllocateBlockData(block);
    return object;
  }

  // Declared first and therefore destroyed last, after the owner, the allocator and the
  // configuration below.
  ScopedGlobalBufferPool pool_;
  std::string file_id_ = "stripe-7";
  std::shared_ptr<ObjectCacheIO> owner_;
  std::shared_ptr<ObjectCacheAllocator> allocator_;
  std::unique_ptr<CacheConfiguration> config_;
};

// Removal, each case on a fresh object holding the table's reference plus `extra` more.
TEST_F(CachedObjectTest, TryRemoveDecidesByReferencesAndDirtiness) {
  struct Case {
    const char* name;
    bool wait;
    bool holding_reference;
    int extra;
    bool dirty;
    bool removable;
    int references_after;
  };
  // The two kinds of refusal differ in what they do to the count. Too many references leave it as
  // it was (3 stays 3), while a dirty object still gives back the caller's own reference (2
  // becomes 1) and keeps the table's. A successful removal ends at 0.
  const Case cases[] = {
      {"another holder refuses at once", false, false, 1, false, false, 2},
      {"only the table's reference", false, false, 0, false, true, 0},
      {"the caller's own reference is tolerated", false, true, 1, false, true, 0},
      {"the caller's and one more refuse", false, true, 2, false, false, 3},
      {"dirty stays with the table's reference", false, false, 0, true, false, 1},
      {"dirty stays, the caller's given back", false, true, 1, true, false, 1},
      {"waiting, dirty stays", true, true, 1, true, false, 1},
      {"waiting, clean goes", true, false, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = NewFull();
    // One reference stands for the table, the rest for `extra`. A refused removal leaves some
    // behind, and the loop at the end drops them because destruction asserts a count of zero.
    for (int i = 0; i < 1 + c.extra; ++i) object->refcount()->Increase();
    // Sets only the mark and never publishes the flag, so the refusal has to come from the marks.
    if (c.dirty) object->dirty().SetMarkerForRange(Range(100, 10));
    EXPECT_EQ(object->TryRemove(c.wait, c.holding_reference), c.removable);
    EXPECT_EQ(object->refcount()->GetReferences(), c.references_after);
    while (object->refcount()->GetReferences() > 0) object->refcount()->Decrease();
  }
}

// A discard drops the marks but leaves the published flag; an object that may go must not
// still look dirty to the owner, which refuses to destroy a dirty one.
TEST_F(CachedObjectTest, RemovableObjectNoLongerLooksDirtyAfterADiscard) {
  auto object = NewFull();
  object->refcount()->Increase();  // the table's
  object->dirty().SetMarkerForRange(Range(0, 10));
  EXPECT_TRUE(object->UpdateDirtyFlag());
  object->DiscardData(/*keep_data=*/false);
  // ASSERT rather than EXPECT: if the flag were already down here, the last check would pass
  // without TryRemove() having cleared anything.
  ASSERT_TRUE(object->is_dirty());
  EXPECT_TRUE(object->TryRemove(/*wait=*/false, /*holding_reference=*/false));
  EXPECT_FALSE(object->is_dirty());
}

// Covers the waiting path with two threads: the count goes 2, 1 when the remover gives back the
// table's reference, and 0 when the other user lets go, which allows TryRemove() to return.
TEST_F(CachedObjectTest, TryRemoveWithWaitWaitsForTheOtherHolder) {
  auto object = NewFull();
  object->refcount()->Increase();  // the table's
  object->refcount()->Increase();  // another user's
  std::atomic<bool> returned{false};
  bool removable = false;
  std::thread remover([&] {
    removable = object->TryRemove(/*wait=*/true, /*holding_reference=*/false);
    returned.store(true);
  });
  // The remover has given back the table's reference and waits for the other one.
  while (object->refcount()->GetReferences() != 1) std::this_thread::yield();
  // This thread still holds the other reference, so the remover cannot have finished, however the
  // threads are scheduled.
  EXPECT_FALSE(returned.load());
  object->refcount()->Decrease();
  // `removable` is a plain bool written by the other thread; joining first makes it valid to read.
  remover.join();
  EXPECT_TRUE(removable);
  EXPECT_EQ(object->refcount()->GetReferences(), 0);
}

TEST_F(CachedObjectTest, TryRemoveOnBusyMutexThrowsAndKeepsTheTableReference) {
  auto object = NewFull();
  object->refcount()->Increase();
  // `locked` makes sure the holder owns the mutex before the attempt, and `tried` keeps it owned
  // until the outcome has been checked. Without both, the attempt could find the mutex free.
  std::latch locked(1);
  std::latch tried(1);
  std::thread holder([&] {
    ObjectLock lock(object->mutex());
    locked.count_down();
    tried.wait();
  });
  locked.wait();
  // Without waiting, a busy mutex ends in an exception instead of blocking. Blocking here would
  // deadlock, because the holder releases the mutex only after this thread counts `tried` down.
  EXPECT_THROW(object->TryRemove(false, false), MutexNotAcquiredException);
  EXPECT_EQ(object->refcount()->GetReferences(), 1);
  tried.count_down();
  holder.join();
  // The failed attempt changed nothing, so the same call succeeds once the mutex is free.
  EXPECT_TRUE(object->TryRemove(false, false));
}

TEST_F(CachedObjectTest, ReleaseMemoryGivesTheMemoryBackOnce) {
  auto object = NewFull();
  // Ten bytes in block 1 charge all 32768, because a full object is charged as a whole.
  EXPECT_EQ(object->ChargeMemoryForRange(kBlockSize, 10), kObjectSize);
  EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), kObjectSize);
  EXPECT_EQ(object->ReleaseMemory(), kObjectSize);
  EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), 0);
  // A second release returns 0 and leaves the allocator alone; otherwise its total would be
  // reduced twice for one charge.
  EXPECT_EQ(object->ReleaseMemory(), 0);
  EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), 0);
}

TEST_F(CachedObjectTest, AllocateMemoryChargesOnceAndReturnsLaterReservations) {
  struct Case {
    const char* name;
    int64_t first_bytes;  // 0: the object has no memory before
    int64_t bytes;
    bool already_reserved;
    int64_t charged;
    int64_t allocator_after;
    int64_t allocated_memory_after;
    int64_t block_count_after;
  };
  // The first case asks for 8197 bytes: the allocator is charged three whole blocks, 12288, while
  // allocated_memory() keeps the exact 8197. In the last case the allocator stands at 4096 + 8192
  // = 12288 before the call, which returns 0 and gives the 8192 back, since the object already has
  // its memory.
  const Case cases[] = {
      {"unaligned, charged here", 0, 2 * kBlockSize + 5, false, 3 * kBlockSize, 3 * kBlockSize,
       2 * kBlockSize + 5, 3},
      {"reserved by the caller", 0, 2 * kBlockSize, true, 2 * kBlockSize, 2 * kBlockSize,
       2 * kBlockSize, 2},
      {"memory before, nothing new", kBlockSize, 2 * kBlockSize, false, 0, kBlockSize, kBlockSize,
       1},
      {"memory before, reservation given back", kBlockSize, 2 * kBlockSize, true, 0, kBlockSize,
       kBlockSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = NewFull();
    if (c.first_bytes > 0) object->AllocateMemory(c.first_bytes, false);
    // Plays the part of a caller that has reserved the bytes itself; AllocateMemory() must then
    // not charge them again.
    if (c.already_reserved) allocator_->Allocate(c.bytes);
    EXPECT_EQ(object->AllocateMemory(c.bytes, c.already_reserved), c.charged);
    EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), c.allocator_after);
    EXPECT_EQ(object->allocated_memory(), c.allocated_memory_after);
    EXPECT_EQ(object->allocated_block_count(), c.block_count_after);
    // The release returns the block-aligned amount, 12288 rather than 8197 in the first case, so
    // the allocator gets back to exactly zero.
    EXPECT_EQ(object->ReleaseMemory(), c.allocator_after);
    EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), 0);
  }
}

TEST_F(CachedObjectTest, AllocateMemoryOfUnalignedReservationIsFatal) {
  auto object = NewFull();
  // 4097 bytes would round up to 8192, so a reservation of 4097 cannot match what the object
  // accounts for. Callers that reserve beforehand must do so in whole blocks.
  EXPECT_DEATH(object->AllocateMemory(kBlockSize + 1, true),
               "Assertion has failed bytes_to_allocate == aligned_bytes_to_allocate: stripe-7 "
               "4097");
}

TEST_F(CachedObjectTest, ChargeMemoryForRangeChargesEachBlockOnce) {
  struct Step {
    int64_t begin;
    int64_t size;
    int64_t charged;
  };
  struct Case {
    const char* name;
    bool blocked;
    std::vector<Step> steps;
  };
  // In the blocked case the range from 2048 to 6144 touches blocks 0 and 1, but 0 is already paid
  // for, so just 4096 is charged. Charging 5 and 6 then leaves a gap at 2 to 4, which shows that
  // the cost follows marks per block and not a single high-water offset.
  const Case cases[] = {
      {"full: the whole object at the first charge",
       false,
       {{2 * kBlockSize, 100, kObjectSize}, {0, 10, 0}, {0, kObjectSize, 0}}},
      {"blocked: only blocks not charged before",
       true,
       {{0, kBlockSize, kBlockSize},
        {0, kBlockSize, 0},
        {kBlockSize / 2, kBlockSize, kBlockSize},  // blocks 0 and 1
        {5 * kBlockSize, 2 * kBlockSize, 2 * kBlockSize},
        {kBlockSize, kBlockSize, 0},       // below allocated_memory_
        {0, kObjectSize, 4 * kBlockSize},  // blocks 2, 3, 4 and 7
        {0, kObjectSize, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CachedObject> object;
    if (c.blocked) {
      object = NewBlocked();
    } else {
      object = NewFull();
    }
    int64_t total = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(Range(step.begin, step.size).ToString());
      EXPECT_EQ(object->ChargeMemoryForRange(step.begin, step.size), step.charged);
      total += step.charged;
      EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), total);
      // The block count has to agree with the allocator after each step, not only at the end.
      EXPECT_EQ(object->allocated_block_count() * kBlockSize, total);
    }
    EXPECT_EQ(object->allocated_memory(), kObjectSize);
    EXPECT_EQ(object->ReleaseMemory(), kObjectSize);
  }
}

TEST_F(CachedObjectTest, DestructionCountsPartlyReadAndUnusedPrefetchedObjects) {
  struct Case {
    const char* name;
    bool blocked;
    int consumed_blocks;
    bool prefetched_unused;
    int64_t partially_read;
    int64_t unused_prefetches;
  };
  // A full object counts as partly read when some but not all of its 8 blocks were consumed: 4
  // counts, 0 and 8 do not. Blocked objects are never counted as partly read here, but unused
  // prefetches count for both kinds.
  const Case cases[] = {
      {"full, never read", false, 0, false, 0, 0},
      {"full, half read", false, kBlocks / 2, false, 1, 0},
      {"full, read completely", false, kBlocks, false, 0, 0},
      {"full, prefetched and unused", false, 0, true, 0, 1},
      {"blocked, half read", true, kBlocks / 2, false, 0, 0},
      {"blocked, prefetched and unused", true, 0, true, 0, 1},
  };
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metrics are shared by the whole process, so the test compares differences and not
    // absolute values.
    const int64_t full_before = metrics.cache_current_full_objects_cached.Get();
    const int64_t blocked_before = metrics.cache_current_blocked_objects_cached.Get();
    const int64_t partial_before = metrics.cache_partially_read_full_objects.Get();
    const int64_t unused_before = metrics.cache_prefetched_but_unused_objects.Get();
    {
      // Lives in its own scope, so that the destructor has run and updated the metrics before the
      // checks that follow it.
      std::unique_ptr<CachedObject> object;
      // Taken from the test subclass before the pointer becomes a plain CachedObject. It stays
      // valid, because moving a unique_ptr does not move the object it points to.
      BlockMarker* consumed;
      if (c.blocked) {
        auto blocked = NewBlocked();
        consumed = &blocked->consumed();
        object = std::move(blocked);
      } else {
        auto full = NewFull();
        consumed = &full->consumed();
        object = std::move(full);
      }
      EXPECT_EQ(metrics.cache_current_full_objects_cached.Get() - full_before, c.blocked ? 0 : 1);
      EXPECT_EQ(metrics.cache_current_blocked_objects_cached.Get() - blocked_before,
                c.blocked ? 1 : 0);
      for (int i = 0; i < c.consumed_blocks; ++i) consumed->MarkSingleBlock(i);
      object->set_prefetched_unused(c.prefetched_unused);
    }
    EXPECT_EQ(metrics.cache_current_full_objects_cached.Get(), full_before);
    EXPECT_EQ(metrics.cache_current_blocked_objects_cached.Get(), blocked_before);
    EXPECT_EQ(metrics.cache_partially_read_full_objects.Get() - partial_before, c.partially_read);
    EXPECT_EQ(metrics.cache_prefetched_but_unused_objects.Get() - unused_before,
              c.unused_prefetches);
  }
}

TEST_F(CachedObjectTest, BrokenLifetimeIsFatal) {
  // Each statement runs in a child process, so the broken object does not affect this one. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        auto object = NewFull();
        object->refcount()->Increase();
        object.reset();
      },
      "Assertion has failed refcount_.value\\(\\) == 0: 1");
  EXPECT_DEATH(
      {
        auto object = NewBlocked();
        object->set_write_in_progress(true);
        object.reset();
      },
      "Assertion has failed !write_to_osd_in_progress_");
  EXPECT_DEATH(
      {
        CachedObjectParameters parameters = Parameters();
        parameters.finish_request_cb = nullptr;
        CachedBlockedObject object(parameters);
      },
      "Assertion has failed finish_request_cb_");
  // No reference was taken, not even the table's, which TryRemove() requires. The message dumps
  // the object's state, and the timestamp is matched by a pattern because it varies.
  EXPECT_DEATH(
      {
        auto object = NewFull();
        object->TryRemove(false, false);
      },
      "Assertion has failed refcount_.value\\(\\) > 0:  refcount=0 ec=0 object=3 "
      "file-id=stripe-7 pinned=0 last_writeback_ms=steady_ms_t\\{[0-9]+\\} "
      "holding_reference=0");
}

TEST_F(CachedObjectTest, CommitWriteUpToBlockGrowsTheFileToTheBlockEnd) {
  // Declared before the object, which gets a raw pointer to it, so that it is destroyed after the
  // object.
  FileSizeHolder holder(kObjectSize, file_id_, false, nullptr, false);
  CachedObjectParameters parameters = Parameters();
  parameters.file_size_holder = &holder;
  CachedBlockedObject object(parameters);
  // Block 4 ends at 5 * 4096 in the object, and the object starts at 3 * 32768 in the file, so the
  // size becomes 98304 + 20480 = 118784.
  object.CommitWriteUpToBlock(4);
  EXPECT_EQ(holder.GetRealFileSize().logical_size_in_bytes(),
            kObjectNo * kObjectSize + 5 * kBlockSize);
}

// Pinning is a flag and not a count: a single Unpin() undoes both Pin() calls.
TEST_F(CachedObjectTest, PinAndUnpinReturnThePreviousValue) {
  auto object = NewBlocked();
  EXPECT_FALSE(object->Pin());
  EXPECT_TRUE(object->Pin());
  EXPECT_TRUE(object->IsPinned());
  EXPECT_TRUE(object->Unpin());
  EXPECT_FALSE(object->Unpin());
  EXPECT_FALSE(object->IsPinned());
}

TEST_F(CachedObjectTest, GetBlockDataForWriteGivesOnlyDirtyBlocks) {
  const std::string written = Pattern('a', kBlockSize);
  // Runs the same steps on both kinds through the base class; the marker is passed in because only
  // the test subclasses expose it.
  auto check = [&](CachedObject* object, BlockMarker* dirty) {
    ObjectLock lock(object->mutex());
    object->GetOrAllocateBlockData(2).CopyIn(Range(0, kBlockSize), written.data());
    object->GetOrAllocateBlockData(3);
    // Twenty dirty bytes are enough for block 2 to be handed out whole, with all 4096 bytes.
    dirty->SetMarkerForRange(Range(2 * kBlockSize + 10, 20));
    const BufferView view = object->GetBlockDataForWrite(2);
    EXPECT_EQ(view.size(), kBlockSize);
    EXPECT_EQ(Contents(view), written);
    // Block 3 has data but is clean, and block 4 was never touched. Both give a view without a
    // buffer instead of failing an assertion, so callers can probe blocks freely.
    EXPECT_FALSE(object->GetBlockDataForWrite(3).HasBuffer());
    EXPECT_FALSE(object->GetBlockDataForWrite(4).HasBuffer());
    EXPECT_EQ(object->GetOffsetInFirstBlock(), 0);
    EXPECT_FALSE(object->AllowsUnalignedWrite());
  };
  {
    SCOPED_TRACE("full");
    auto full = NewFullWithData({});
    check(full.get(), &full->dirty());
  }
  {
    SCOPED_TRACE("blocked");
    auto blocked = NewBlockedWithData({2, 3});
    check(blocked.get(), &blocked->dirty());
  }
}

TEST_F(CachedObjectTest, FullObjectZeroesBlocksLazilyForReaders) {
  auto object = NewFullWithData({});
  ObjectLock lock(object->mutex());
  // Makes memory that has not been zeroed recognisable; fresh memory could happen to be zero and
  // hide a missing initialisation.
  object->FillRaw(0xab);
  object->set_prefetched_unused(true);

  // The view as it is: nothing zeroed, the prefetch flag stays.
  EXPECT_TRUE(AllBytesAre(object->GetBlockData(4), 0xab));
  EXPECT_TRUE(object->prefetched_unused());

  // Asking for block 2 zeroes blocks 0 to 2 in one go and counts as use of the prefetched data.
  // Block 3 keeps its 0xab until it is asked for.
  EXPECT_TRUE(AllBytesAre(object->GetDataOfBlock(2), 0));
  EXPECT_FALSE(object->prefetched_unused());
  EXPECT_EQ(object->initialized_offset(), 3 * kBlockSize);
  EXPECT_TRUE(AllBytesAre(object->GetBlockData(0), 0));
  EXPECT_TRUE(AllBytesAre(object->GetBlockData(3), 0xab));

  // Bytes written after initialisation survive later readers.
  const std::string written = Pattern('k', kBlockSize);
  // Block 1 lies below the initialized offset of 12288, so the two reads that follow must not zero
  // it again.
  object->GetBlockData(1).CopyIn(Range(0, kBlockSize), written.data());
  EXPECT_EQ(Contents(object->GetDataOfBlock(1)), written);
  EXPECT_EQ(Contents(object->GetOrAllocateBlockData(1)), written);
}

TEST_F(CachedObjectTest, BlockedObjectMakesBuffersOnlyOnRequest) {
  auto object = NewBlocked();
  // Charges for blocks 0 to 5 without creating buffers. Block 6 stays uncharged, and asking for
  // its buffer is therefore fatal.
  object->ChargeMemoryForRange(0, 6 * kBlockSize);
  EXPECT_DEATH(object->GetBlockBuffer(6),
               "Assertion has failed allocated_blocks_.IsBlockMarked\\(block_no\\): 6");
  object->set_prefetched_unused(true);
  EXPECT_FALSE(object->IsBlockPresent(5));
  const BufferView first = object->GetBlockBuffer(5);
  EXPECT_EQ(first.size(), kBlockSize);
  EXPECT_FALSE(object->prefetched_unused());
  EXPECT_TRUE(object->IsBlockPresent(5));
  // A second request returns the same memory, so data written through an earlier view is not lost.
  EXPECT_EQ(object->GetBlockBuffer(5).data(), first.data());
  EXPECT_EQ(object->buffers(), 1u);

  ObjectLock lock(object->mutex());
  // Block 4 is charged but has no buffer. The plain getters do not create one on demand and fail,
  // unlike GetBlockBuffer().
  EXPECT_DEATH(object->GetDataOfBlock(4),
               "Assertion has failed result != nullptr: Block not "
               "allocated: 4");
  EXPECT_DEATH(object->GetBlockData(4),
               "Assertion has failed it != data_.end\\(\\): Block not "
               "allocated: 4");
}

TEST_F(CachedObjectTest, DiscardDataDropsDirtyMarksAndUnlessKeptTheData) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "drop");
    {
      auto full = NewFullWithData({0, 1});
      ObjectLock lock(full->mutex());
      full->dirty().SetMarkerForRange(Block(1));
      full->DiscardData(keep);
      EXPECT_FALSE(full->dirty().IsAnyBlockMarked());
      EXPECT_EQ(full->present().IsAnyBlockMarked(), keep);
      EXPECT_EQ(full->data().HasBuffer(), keep);
      // Blocks 0 and 1 were initialized, so the offset is 8192 if the data stays. Dropping the
      // buffer must set it back to 0, or a new buffer would be taken as already zeroed.
      EXPECT_EQ(full->initialized_offset(), keep ? 2 * kBlockSize : 0);
      // Discarding does not return the charge in either mode; that is left to ReleaseMemory().
      EXPECT_EQ(full->allocated_memory(), kObjectSize);
    }
    {
      auto blocked = NewBlockedWithData({0, 1});
      ObjectLock lock(blocked->mutex());
      blocked->dirty().SetMarkerForRange(Block(1));
      blocked->DiscardData(keep);
      EXPECT_FALSE(blocked->dirty().IsAnyBlockMarked());
      EXPECT_EQ(blocked->IsBlockPresentUnmutexed(0), keep);
      EXPECT_EQ(blocked->IsBlockPresentUnmutexed(1), keep);
      EXPECT_EQ(blocked->allocated_block_count(), 2);
    }
  }
}

TEST_F(CachedObjectTest, FullResetZeroesWhatIsNotPresent) {
  auto object = NewFullWithData({0, 1, 2});
  // Overwrites the zeroes left by the setup, so that blocks zeroed by the reset can be told from
  // blocks it left alone.
  object->FillRaw(0xab);
  object->dirty().SetMarkerForRange(Block(1));  // present and dirty: kept
  object->dirty().SetMarkerForRange(Block(4));  // dirty but not present: dropped
  object->ResetLocked({});

  ObjectLock lock(object->mutex());
  for (int32_t block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    const bool present = block <= 2;
    EXPECT_EQ(object->IsBlockPresentUnmutexed(block), present);
    EXPECT_EQ(object->dirty().IsBlockMarked(block), block == 1);
    EXPECT_TRUE(AllBytesAre(object->GetBlockData(block), present ? 0xab : 0));
  }
  // Block 1 is present and still dirty, so the reset has to leave the object published as dirty.
  EXPECT_TRUE(object->is_dirty_flag());

  // With only non-present blocks dirty, the flag goes.
  object->dirty().SetMarkerForRange(Block(6));
  object->dirty().ClearMarkerForRange(Block(1));
  // Called with the mutex held by this test, whereas the ResetLocked() calls are made without
  // holding it.
  object->Reset({});
  EXPECT_FALSE(object->dirty().IsAnyBlockMarked());
  EXPECT_FALSE(object->is_dirty_flag());
}

TEST_F(CachedObjectTest, FullResetRules) {
  auto object = NewFull();
  object->ResetLocked({});  // without data and marks there is nothing to do
  EXPECT_FALSE(object->data().HasBuffer());
  // A full object works out from its present marks what to reset, so a caller's block list is not
  // accepted.
  EXPECT_DEATH(object->ResetLocked({1}), "Assertion has failed blocks_to_reset.empty\\(\\)");
  // A dirty mark on an object without a buffer stands for data that does not exist, which the
  // reset treats as fatal.
  object->dirty().SetMarkerForRange(Block(1));
  EXPECT_DEATH(object->ResetLocked({}),
               "Assertion has failed !dirty_blocks_.IsAnyBlockMarked\\(\\)");
}

TEST_F(CachedObjectTest, BlockedResetErasesTheListedBlocks) {
  auto object = NewBlockedWithData({0, 1, 2});
  object->dirty().SetMarkerForRange(Range(0, 3 * kBlockSize));
  // The listed blocks lose both their buffer and their dirty mark; block 0 keeps the two, so its
  // unwritten data survives.
  object->ResetLocked({1, 2});
  ObjectLock lock(object->mutex());
  EXPECT_TRUE(object->IsBlockPresentUnmutexed(0));
  EXPECT_FALSE(object->IsBlockPresentUnmutexed(1));
  EXPECT_FALSE(object->IsBlockPresentUnmutexed(2));
  EXPECT_TRUE(object->dirty().IsBlockMarked(0));
  EXPECT_FALSE(object->dirty().IsAnyBlockMarkedInRange(Range(kBlockSize, 2 * kBlockSize)));
  EXPECT_EQ(object->buffers(), 1u);
}

TEST_F(CachedObjectTest, UpdateDirtyFlagFollowsTheDirtyMarks) {
  auto object = NewBlockedWithData({3});
  object->dirty().SetMarkerForRange(Range(3 * kBlockSize, 1));
  // The mark alone is not visible through is_dirty(); UpdateDirtyFlag() publishes it and returns
  // the new value.
  EXPECT_FALSE(object->is_dirty());
  EXPECT_TRUE(object->UpdateDirtyFlag());
  EXPECT_TRUE(object->is_dirty());
  object->dirty().Clear();
  EXPECT_FALSE(object->UpdateDirtyFlag());
  EXPECT_FALSE(object->is_dirty());
}

TEST_F(CachedObjectTest, ShouldStartAsyncWriteBack) {
  struct Case {
    const char* name;
    bool blocked;
    bool odirect;
    Range dirty;
    bool in_flight;
    bool expected;
  };
  // A full object starts only when all of it is dirty and no write is in flight. A blocked one
  // starts once its very last byte is dirty, so 32767 dirty bytes from the start are not enough
  // even though they reach into block 7. With O_DIRECT a blocked object starts even for an empty
  // dirty range.
  const Case cases[] = {
      {"full, all dirty", false, false, Range(0, kObjectSize), false, true},
      {"full, all dirty but in flight", false, false, Range(0, kObjectSize), true, false},
      {"full, last block missing", false, false, Range(0, kObjectSize - kBlockSize), false, false},
      {"full, only the last block", false, false, Block(kBlocks - 1), false, false},
      {"full, O_DIRECT does not matter", false, true, Block(0), false, false},
      {"blocked, only the last block", true, false, Block(kBlocks - 1), false, true},
      {"blocked, ends before the object's end", true, false, Range(0, kObjectSize - 1), false,
       false},
      {"blocked, O_DIRECT", true, true, Range(0, 0), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the object, so the raw pointer to it stays valid until the object is gone.
    auto config = MakeConfig(c.odirect);
    std::unique_ptr<CachedObject> object;
    BlockMarker* dirty;
    if (c.blocked) {
      auto blocked = NewBlocked(config.get());
      dirty = &blocked->dirty();
      object = std::move(blocked);
    } else {
      auto full =
          std::make_unique<TestFullObject>(Parameters(config.get()), PagecacheStoreCallback());
      full->set_write_in_progress(c.in_flight);
      dirty = &full->dirty();
      object = std::move(full);
    }
    dirty->SetMarkerForRange(c.dirty);
    ObjectLock lock(object->mutex());
    EXPECT_EQ(object->ShouldStartAsyncWriteBack(), c.expected);
    // Clears what the in-flight case has set, because destruction asserts that no write is in
    // progress. The cast is valid since the objects that are not blocked were created as
    // TestFullObject.
    if (!c.blocked) static_cast<TestFullObject*>(object.get())->set_write_in_progress(false);
  }
}

// Encrypted files keep ciphertext in their cached buffers.
class EncryptedCachedObjectTest : public CachedObjectTest {
 protected:
  EncryptedCachedObjectTest()
      : crypt_(std::string(16, 'k') + std::string(16, 'q'), pbrpc::AES_XTS_128) {
    // Replaces the fixture's configuration before a test builds an object, so Parameters() hands
    // out this one.
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0,
                                                   /*has_file_key=*/true);
    pbrpc::OnDiskFormat format;
    format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    config_->ApplyOnDiskFormat(format);
    ObjectCacheIOParameters parameters;
    parameters.file_id = &file_id_;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = config_.get();
    parameters.crypto = &crypt_;
    parameters.update_segment_size = [](const FileSizeRecord&) {};
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    // With owner_ set, Parameters() passes it to new objects, and their views then encrypt and
    // decrypt with crypt_.
    owner_ = std::make_shared<ObjectCacheIO>(std::move(parameters));
  }

  // The ciphertext of `plain` as block `block_in_object` of this test's object.
  std::string Encrypted(int32_t block_in_object, const std::string& plain) {
    std::string cipher(plain.size(), '\0');
    // The cipher is tied to the block's number in the file and not in the object: block 5 here is
    // encrypted as block 3 * 8 + 5 = 29.
    crypt_.Encrypt(static_cast<uint32_t>(kObjectNo * kBlocks + block_in_object),
                   reinterpret_cast<unsigned char*>(cipher.data()),
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    return cipher;
  }

  // Reads the memory directly and bypasses the view's decryption, so it shows what is really
  // stored.
  static std::string Raw(const BufferView& view) {
    return std::string(reinterpret_cast<const char*>(view.data()),
                       static_cast<size_t>(view.size()));
  }

  OpenSslAesCrypt crypt_;
};

TEST_F(EncryptedCachedObjectTest, BuffersHoldCiphertextOfTheirBlocks) {
  const std::string plain = Pattern('p', kBlockSize);
  {
    SCOPED_TRACE("full");
    auto object = NewFull();
    object->ChargeMemoryForRange(0, kObjectSize);
    ObjectLock lock(object->mutex());
    object->AllocateDataBuffer(kObjectSize);
    BufferView block = object->GetBlockData(5);
    EXPECT_FALSE(block.IsPlainMemory());
    block.CopyIn(Range(0, kBlockSize), plain.data());
    // The stored bytes must equal an independent encryption for the same block number, while
    // reading through the view gives the plaintext back. Checking only the round trip would miss a
    // wrong block number.
    EXPECT_EQ(Raw(block), Encrypted(5, plain));
    EXPECT_EQ(Contents(block), plain);
  }
  {
    SCOPED_TRACE("blocked");
    auto object = NewBlocked();
    object->ChargeMemoryForRange(0, kObjectSize);
    ObjectLock lock(object->mutex());
    // A blocked object's buffer covers one block, so the block number has to be passed along for
    // the encryption: 3 * 8 + 6 = 30 in the file.
    object->AllocateDataBuffer(kBlockSize, 6);
    BufferView block = object->GetBlockData(6);
    block.CopyIn(Range(0, kBlockSize), plain.data());
    EXPECT_EQ(Raw(block), Encrypted(6, plain));
    EXPECT_EQ(Contents(block), plain);
  }
}

TEST_F(EncryptedCachedObjectTest, BrokenBufferGeometryIsFatal) {
  auto full = NewFull();
  ObjectLock full_lock(full->mutex());
  // 32768 - 100 = 32668 is not a multiple of 4096, and a buffer has to consist of whole blocks.
  EXPECT_DEATH(full->AllocateDataBuffer(kObjectSize - 100),
               "Assertion has failed size % block_size_ == 0: 32668");
  auto blocked = NewBlocked();
  ObjectLock blocked_lock(blocked->mutex());
  // The values just outside the valid range of 0 to 7, one on each side.
  for (int32_t block_no : {-1, kBlocks}) {
    SCOPED_TRACE(block_no);
    EXPECT_DEATH(blocked->AllocateDataBuffer(kBlockSize, block_no),
                 "Assertion has failed block_no >= 0 && block_no < object_size_ / block_size_: " +
                     std::to_string(block_no) + " < 32768 / 4096");
  }
}

}  // namespace cached_object_test
}  // namespace kelvane
