// Coding-row operations of cached objects (raw, parity and volatile blocks, snapshots,
// preloading) and page-cache injection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "cache/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "object_cache_fixture.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace cached_object_coding_test {

using std::chrono::milliseconds;

constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlocks = 8;
constexpr int64_t kObjectSize = int64_t{kBlocks} * kBlockSize;
// Not 0, so that the object's offset in the file, 2 * 32768 = 65536, shows up in the expected file
// sizes.
constexpr int64_t kObjectNo = 2;

// The byte range of a block inside its object: block 3 is the 4096 bytes from offset 12288.
Range Block(int64_t block_no) { return Range(block_no * kBlockSize, kBlockSize); }

using ::kelvane::testing::Pattern;

// Returns a copy, so a later write to the object cannot change the text a test compares.
std::string Contents(const BufferView& view) {
  std::string text(static_cast<size_t>(view.size()), '\0');
  view.CopyOut(Range(0, view.size()), text.data());
  return text;
}

// Polls `done` until it holds; the bound only stops a hang on a loaded machine.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so one that becomes true during the last sleep
  // still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Sets a global option for the life of the scope.
class ScopedInjection {
 public:
  // The old value is saved in the initializer, which runs before the body sets the new one.
  explicit ScopedInjection(bool on) : before_(kEnableExperimentalPagecacheInjection.Get()) {
    kEnableExperimentalPagecacheInjection.Set(on);
  }
  ~ScopedInjection() { kEnableExperimentalPagecacheInjection.Set(before_); }

 private:
  const bool before_;
};

// Opens the protected marks of either kind to the tests.
template <typename Kind>
class Exposed : public Kind {
 public:
  using Kind::Kind;

  // The marks belong to a base class that depends on the template parameter, so they are found
  // only through this->.
  BlockMarker& dirty() { return this->dirty_blocks_; }
  BlockMarker& padding() { return this->padding_blocks_; }
  BlockMarker& consumed() { return this->consumed_blocks_; }
};
using TestFullObject = Exposed<CachedFullObject>;
using TestBlockedObject = Exposed<CachedBlockedObject>;

// What the page cache was given, one entry per call.
struct Injection {
  int64_t object_no;
  Range range;
  // A copy made inside the callback, so it does not depend on how long the object's memory lives
  // afterwards.
  std::string bytes;
};

// Stands in for the page cache and can stop a call halfway, so that a test can change the object
// while the injection task is inside the callback. The one mutex guards all the state. The
// callback keeps a pointer to this object, which must therefore outlive every injection.
class RecordingPagecache {
 public:
  PagecacheStoreCallback Callback() {
    return [this](int64_t object_no, const uint8_t* data, const Range& range) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Set before the wait below, so that WaitUntilEntered can return while the call is still
      // being held.
      entered_ = true;
      changed_.notify_all();
      // The wait gives up the mutex while it sleeps; otherwise Release could never take it to
      // clear hold_.
      changed_.wait(lock, [this] { return !hold_; });
      // The bytes are copied only after the hold is over. Whatever happened to the memory during
      // the hold would therefore show in the record.
      injections_.push_back(
          {object_no, range,
           std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(range.size()))});
    };
  }
  // Makes the next calls wait inside the callback until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  // Tells whether a call has ever entered, as entered_ is not reset; it suits a recorder that is
  // held for its first call. After 60 s without one it returns false.
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::vector<Injection> injections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return injections_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool entered_ = false;
  std::vector<Injection> injections_;
};

