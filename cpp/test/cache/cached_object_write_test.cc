// Writes, truncation and deallocation of cached objects against the stand-in storage cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/cache_size.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/storage_io.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/byte_pattern.h"

namespace kelvane {
namespace cached_object_write_test {

using standin::StorageCluster;

constexpr int32_t kBlock = 4096;
constexpr char kReadModifyWrite[] = "/client/storage/read_modify_write";

// Opens the protected state of either kind to the tests.
template <typename Kind>
class Exposed : public Kind {
 public:
  using Kind::Kind;

  BlockMarker& dirty() { return this->dirty_blocks_; }
  BlockMarker& padding() { return this->padding_blocks_; }
  const std::vector<Range>& recorded_writes() const { return this->unaligned_writes_; }
};

class FullObject : public Exposed<CachedFullObject> {
 public:
  using Exposed<CachedFullObject>::Exposed;

  BlockMarker& present() { return present_blocks_; }
  bool has_data() const { return data_.HasBuffer(); }
  int64_t initialized_offset() const { return initialized_offset_; }
  std::string Bytes(const Range& range) const {
    std::string text(static_cast<size_t>(range.size()), '\0');
    data_.CopyOut(range, text.data());
    return text;
  }
};

class BlockedObject : public Exposed<CachedBlockedObject> {
 public:
  using Exposed<CachedBlockedObject>::Exposed;

  size_t buffers() const { return data_.size(); }
  // The block's bytes; empty when it has no buffer.
  std::string Block(int32_t block_no) const {
    auto it = data_.find(block_no);
    if (it == data_.end() || !it->second.HasBuffer()) return std::string();
    std::string text(kBlock, '\0');
    it->second.CopyOut(Range(0, kBlock), text.data());
    return text;
  }
};

using ::kelvane::testing::Pattern;

std::string Zeros(int64_t size) { return std::string(static_cast<size_t>(size), '\0'); }

// Where two file contents first differ ("" when they are equal), instead of a page of bytes.
std::string Difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at);
}

// Objects made from the fixture's stripe (its storage client, configuration, size holder and
// block layer), so that the tests can look at their marks and buffers.
class CachedObjectWriteTest : public testing::ObjectCacheFixture {
 protected:
  // A stripe whose file holds `size` bytes of `stored_` on the devices and in its record.
  void SetUpFile(int64_t size, bool handle_concurrent_appends = false) {
    testing::StripeSetup setup;
    // A file of its own each time: the devices outlive the stripe.
    setup.file_id = "stripe-file-" + std::to_string(++files_);
    setup.initial_size = size;
    setup.handle_concurrent_appends = handle_concurrent_appends;
    SetUpStripe(setup);
    stored_ = Pattern('A', size);
    if (size > 0) Store(0, stored_);
    cluster_.ClearRequests();
  }

  CachedObjectParameters Parameters(bool is_ec_file) {
    return ObjectParameters(/*object_no=*/0, is_ec_file, allocator_);
  }
  std::unique_ptr<FullObject> NewFull(bool is_ec_file = false) {
    auto object = std::make_unique<FullObject>(Parameters(is_ec_file), PagecacheStoreCallback());
    object->ChargeMemoryForRange(0, setup_.object_size);
    return object;
  }
  std::unique_ptr<BlockedObject> NewBlocked(bool is_ec_file = false) {
    auto object = std::make_unique<BlockedObject>(Parameters(is_ec_file));
    object->ChargeMemoryForRange(0, setup_.object_size);
    return object;
  }

  size_t Requests(uint32_t proc_id) const { return cluster_.requests(proc_id).size(); }
  int64_t FileSize() { return cache_->file_size_holder()->GetFileSize().logical_size_in_bytes(); }

  std::shared_ptr<ObjectCacheAllocator> allocator_ =
      std::make_shared<ObjectCacheAllocator>(kMinimumObjectCacheSizeBytes);
  std::string stored_;
  int files_ = 0;
};