// Objects without an owner or storage: what the coding rows do to their memory.
class CodingObjectTest : public ::testing::Test {
 protected:
  CodingObjectTest()
      : allocator_(std::make_shared<ObjectCacheAllocator>(kMinimumObjectCacheSizeBytes)),
        config_(std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false)),
        holder_(kObjectSize, file_id_, false, nullptr, false) {
    // An empty response brings the file size to 0, the value from which the tests count.
    holder_.SetFromResponse(pbrpc::OSDWriteResponse());
  }

  // The parameters point at members of the fixture, so an object built from them must be destroyed
  // before the fixture is. Fields not set here are zero or null through the empty braces.
  CachedObjectParameters Parameters(bool is_ec_file) {
    CachedObjectParameters parameters{};
    parameters.file_id = &file_id_;
    parameters.object_no = kObjectNo;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.is_ec_file = is_ec_file;
    parameters.config = config_.get();
    parameters.file_size_holder = &holder_;
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    parameters.allocator = allocator_;
    return parameters;
  }

  // Makes an object with one reference and memory for all eight blocks. One reference is thus the
  // idle state, and the injection tests wait for the count to return to 1. Only the full kind
  // takes the page-cache callback; for a blocked object it is ignored.
  std::unique_ptr<CachedObject> New(bool blocked, bool is_ec_file = true,
                                    PagecacheStoreCallback pagecache = {}) {
    std::unique_ptr<CachedObject> object;
    if (blocked) {
      object = std::make_unique<TestBlockedObject>(Parameters(is_ec_file));
    } else {
      object = std::make_unique<TestFullObject>(Parameters(is_ec_file), std::move(pagecache));
    }
    object->refcount()->Increase();  // as the owner's table would hold it
    object->AllocateMemory(kObjectSize, /*already_reserved=*/false);
    return object;
  }

  // The flag must be the one the object was made with in New, since the static cast checks
  // nothing.
  static BlockMarker& DirtyOf(CachedObject* object, bool blocked) {
    return blocked ? static_cast<TestBlockedObject*>(object)->dirty()
                   : static_cast<TestFullObject*>(object)->dirty();
  }
  static BlockMarker& PaddingOf(CachedObject* object, bool blocked) {
    return blocked ? static_cast<TestBlockedObject*>(object)->padding()
                   : static_cast<TestFullObject*>(object)->padding();
  }

  // Undoes New step by step: the data and snapshots are discarded, even unwritten ones, then the
  // reference that New took is given back, then the memory, and only then is the object deleted.
  void Destroy(std::unique_ptr<CachedObject> object) {
    object->DiscardDataAndSnapshots(/*keep_data=*/false);
    object->refcount()->Decrease();
    object->ReleaseMemory();
    object.reset();
  }

  ScopedGlobalBufferPool pool_;
  std::string file_id_ = "coding-stripe";
  std::shared_ptr<ObjectCacheAllocator> allocator_;
  std::unique_ptr<CacheConfiguration> config_;
  FileSizeHolder holder_;
};

TEST_F(CodingObjectTest, WriteRawMarksDirtyUnlessVolatileAndAlwaysCommitsTheSize) {
  struct Case {
    bool blocked;
    bool is_volatile;
    bool is_padding;
  };
  const Case cases[] = {
      {false, false, false}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "blocked " << c.blocked << " volatile " << c.is_volatile
                                      << " padding " << c.is_padding);
    // The cases share one size holder, so the size is set back to 0; otherwise the size committed
    // by an earlier case would already satisfy the check.
    holder_.SetFromResponse(pbrpc::OSDWriteResponse());
    auto object = New(c.blocked);
    // The full kind gets its buffer first, as the row's earlier blocks would give it.
    if (!c.blocked) object->PrepareVolatileBlock(0);
    // Marked beforehand, so that a write with is_padding false has to clear the mark and not
    // merely leave it unset.
    PaddingOf(object.get(), c.blocked).SetMarkerForRange(Block(3));

    const std::string bytes = Pattern('a', kBlockSize);
    // The length of 1000 counts for the file size only, not for the copy.
    object->WriteRaw(3, bytes.data(), 1000, c.is_volatile, c.is_padding);

    EXPECT_EQ(Contents(object->GetBlockOrSnapshot(3)), bytes) << "the whole block is copied";
    EXPECT_EQ(DirtyOf(object.get(), c.blocked).IsAnyBlockMarked(), !c.is_volatile);
    // True only if the mark set above was kept, which the write must do just when it is told that
    // the block is padding.
    EXPECT_EQ(PaddingOf(object.get(), c.blocked).IsBlockMarked(3), c.is_padding);
    // The size ends where the valid bytes end: 2 * 32768 + 3 * 4096 + 1000 = 78824. Volatile
    // blocks commit it as well.
    EXPECT_EQ(holder_.GetFileSize().logical_size_in_bytes(),
              kObjectNo * kObjectSize + 3 * kBlockSize + 1000);
    Destroy(std::move(object));
  }
}

// With length 0 the data pointer may be null, so the call must return before it copies. The
// padding argument is true here, yet no mark may appear and the size stays 0.
TEST_F(CodingObjectTest, EmptyWriteRawChangesNothing) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    auto object = New(blocked);
    object->WriteRaw(1, nullptr, 0, false, true);
    EXPECT_FALSE(DirtyOf(object.get(), blocked).IsAnyBlockMarked());
    EXPECT_FALSE(PaddingOf(object.get(), blocked).IsAnyBlockMarked());
    EXPECT_EQ(holder_.GetFileSize().logical_size_in_bytes(), 0);
    Destroy(std::move(object));
  }
}

TEST_F(CodingObjectTest, ParityBlockIsWritableDirtyAndPresent) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    auto object = New(blocked);
    // Marked as padding first, so the check below shows that preparing a parity block clears the
    // mark.
    PaddingOf(object.get(), blocked).SetMarkerForRange(Block(5));
    // The gauge belongs to the whole process, so only its change is compared.
    const int64_t dirty_objects_before =
        GetObjectCacheMetrics().cache_current_dirty_objects.Get();

    char* parity = object->PrepareParityBlock(5);
    ASSERT_NE(parity, nullptr);
    const std::string bytes = Pattern('p', kBlockSize);
    std::memcpy(parity, bytes.data(), bytes.size());
    // A second block of the same object, to show that the gauge counts objects: it must rise by 1
    // and not by 2.
    object->PrepareParityBlock(6);

    EXPECT_EQ(Contents(object->GetBlockOrSnapshot(5)), bytes);
    EXPECT_TRUE(object->IsBlockPresent(5));
    EXPECT_TRUE(DirtyOf(object.get(), blocked).IsRangeMarked(Range(5 * kBlockSize, 2 * kBlockSize)));
    EXPECT_FALSE(PaddingOf(object.get(), blocked).IsBlockMarked(5));
    EXPECT_TRUE(object->is_dirty());
    EXPECT_EQ(GetObjectCacheMetrics().cache_current_dirty_objects.Get() - dirty_objects_before, 1)
        << "an object counts once however many blocks get parity";
    // Nothing here writes the object back, so the test itself lowers the gauge that the parity
    // block raised; otherwise the value would leak into later tests.
    GetObjectCacheMetrics().cache_current_dirty_objects.DecrementBy(1);
    Destroy(std::move(object));
  }
}

TEST_F(CodingObjectTest, VolatileBlockIsPresentZeroAndClean) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    auto object = New(blocked);
    // Fills the block with a pattern first, so that the zeros expected below can only come from
    // PrepareVolatileBlock.
    object->WriteRaw(2, Pattern('v', kBlockSize).data(), kBlockSize, /*is_volatile=*/true, false);
    object->PrepareVolatileBlock(2);
    EXPECT_EQ(Contents(object->GetBlockOrSnapshot(2)), std::string(kBlockSize, '\0'));
    EXPECT_TRUE(object->IsBlockPresent(2));
    // The flag is worked out from the block marks; neither the volatile write nor the preparation
    // may have left one.
    EXPECT_FALSE(object->UpdateDirtyFlag());
    Destroy(std::move(object));
  }
}

// While a snapshot exists, GetBlockOrSnapshot returns it in place of the live block, so a reader
// keeps seeing the old bytes after a write. The copy costs one more block of the allocator's
// budget until it is dropped.
TEST_F(CodingObjectTest, SnapshotKeepsTheOldBytesAndIsChargedUntilReleased) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    auto object = New(blocked);
    const std::string before = Pattern('b', kBlockSize);
    const std::string after = Pattern('z', kBlockSize);
    // Present first: a raw write leaves the full kind's present marks alone.
    object->PrepareVolatileBlock(4);
    object->WriteRaw(4, before.data(), kBlockSize, /*is_volatile=*/true, false);
    // Taken after the block has its memory, so the difference measured next is the snapshot alone,
    // 4096 bytes.
    const int64_t charged = allocator_->GetCurrentCacheSizeBytes();

    object->CreateSnapshotOfBlock(4);
    EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), charged + kBlockSize);
    // Volatile, so the block stays clean; a dirty block may not be snapshotted, and another
    // snapshot is taken further down.
    object->WriteRaw(4, after.data(), kBlockSize, /*is_volatile=*/true, false);
    EXPECT_EQ(Contents(object->GetBlockOrSnapshot(4)), before);

    object->DiscardDataAndSnapshots(/*keep_data=*/true);
    EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), charged);
    EXPECT_EQ(Contents(object->GetBlockOrSnapshot(4)), after) << "kept data, snapshot gone";

    // Repeats the snapshot to check the second way of dropping it, which must give back the same
    // charge.
    object->CreateSnapshotOfBlock(4);
    object->ReleaseSnapshotsLocked();
    EXPECT_EQ(allocator_->GetCurrentCacheSizeBytes(), charged);
    Destroy(std::move(object));
  }
}