// A file of 10,000 bytes, blocks of 4 KiB: whether a write into an empty full object reads
// the object first, and how far its buffer counts as initialised afterwards.
TEST_F(CachedObjectWriteTest, FullObjectReadsOnlyWhenAWrittenBlockKeepsValidBytes) {
  struct Case {
    const char* name;
    bool is_ec_file;
    int64_t begin;
    int64_t size;
    size_t reads;
    int64_t read_modify_writes;
    int64_t initialized_offset;  // -1: not checked (the read decides)
  };
  const int64_t object_size = testing::StripeSetup().object_size;
  const Case cases[] = {
      {"tail block keeps bytes below the size", false, 0, 5000, 1, 1, -1},
      {"unaligned begin", false, 100, 200, 1, 1, -1},
      {"reaches behind the size", false, 0, 12000, 0, 0, 12000},
      {"aligned, ends at the size", false, 8192, 1808, 0, 0, 10000},
      {"the whole object", false, 0, object_size, 0, 0, object_size},
      {"coding row zero-fills instead of reading", true, 100, 200, 0, 1, object_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpFile(10000);
    auto object = NewFull(c.is_ec_file);
    const int64_t counted = testing::MetricValue(kReadModifyWrite);
    const std::string data = Pattern('q', c.size);
    object->Write(c.begin, c.size, data.data(), /*deallocate=*/false);

    EXPECT_EQ(Requests(StorageCluster::kReadProcId), c.reads);
    EXPECT_EQ(testing::MetricValue(kReadModifyWrite) - counted, c.read_modify_writes);
    if (c.initialized_offset >= 0) {
      EXPECT_EQ(object->initialized_offset(), c.initialized_offset);
    }
    const Range range(c.begin, c.size);
    EXPECT_EQ(object->Bytes(range), data);
    EXPECT_TRUE(object->dirty().IsRangeMarked(range));
    EXPECT_TRUE(object->present().IsRangeMarked(range));
    EXPECT_TRUE(object->is_dirty());
    if (c.reads > 0) {
      // The kept bytes around the write are the stored ones.
      EXPECT_EQ(object->Bytes(Range(0, c.begin)), stored_.substr(0, c.begin));
      EXPECT_EQ(object->Bytes(Range(range.End(), 10000 - range.End())),
                stored_.substr(range.End()));
    }
    if (c.is_ec_file) {
      EXPECT_EQ(object->Bytes(Range(0, c.begin)), Zeros(c.begin));
      EXPECT_EQ(object->Bytes(Range(range.End(), 10000 - range.End())), Zeros(10000 - range.End()));
    }
  }
}

// Once the buffer exists, an unaligned write into a block that is not present reads the
// object once more; the dirty bytes written before survive that read.
TEST_F(CachedObjectWriteTest, FullObjectWithBufferReadsMissingBlockAndKeepsDirtyBytes) {
  SetUpFile(20000);
  auto object = NewFull();
  const std::string first = Pattern('a', kBlock);
  object->Write(0, kBlock, first.data(), false);  // aligned and whole: no read
  ASSERT_EQ(Requests(StorageCluster::kReadProcId), 0u);

  const std::string second = Pattern('m', 100);
  object->Write(3 * kBlock + 50, 100, second.data(), false);
  EXPECT_EQ(Requests(StorageCluster::kReadProcId), 1u);
  EXPECT_EQ(object->Bytes(Range(0, kBlock)), first);
  EXPECT_EQ(object->Bytes(Range(3 * kBlock + 50, 100)), second);
  EXPECT_EQ(object->Bytes(Range(kBlock, 2 * kBlock)), stored_.substr(kBlock, 2 * kBlock));
  EXPECT_EQ(object->Bytes(Range(3 * kBlock, 50)), stored_.substr(3 * kBlock, 50));

  // Everything is present now: no further read.
  object->Write(5 * kBlock + 7, 10, second.data(), false);
  EXPECT_EQ(Requests(StorageCluster::kReadProcId), 1u);
}

// Blocked objects read exactly the partly kept blocks of a write; blocks behind the size and
// the blocks of coding rows are zero-filled instead.
TEST_F(CachedObjectWriteTest, BlockedObjectReadsOnlyPartlyKeptBlocks) {
  struct Case {
    const char* name;
    bool is_ec_file;
    int64_t begin;
    int64_t size;
    std::vector<int32_t> blocks_read;  // in one request
  };
  const Case cases[] = {
      {"a block wholly behind the size", false, 3 * kBlock + 100, 100, {}},
      {"a block with kept bytes on both sides", false, 100, 100, {0}},
      {"first and last block partly kept", false, 5000, 4000, {1, 2}},
      {"the last valid block wholly overwritten up to the size", false, 2 * kBlock, 1808, {}},
      {"coding row", true, 100, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpFile(10000);
    auto object = NewBlocked(c.is_ec_file);
    const int64_t counted = testing::MetricValue(kReadModifyWrite);
    const std::string data = Pattern('q', c.size);
    object->Write(c.begin, c.size, data.data(), false);

    const auto reads = cluster_.requests(StorageCluster::kReadProcId);
    EXPECT_EQ(testing::MetricValue(kReadModifyWrite) - counted, c.blocks_read.empty() ? 0 : 1);
    if (c.blocks_read.empty()) {
      EXPECT_TRUE(reads.empty());
    } else {
      ASSERT_EQ(reads.size(), 1u);
      const auto& read = reads[0].request.read_request();
      EXPECT_EQ(read.offset_in_object(), c.blocks_read.front() * kBlock);
      EXPECT_EQ(read.bytes_to_read(), (c.blocks_read.back() - c.blocks_read.front() + 1) * kBlock);
    }

    // Each touched block: the write's bytes, around them the stored bytes where the block was
    // read, zeros elsewhere.
    const Range range(c.begin, c.size);
    for (int64_t block = range.Begin() / kBlock; block <= range.last() / kBlock; ++block) {
      SCOPED_TRACE(block);
      std::string expected = Zeros(kBlock);
      const bool read =
          std::find(c.blocks_read.begin(), c.blocks_read.end(), block) != c.blocks_read.end();
      if (read) {
        const int64_t stored_bytes = std::min<int64_t>(kBlock, 10000 - block * kBlock);
        expected.replace(0, stored_bytes, stored_.substr(block * kBlock, stored_bytes));
      }
      const int64_t from = std::max<int64_t>(range.Begin(), block * kBlock);
      const int64_t to = std::min<int64_t>(range.End(), (block + 1) * kBlock);
      expected.replace(from - block * kBlock, to - from,
                       data.substr(from - range.Begin(), to - from));
      EXPECT_EQ(object->Block(static_cast<int32_t>(block)), expected);
    }
    EXPECT_TRUE(object->dirty().IsRangeMarked(range));
  }
}

// A volatile write makes data present but nothing dirty, in both kinds.
TEST_F(CachedObjectWriteTest, VolatileWriteLeavesNothingDirty) {
  SetUpFile(0);
  const std::string data = Pattern('v', 2 * kBlock);
  std::unique_ptr<CachedObject> objects[] = {NewFull(), NewBlocked()};
  for (auto& object : objects) {
    SCOPED_TRACE(object->IsCachedInBlocks() ? "blocked" : "full");
    {
      ObjectLock lock(object->mutex());
      object->WriteUnmutexed(&lock, Range(0, 2 * kBlock), data.data(), false,
                             /*is_volatile=*/true);
    }
    EXPECT_FALSE(object->is_dirty());
    EXPECT_FALSE(object->UpdateDirtyFlag());
    EXPECT_TRUE(object->IsBlockPresent(0));
    EXPECT_TRUE(object->IsBlockPresent(1));
  }
}

// The size grows with the data in the cache, never with a write that failed; and a failed
// write gives the end-of-file token back.
TEST_F(CachedObjectWriteTest, SizeGrowsOnlyWithWrittenDataAndTheTokenIsFreedOnFailure) {
  SetUpFile(10000);
  auto object = NewFull();
  const std::string data = Pattern('s', 11000);
  object->Write(0, 5000, data.data(), false);
  EXPECT_EQ(FileSize(), 10000);

  // Behind the size; the read of the unaligned begin fails.
  auto fresh = NewFull();
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.message = "disk failed";
  cluster_.AddFault(fault);
  EXPECT_THROW(fresh->Write(9000, 11000, data.data(), false), KelvaneException);
  EXPECT_EQ(FileSize(), 10000);
  EXPECT_FALSE(fresh->dirty().IsAnyBlockMarked());

  FileSizeHolder* holder = cache_->file_size_holder();
  auto token = std::async(std::launch::async,
                          [holder] { return holder->PrepareWriteAndMaybeLockEofObject(0); });
  const bool free = token.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!free) holder->CommitWrite(0, Range(0, -1));  // lets the waiter finish
  EXPECT_TRUE(free) << "the end-of-file token was kept by the failed write";
  token.get();
  holder->CommitWrite(0, Range(0, -1));

  // The same write succeeds afterwards and grows the size to its end.
  fresh->Write(9000, 11000, data.data(), false);
  EXPECT_EQ(FileSize(), 20000);
}

// A blocked write whose read of the kept parts fails leaves none of its new blocks behind,
// not even the wholly overwritten ones in between, whose bytes were never written.
TEST_F(CachedObjectWriteTest, FailedReadOfBlockedWriteLeavesNoNewBlock) {
  SetUpFile(4 * kBlock);
  auto object = NewBlocked();
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  cluster_.AddFault(fault);
  const std::string data = Pattern('f', 10000);
  EXPECT_THROW(object->Write(3000, 10000, data.data(), false), KelvaneException);
  for (int32_t block = 0; block < 4; ++block) EXPECT_FALSE(object->IsBlockPresent(block)) << block;
  EXPECT_FALSE(object->dirty().IsAnyBlockMarked());
}

// Shrinking drops the buffers of whole blocks behind the new size and zeroes the tail of the
// last kept block; growing again reads zeros there.
TEST_F(CachedObjectWriteTest, TruncateShrinksAndGrowsBlockedObject) {
  SetUpFile(0);
  auto object = NewBlocked();
  const std::string data = Pattern('t', 10000);
  object->Write(0, 10000, data.data(), false);
  ASSERT_EQ(object->buffers(), 3u);

  object->Truncate(10000, 5000, /*keep_last_block=*/true);
  EXPECT_EQ(object->buffers(), 2u);
  EXPECT_EQ(object->Block(2), "");
  EXPECT_EQ(object->Block(0), data.substr(0, kBlock));
  EXPECT_EQ(object->Block(1), data.substr(kBlock, 904) + Zeros(kBlock - 904));
  EXPECT_TRUE(object->dirty().IsBlockMarked(1));
  EXPECT_FALSE(object->dirty().IsBlockMarked(2));
  EXPECT_TRUE(object->is_dirty());
  // The blocks behind the new end are padding, the one holding it is not.
  EXPECT_FALSE(object->padding().IsBlockMarked(1));
  EXPECT_TRUE(object->padding().IsBlockMarked(2));

  object->Truncate(5000, 10000, true);
  EXPECT_EQ(object->Block(1), data.substr(kBlock, 904) + Zeros(kBlock - 904));
  EXPECT_EQ(object->allocated_block_count(), setup_.object_size / kBlock);

  object->Truncate(10000, 0, false);
  EXPECT_EQ(object->buffers(), 0u);
  EXPECT_FALSE(object->is_dirty());
  EXPECT_TRUE(object->padding().IsBlockMarked(0));
}

TEST_F(CachedObjectWriteTest, TruncateShrinksAndGrowsFullObject) {
  SetUpFile(0);
  auto object = NewFull();
  const std::string data = Pattern('t', 10000);
  object->Write(0, 10000, data.data(), false);

  object->Truncate(10000, 5000, true);
  EXPECT_EQ(object->initialized_offset(), 5000);
  EXPECT_TRUE(object->present().IsBlockMarked(1));
  EXPECT_FALSE(object->present().IsBlockMarked(2));
  EXPECT_FALSE(object->dirty().IsBlockMarked(2));

  object->Truncate(5000, 10000, true);
  {
    ObjectLock lock(object->mutex());
    object->GetDataOfBlock(1);  // what a reader of the block sees
  }
  EXPECT_EQ(object->Bytes(Range(0, 5000)), data.substr(0, 5000));
  EXPECT_EQ(object->Bytes(Range(5000, 2 * kBlock - 5000)), Zeros(2 * kBlock - 5000));
}

// While concurrent appends are handled every written range is recorded, aligned ones too;
// truncation and discarding forget the record.
TEST_F(CachedObjectWriteTest, ConcurrentAppendsRecordEveryWrite) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled);
    SetUpFile(0, /*handle_concurrent_appends=*/handled);
    std::unique_ptr<FullObject> full = NewFull();
    std::unique_ptr<BlockedObject> blocked = NewBlocked();
    const std::string data = Pattern('c', 2 * kBlock);
    for (CachedObject* object :
         {static_cast<CachedObject*>(full.get()), static_cast<CachedObject*>(blocked.get())}) {
      object->Write(0, kBlock, data.data(), false);
      object->Write(kBlock + 10, 100, data.data(), false);
    }
    const std::vector<Range> expected =
        handled ? std::vector<Range>{Range(0, kBlock), Range(kBlock + 10, 100)}
                : std::vector<Range>{};
    EXPECT_EQ(full->recorded_writes(), expected);
    EXPECT_EQ(blocked->recorded_writes(), expected);

    {
      ObjectLock lock(full->mutex());
      full->DiscardData(/*keep_data=*/true);
    }
    blocked->Truncate(kBlock + 110, 0, false);
    EXPECT_TRUE(full->recorded_writes().empty());
    EXPECT_TRUE(blocked->recorded_writes().empty());
  }
}