TEST_F(CodingObjectTest, SnapshotOfADirtyBlockIsFatal) {
  auto object = New(/*blocked=*/true);
  object->WriteRaw(1, Pattern('d', kBlockSize).data(), kBlockSize, /*is_volatile=*/false, false);
  EXPECT_DEATH(object->CreateSnapshotOfBlock(1), "dirty_blocks_.IsBlockMarked");
  // The death test dies in a child process, so in this one the block is still marked dirty. The
  // mark is cleared by hand before the object is destroyed.
  DirtyOf(object.get(), true).Clear();
  Destroy(std::move(object));
}

// ---- Page-cache injection ----

TEST_F(CodingObjectTest, InjectionIsOffByDefault) {
  // Sets the option explicitly, so an earlier test or another default cannot change the outcome.
  ScopedInjection option(false);
  RecordingPagecache pagecache;
  auto object = New(/*blocked=*/false, /*is_ec_file=*/false, pagecache.Callback());
  object->PrepareVolatileBlock(0);
  object->TriggerPagecacheInjection(Block(0));
  // A running task would hold a reference of its own, so a count of 1 means that none exists.
  EXPECT_EQ(object->refcount()->GetReferences(), 1) << "no task was started";
  // Gives a wrongly started task time to reach the callback before the record is checked.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(pagecache.injections().empty());
  Destroy(std::move(object));
}

TEST_F(CodingObjectTest, InjectionHandsOverTheRangeOnceAndSkipsConsumedObjects) {
  ScopedInjection option(true);
  RecordingPagecache pagecache;
  auto object = New(/*blocked=*/false, /*is_ec_file=*/false, pagecache.Callback());
  const std::string bytes = Pattern('i', 2 * kBlockSize);
  // All eight blocks are made present, though only two are offered first, so that the later offer
  // of the whole object is not turned down for want of data.
  for (int32_t block = 0; block < kBlocks; ++block) object->PrepareVolatileBlock(block);
  object->GetBlockBuffer(1).CopyIn(Range(0, kBlockSize), bytes.data());
  object->GetBlockBuffer(2).CopyIn(Range(0, kBlockSize), bytes.data() + kBlockSize);

  object->TriggerPagecacheInjection(Range(kBlockSize, 2 * kBlockSize));
  // The count returns to 1 when the task has let go of the object. The record and the consumed
  // marks are read only after that.
  ASSERT_TRUE(Eventually([&] { return object->refcount()->GetReferences() == 1; }));
  std::vector<Injection> injections = pagecache.injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].object_no, kObjectNo);
  EXPECT_EQ(injections[0].range, Range(kBlockSize, 2 * kBlockSize));
  EXPECT_EQ(injections[0].bytes, bytes);
  EXPECT_TRUE(static_cast<TestFullObject*>(object.get())->consumed().IsRangeMarked(
      Range(kBlockSize, 2 * kBlockSize)));

  // Some block is consumed now: a further offer is not pushed again.
  object->TriggerPagecacheInjection(Range(0, kObjectSize));
  // Whether or not this offer started a task, the count must settle at 1 before the record can be
  // trusted to be final.
  ASSERT_TRUE(Eventually([&] { return object->refcount()->GetReferences() == 1; }));
  EXPECT_EQ(pagecache.injections().size(), 1u);
  Destroy(std::move(object));
}