// Deallocation through the stripe cache: whole blocks go to the storage service as
// deallocated zero blocks, unaligned edges as written zeros, nothing behind the size.
TEST_F(CachedObjectWriteTest, DeallocateSendsWholeBlocksAndWritesEdges) {
  struct Case {
    const char* name;
    int64_t size;
    Range range;
    std::vector<int32_t> deallocated;  // blocks of the one deallocation request
    Range zeroed;                      // what reads as zeros on the devices afterwards
  };
  const int64_t six = 6 * kBlock;
  const Case cases[] = {
      {"whole blocks", six, Range(kBlock, 2 * kBlock), {1, 2}, Range(kBlock, 2 * kBlock)},
      {"unaligned edges", six, Range(1000, 3 * kBlock), {1, 2}, Range(1000, 3 * kBlock)},
      {"inside one block", six, Range(1000, 100), {}, Range(1000, 100)},
      {"cut at the size", six, Range(5 * kBlock, 3 * kBlock), {5}, Range(5 * kBlock, kBlock)},
      // The last block holds data only up to the size: it cannot be deallocated, so it is
      // written as zeros.
      {"cut at an unaligned size",
       six - 1000,
       Range(4 * kBlock, 3 * kBlock),
       {4},
       Range(4 * kBlock, 2 * kBlock - 1000)},
      {"behind the size", six, Range(7 * kBlock, kBlock), {}, Range(six, 0)},
  };
  for (const Case& c : cases) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocked ? ", blocked" : ", full"));
      SetUpFile(c.size);
      Release(Object(0, blocked));  // the kind the deallocation finds
      int64_t reported = -1;
      cache_->Deallocate(0, c.range, [&reported](int64_t result) { reported = result; });
      EXPECT_EQ(reported, c.range.size());

      std::vector<StorageCluster::Request> deallocations;
      for (const auto& request : cluster_.requests(StorageCluster::kWriteProcId)) {
        if (request.request.write_request().deallocate_blocks()) deallocations.push_back(request);
      }
      if (c.deallocated.empty()) {
        EXPECT_TRUE(deallocations.empty());
      } else {
        ASSERT_EQ(deallocations.size(), 1u);
        const auto& write = deallocations[0].request.write_request();
        EXPECT_EQ(write.object_number(), 0);
        EXPECT_TRUE(deallocations[0].data.empty());
        ASSERT_EQ(write.block_metadata_size(), static_cast<int>(c.deallocated.size()));
        for (int i = 0; i < write.block_metadata_size(); ++i) {
          EXPECT_EQ(write.block_metadata(i).block_number(), c.deallocated[i]);
          EXPECT_TRUE(write.block_metadata(i).deallocated());
          EXPECT_EQ(static_cast<uint32_t>(write.block_metadata(i).crc()),
                    ComputeZeroCrc(setup_.crc_method, kBlock));
        }
      }
      std::string expected = stored_;
      expected.replace(c.zeroed.Begin(), c.zeroed.size(), Zeros(c.zeroed.size()));
      EXPECT_EQ(Difference(Stored(), expected), "");
      EXPECT_EQ(prepare_calls(), finish_calls());
      EXPECT_EQ(cache_->cached_object_count(), 0);
    }
  }
}

// Deallocating behind the size sends nothing but the write-back of what was dirty before.
TEST_F(CachedObjectWriteTest, DeallocateBehindTheSizeOnlyWritesBack) {
  SetUpFile(2 * kBlock);
  CachedObject* object = Object(0);
  const std::string data = Pattern('w', 100);
  object->Write(10, 100, data.data(), false);
  Release(object);

  cache_->Deallocate(0, Range(4 * kBlock, kBlock), IoCallback());
  const auto writes = cluster_.requests(StorageCluster::kWriteProcId);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_FALSE(writes[0].request.write_request().deallocate_blocks());
  std::string expected = stored_;
  expected.replace(10, 100, data);
  EXPECT_EQ(Difference(Stored(), expected), "");
}

// A deallocation refused for a stale size or a concurrent modification is retried once with
// the size the storage service reports; other refusals and a second failure propagate.
TEST_F(CachedObjectWriteTest, DeallocateRetriesOnceAfterRefreshingTheSize) {
  struct Case {
    const char* name;
    StorageCluster::FaultKind kind;
    pbrpc::ErrorType error_type;
    std::string message;
    int32_t failures;
    bool succeeds;
    size_t size_requests;
  };
  const Case cases[] = {
      {"behind the end of file", StorageCluster::FaultKind::kDeallocateBehindEof,
       pbrpc::INVALID_ARGUMENTS, "", 1, true, 1},
      {"concurrent modification", StorageCluster::FaultKind::kError, pbrpc::CONCURRENT_MODIFICATION,
       "modified", 1, true, 1},
      {"other invalid arguments", StorageCluster::FaultKind::kError, pbrpc::INVALID_ARGUMENTS,
       "bad block list", 1, false, 0},
      {"refused twice", StorageCluster::FaultKind::kDeallocateBehindEof, pbrpc::INVALID_ARGUMENTS,
       "", 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpFile(4 * kBlock);
    StorageCluster::Fault fault;
    fault.kind = c.kind;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.error_type = c.error_type;
    fault.message = c.message;
    fault.count = c.failures;
    cluster_.AddFault(fault);

    testing::LogCapture log;
    int64_t reported = -1;
    auto deallocate = [&] {
      cache_->Deallocate(0, Range(kBlock, kBlock), [&reported](int64_t n) { reported = n; });
    };
    if (c.succeeds) {
      deallocate();
      EXPECT_EQ(reported, kBlock);
      EXPECT_EQ(log.Count("Deallocate failed for file " + setup_.file_id), 1);
      EXPECT_EQ(log.Count("Successfully retried deallocate for " + setup_.file_id), 1);
      std::string expected = stored_;
      expected.replace(kBlock, kBlock, Zeros(kBlock));
      EXPECT_EQ(Difference(Stored(), expected), "");
    } else {
      EXPECT_THROW(deallocate(), ErrorResponseException);
      EXPECT_EQ(reported, -1);
      // The zeros of the refused deallocation are not written in its place.
      EXPECT_EQ(Difference(Stored(), stored_), "");
      EXPECT_EQ(log.Count("Failed to deallocate " + setup_.file_id), c.size_requests > 0 ? 1 : 0);
    }
    EXPECT_EQ(Requests(StorageCluster::kGetFileSizeProcId), c.size_requests);
    EXPECT_EQ(prepare_calls(), finish_calls());
    cluster_.ClearFaults();
  }
}

// The retry takes the storage service's size as the stripe's own, also when it is smaller.
TEST_F(CachedObjectWriteTest, DeallocateRetryAdoptsTheStorageSize) {
  SetUpFile(4 * kBlock);
  cluster_.SetSizeRecord(1, setup_.file_id, kBlock, 0);
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kDeallocateBehindEof;
  fault.proc_id = StorageCluster::kWriteProcId;
  cluster_.AddFault(fault);
  cache_->Deallocate(0, Range(2 * kBlock, kBlock), IoCallback());
  EXPECT_EQ(FileSize(), kBlock);
}

// The owner's start of a background write-back: only while the file allows deferred
// write-back, and never waiting for a busy object.
TEST_F(CachedObjectWriteTest, MaybeStartAsyncWriteBackStartsOnlyWhenAllowedAndFree) {
  SetUpFile(0);
  const std::string data = Pattern('b', kBlock);
  const char kAsyncWrites[] = "/client/cache/async_writes";

  CachedObject* object = Object(0);
  object->Write(0, kBlock, data.data(), false);
  int64_t started = testing::MetricValue(kAsyncWrites);
  {
    // Another thread holds the object: the call gives up at once.
    ObjectLock lock(object->mutex());
    std::thread caller([object] { object->MaybeStartAsyncWriteBack(); });
    caller.join();
  }
  config_->set_deferred_writeback_allowed(false);
  object->MaybeStartAsyncWriteBack();
  EXPECT_EQ(testing::MetricValue(kAsyncWrites), started);
  EXPECT_EQ(Requests(StorageCluster::kWriteProcId), 0u);

  config_->set_deferred_writeback_allowed(true);
  object->MaybeStartAsyncWriteBack();
  EXPECT_EQ(testing::MetricValue(kAsyncWrites), started + 1);
  EXPECT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1, std::chrono::seconds(60)));
  {
    ObjectLock lock(object->mutex());
    object->WaitForAsyncWrite(&lock);
  }
  EXPECT_FALSE(object->UpdateDirtyFlag());
  Release(object);
  EXPECT_EQ(Stored(), data);
}

}  // namespace cached_object_write_test
}  // namespace kelvane