// The page cache takes its bytes while a discard and a parity write change the object: it must
// see the bytes as they were when the task took them, never freed or half-changed memory.
TEST_F(CodingObjectTest, InjectionIsNotTornByAConcurrentDiscardOrWrite) {
  ScopedInjection option(true);
  RecordingPagecache pagecache;
  auto object = New(/*blocked=*/false, /*is_ec_file=*/false, pagecache.Callback());
  for (int32_t block = 0; block < kBlocks; ++block) object->PrepareVolatileBlock(block);
  const std::string bytes = Pattern('t', kBlockSize);
  object->GetBlockBuffer(0).CopyIn(Range(0, kBlockSize), bytes.data());

  // Must come before the trigger, or the task could pass through the callback before the block is
  // changed.
  pagecache.Hold();
  object->TriggerPagecacheInjection(Block(0));
  // From here on the task is known to be inside the callback with its data pointer, so the changes
  // below really happen during the injection.
  ASSERT_TRUE(pagecache.WaitUntilEntered());
  // First the same block is overwritten, then the object's data is discarded. The pointer held by
  // the task must survive both with its old contents.
  char* parity = object->PrepareParityBlock(0);
  std::memset(parity, 0x5a, kBlockSize);
  object->DiscardDataAndSnapshots(/*keep_data=*/false);
  pagecache.Release();

  ASSERT_TRUE(Eventually([&] { return object->refcount()->GetReferences() == 1; }));
  std::vector<Injection> injections = pagecache.injections();
  ASSERT_EQ(injections.size(), 1u);
  // The recorder copies after Release, so these bytes match only if neither the write nor the
  // discard touched the memory the task was given.
  EXPECT_EQ(injections[0].bytes, bytes);
  // PrepareParityBlock raised the process-wide gauge, and discarding the data does not lower it
  // here, so the test does.
  GetObjectCacheMetrics().cache_current_dirty_objects.DecrementBy(1);
  Destroy(std::move(object));
}

// ---- Through a stripe cache and the stand-in storage ----

class CodingCacheTest : public testing::ObjectCacheFixture {};

// The caller learns the reason for a failed load from the status: 2 for loaded, 3 for damaged or
// unreadable data, 7 for a missing object, 8 for a missing file and 1 for anything else. For ERRNO
// replies the errno decides: ENOENT gives 8, EACCES gives 1.
TEST_F(CodingCacheTest, LoadToCacheTellsHowTheStripeFailed) {
  using Fault = standin::StorageCluster::Fault;
  using FaultKind = standin::StorageCluster::FaultKind;
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    int32_t status;
  };
  auto error = [](pbrpc::ErrorType type, int32_t posix_errno) {
    Fault fault;
    fault.kind = FaultKind::kError;
    fault.proc_id = standin::StorageCluster::kReadProcId;
    fault.count = -1;
    fault.error_type = type;
    fault.posix_errno = posix_errno;
    fault.message = "refused by the test";
    return fault;
  };
  const Case cases[] = {
      {"in the cache", std::nullopt, 2},
      {"damaged", error(pbrpc::OBJECT_CHECKSUM_MISMATCH, pbrpc::POSIX_ERROR_NONE), 3},
      {"unreadable", error(pbrpc::ENTITY_UNREADABLE, pbrpc::POSIX_ERROR_NONE), 3},
      {"not found", error(pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE), 7},
      {"no such file", error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT), 8},
      {"other errno", error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EACCES), 1},
      {"other type", error(pbrpc::INVALID_ARGUMENTS, pbrpc::POSIX_ERROR_NONE), 1},
  };
  Store(0, Pattern('l', 3 * kBlockSize));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared before each row, so that a row meets its own fault and no earlier one.
    cluster_.ClearFaults();
    if (c.fault.has_value()) cluster_.AddFault(*c.fault);
    CachedObject* object = Object(0, /*blocked=*/true);
    // No row expects 0, so a load that forgets to set the status fails the check.
    int32_t status = 0;
    object->LoadToCache(Range(0, 2 * kBlockSize), /*for_read_modify_write=*/true, &status);
    EXPECT_EQ(status, c.status);
    // A failed load must not leave the block marked present, since later readers would take its
    // memory for data.
    EXPECT_EQ(object->IsBlockPresent(0), c.status == 2);
    Release(object);
    // Makes the next row start with a new object that has to read from the storage again; the
    // reference is released first.
    DropAll();
  }
}

// Only block 0 is stored. Block 2 lies beyond it, so the read has no data to return, and the
// caller must get a full block of zeros and be told that it is padding.
TEST_F(CodingCacheTest, ReadRawReportsPaddingBlocksAsZeros) {
  Store(0, Pattern('r', kBlockSize));
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    CachedObject* object = Object(0, blocked);
    // Starts with a value the call must replace, as does the flag below, so an output that is
    // never set is noticed.
    int64_t read_bytes = -1;
    bool is_padding = true;
    BufferView data = object->ReadRaw(Block(0), &read_bytes, &is_padding);
    EXPECT_FALSE(is_padding);
    EXPECT_EQ(read_bytes, kBlockSize);
    EXPECT_EQ(Contents(data), Pattern('r', kBlockSize));

    data = object->ReadRaw(Block(2), &read_bytes, &is_padding);
    EXPECT_TRUE(is_padding);
    EXPECT_EQ(Contents(data), std::string(kBlockSize, '\0'));
    Release(object);
    DropAll();
  }
}

// Whichever ends first, the caller's use or the injection task, a clean object whose whole
// data went to the page cache leaves the cache as soon as nobody uses it.
TEST_F(CodingCacheTest, WholeObjectInjectionOfACleanObjectDropsItFromTheCache) {
  enum class Release { kDuringInjection, kAfterInjection, kPlainAfterInjection };
  struct Case {
    const char* name;
    Release release;
  };
  const Case cases[] = {
      {"caller done first: the task drops it", Release::kDuringInjection},
      {"task done first: the caller's release drops it", Release::kAfterInjection},
      {"task done first, reference given back elsewhere: the eviction pass drops it",
       Release::kPlainAfterInjection},
  };
  ScopedInjection option(true);
  // No periodic pass runs meanwhile, and an object just used is protected by its age: each
  // drop below is the one the case is about.
  ::kelvane::testing::ScopedOption<long> cleanup(&kCacheCleanupIntervalS, 3600);
  const std::string injection_time = "/client/cache/pagecache_injection_time";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the cache, so it is destroyed after it and the callback keeps a valid
    // target.
    RecordingPagecache pagecache;
    ObjectCacheIOParameters parameters = CacheParameters();
    parameters.pagecache_store_cb = pagecache.Callback();
    auto cache = std::make_shared<ObjectCacheIO>(parameters);

    CachedObjectReference object(cache->GetOrCreateObject(
        0, 0, setup_.object_size, false, false, false, std::nullopt, AccessPattern()));
    CachedObject* const raw = object.get();
    const int32_t blocks = static_cast<int32_t>(setup_.object_size / setup_.block_size);
    // Makes each block present and clean, so that the offer can cover the whole object, which is
    // the condition for dropping it.
    for (int32_t block = 0; block < blocks; ++block) raw->PrepareVolatileBlock(block);
    // Read before the trigger; the wait further down looks for a count above this value.
    const int64_t injections_before = ::kelvane::testing::HistogramCount(injection_time);
    if (c.release == Release::kDuringInjection) pagecache.Hold();
    raw->TriggerPagecacheInjection(Range(0, setup_.object_size));

    if (c.release == Release::kDuringInjection) {
      ASSERT_TRUE(pagecache.WaitUntilEntered());
      // The caller lets go while the task is stopped in the callback. The object cannot leave yet,
      // because its data has not been handed over.
      cache->ReleaseObject(&object);
      EXPECT_EQ(cache->cached_object_count(), 1) << "nothing handed over yet";
      pagecache.Release();
      // The drop happens on the task's thread after the callback returns, so it has to be polled
      // for.
      EXPECT_TRUE(Eventually([&] { return cache->cached_object_count() == 0; }));
    } else {
      // The task is over, its drop refused: the table's and the caller's references remain.
      // The histogram is the process's (the previous case's task may record in it late), so
      // the wait is also for this object's own task to have let go.
      ASSERT_TRUE(Eventually([&] {
        return ::kelvane::testing::HistogramCount(injection_time) > injections_before &&
               raw->HandedOver() && raw->refcount()->GetReferences() == 2;
      }));
      EXPECT_TRUE(raw->HandedOver());
      EXPECT_EQ(raw->refcount()->GetReferences(), 2);
      EXPECT_EQ(cache->cached_object_count(), 1);
      if (c.release == Release::kAfterInjection) {
        // This release both gives back the caller's reference and sees that the object was handed
        // over, so it drops it at once.
        cache->ReleaseObject(&object);
      } else {
        // Gives back the reference without going through the cache, so nobody notices that the
        // object is now unused and it stays until the eviction pass.
        object.Release();
        EXPECT_EQ(cache->cached_object_count(), 1);
        cache->EvictUnusedObjects();
      }
      EXPECT_EQ(cache->cached_object_count(), 0);
    }
    ASSERT_EQ(pagecache.injections().size(), 1u);
    EXPECT_EQ(pagecache.injections()[0].range, Range(0, setup_.object_size));
    // A cache must be empty when destroyed, also when a drop above did not happen.
    object.Release();
    cache->DropObjectIfClean(0);
  }
}

}  // namespace cached_object_coding_test
}  // namespace kelvane
