// Reading cached objects against the stand-in storage cluster: retries after checksum
// mismatches, short objects at the end of the file, served blocks, padding, dirty data kept
// across a read, malformed answers, the request gate, encrypted stripes, concurrent readers
// and hits copied out beside writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/ieee1619_vectors.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace cached_object_read_test {

using standin::StorageCluster;

// With 4096-byte blocks and 32768-byte objects, kBlocks is 8, so valid block numbers within an
// object run from 0 to 7.
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 32 * 1024;
constexpr int32_t kBlocks = static_cast<int32_t>(kObjectSize / kBlockSize);

// Range takes an offset and a size, not an end: Block(2) is offset 8192 with size 4096.
Range Block(int64_t block_no) { return Range(block_no * kBlockSize, kBlockSize); }

using ::kelvane::testing::Pattern;

// Opens the bookkeeping of either kind to the tests.
template <typename Kind>
class Exposed : public Kind {
 public:
  using Kind::Kind;
  // The base class depends on the template parameter, so its members are found only through
  // this->. The references returned are live bookkeeping, so the tests hold the object's mutex
  // while using them.
  BlockMarker& dirty() { return this->dirty_blocks_; }
  BlockMarker& padding() { return this->padding_blocks_; }
};

class ExposedFull : public Exposed<CachedFullObject> {
 public:
  using Exposed<CachedFullObject>::Exposed;
  BlockMarker& present() { return present_blocks_; }
  BufferView& data() { return data_; }
};

using ExposedBlocked = Exposed<CachedBlockedObject>;

// Tests get objects in two ways. Object() of the fixture hands out one from the stripe's table,
// given back with Release and DropAll; NewFull and NewBlocked build one that the test owns and
// must pass to Destroy.
class CachedObjectReadTest : public testing::ObjectCacheFixture {
 protected:
  using StripeSetupEdit = std::function<void(testing::StripeSetup*)>;

  // Four objects of 8 blocks, all below the file size, with CRCs (zlib CRC-32) checked
  // after reads.
  void SetUpObjects(const StripeSetupEdit& edit = nullptr) {
    testing::StripeSetup setup;
    setup.object_size = kObjectSize;
    setup.block_size = kBlockSize;
    setup.initial_size = 4 * kObjectSize;
    // The edit runs after the defaults and before SetUpStripe, so it can override any of the three
    // values above, and a field it leaves alone keeps its default.
    if (edit) edit(&setup);
    SetUpStripe(setup);
  }

  // An object built outside the stripe's table, so that its bookkeeping can be arranged;
  // it reads through the stripe's client, checksummer and size like the table's objects.
  CachedObjectParameters Parameters(int64_t object_no) {
    return ObjectParameters(object_no, /*is_ec_file=*/false, allocator_);
  }

  std::unique_ptr<ExposedFull> NewFull(int64_t object_no) {
    auto object = std::make_unique<ExposedFull>(Parameters(object_no), PagecacheStoreCallback());
    // The whole object's memory is charged up front, before a test allocates buffers or reads.
    // Destroy is the counterpart that gives the memory back.
    object->ChargeMemoryForRange(0, setup_.object_size);
    return object;
  }
  std::unique_ptr<ExposedBlocked> NewBlocked(int64_t object_no) {
    auto object = std::make_unique<ExposedBlocked>(Parameters(object_no));
    object->ChargeMemoryForRange(0, setup_.object_size);
    return object;
  }
  template <typename Object>
  void Destroy(std::unique_ptr<Object> object) {
    // The memory is released while the object still exists, and only then is the object deleted.
    // The caller must have left any ObjectLock scope first, because the mutex belongs to the
    // object.
    object->ReleaseMemory();
    object.reset();
  }

  // Reads `range` of the object into `out` (the caller's memory); returns the byte count.
  static int64_t ReadInto(CachedObject* object, const Range& range, std::string* out,
                          BlockMarkerView* already_read = nullptr) {
    // Sizing the string first gives the collector real memory to write to. The filler differs from
    // zero, so a byte that was never delivered cannot pass for zero padding. After a short read
    // the string keeps its full length with filler at the end, which is why callers compare only
    // the delivered prefix.
    out->assign(static_cast<size_t>(range.size()), '\xEE');
    ReadResultCollector collector(range.size(), reinterpret_cast<uint8_t*>(out->data()));
    return object->Read(range, collector.GetView(), /*is_prefetch=*/false, already_read);
  }

  // Gives the read requests recorded since the last ClearRequests, in the order in which the tests
  // index them. Tests clear the record after storing their data, so that the counts cover only the
  // reads under test.
  std::vector<StorageCluster::Request> Reads() const {
    return cluster_.requests(StorageCluster::kReadProcId);
  }

  // The metrics come from a global accessor and are not reset between cases, so tests take a value
  // beforehand and compare the difference.
  static int64_t Count(const CounterMetric& metric) { return metric.Get(); }

  std::shared_ptr<ObjectCacheAllocator> allocator_ =
      std::make_shared<ObjectCacheAllocator>(kMinimumObjectCacheSizeBytes);
};

// ---- Checksums ----

TEST_F(CachedObjectReadTest, ChecksumMismatchesAreRetriedWithServerVerificationThenRefused) {
  struct Case {
    bool blocked;
    int corrupt_answers;
  };
  // Three attempts are the limit: two corrupt answers still leave a good third one, while three
  // use up every attempt. Both kinds of object must behave alike.
  for (const Case& c : {Case{false, 2}, Case{false, 3}, Case{true, 2}, Case{true, 3}}) {
    SCOPED_TRACE(::testing::Message() << (c.blocked ? "blocked" : "full") << " with "
                                      << c.corrupt_answers << " corrupt answers");
    SetUpObjects();
    const std::string stored = Pattern('a', kObjectSize);
    Store(kObjectSize, stored);
    cluster_.ClearRequests();
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kCorruptBlock;
    fault.proc_id = StorageCluster::kReadProcId;
    // The corrupt block is the middle one of the three requested, with good blocks on both sides
    // of it.
    fault.block = 1;
    fault.count = c.corrupt_answers;
    cluster_.AddFault(fault);
    ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
    const int64_t errors = Count(metrics.cache_read_crc_errors);
    const int64_t fatal = Count(metrics.cache_read_crc_errors_fatal);

    CachedObject* object = Object(1, c.blocked);
    const Range range(0, 3 * kBlockSize);
    std::string out;
    if (c.corrupt_answers < 3) {
      EXPECT_EQ(ReadInto(object, range, &out), range.size());
      EXPECT_EQ(out, stored.substr(0, static_cast<size_t>(range.size())));
      EXPECT_TRUE(object->IsBlockPresent(1));
    } else {
      // A try block instead of EXPECT_THROW gives access to the error type and the message;
      // ADD_FAILURE catches the path on which nothing is thrown.
      try {
        ReadInto(object, range, &out);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
        EXPECT_STREQ(e.what(), "Persistent checksum error while reading object.");
      }
      // None of the three blocks may count as present, not even 0 and 2, which the fault did not
      // touch. Otherwise a later read could be served from a refused answer.
      for (int32_t block = 0; block < 3; ++block) EXPECT_FALSE(object->IsBlockPresent(block));
    }
    const int failures = std::min(c.corrupt_answers, 3);
    EXPECT_EQ(Count(metrics.cache_read_crc_errors) - errors, failures);
    // The comparison on the right becomes 0 or 1: only the run that exhausts its attempts adds to
    // the fatal counter, and it adds one, not one per attempt.
    EXPECT_EQ(Count(metrics.cache_read_crc_errors_fatal) - fatal, c.corrupt_answers >= 3);

    const std::vector<StorageCluster::Request> reads = Reads();
    // Both cases end at three requests: two corrupt answers give min(3, 3), three give min(4, 3).
    // A fourth request would mean that the limit was passed.
    ASSERT_EQ(reads.size(), static_cast<size_t>(std::min(c.corrupt_answers + 1, 3)));
    for (size_t i = 0; i < reads.size(); ++i) {
      // The first attempt leaves verification to the reader; the repeats ask the server to verify
      // as well.
      EXPECT_EQ(reads[i].request.read_request().verify_crc(), i > 0) << "request " << i;
      EXPECT_EQ(reads[i].request.read_request().object_number(), 1);
    }
    // Each request that passed the gate must also have left it, whether the read succeeded, was
    // retried or threw.
    EXPECT_EQ(prepare_calls(), finish_calls());
    Release(object);
    DropAll();
  }
}

// ---- Sizes and presence ----

TEST_F(CachedObjectReadTest, FullObjectAtTheEndOfTheFileIsWhollyPresent) {
  // The tail is 5000 bytes: object 1 holds one full block and 904 bytes of the next, so the file
  // ends inside block 1.
  const int64_t tail = kBlockSize + 904;
  SetUpObjects([&](testing::StripeSetup* setup) { setup->initial_size = kObjectSize + tail; });
  const std::string stored = Pattern('k', kObjectSize + tail);
  Store(0, stored);
  cluster_.ClearRequests();

  CachedObject* object = Object(1);
  std::string out;
  // The read asks for 32768 bytes and gets 5000, the part below the end of the file.
  EXPECT_EQ(ReadInto(object, Range(0, kObjectSize), &out), tail);
  EXPECT_EQ(out.substr(0, static_cast<size_t>(tail)), stored.substr(kObjectSize));
  // Blocks 2 to 7 have no stored bytes but count as present too. Without that, each read near the
  // end would go back to storage.
  for (int32_t block = 0; block < kBlocks; ++block) {
    EXPECT_TRUE(object->IsBlockPresent(block)) << block;
  }
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].request.read_request().offset_in_object(), 0);
  // The request spans the whole object and is not cut at the end of the file.
  EXPECT_EQ(Reads()[0].request.read_request().bytes_to_read(), kObjectSize);

  // At and behind the end of the file nothing is delivered, and nothing is asked again.
  BlockMarker marker(kObjectSize, kBlockSize);
  BlockMarkerView already_read = marker.CreateView(Range(tail, kBlockSize));
  EXPECT_EQ(ReadInto(object, Range(tail, kBlockSize), &out, &already_read), 0);
  // A read that delivers nothing must not mark blocks as read, even though the view it was given
  // covers them.
  EXPECT_FALSE(marker.IsAnyBlockMarked());
  EXPECT_EQ(ReadInto(object, Range(kObjectSize - 10, 10), &out), 0);

  // Once the file grows, the bytes behind the old end read as zeros from the cache.
  cache_->file_size_holder()->CommitTruncate(2 * kObjectSize, 0);
  EXPECT_EQ(ReadInto(object, Range(0, kObjectSize), &out), kObjectSize);
  EXPECT_EQ(out.substr(0, static_cast<size_t>(tail)), stored.substr(kObjectSize));
  // The remaining 32768 - 5000 = 27768 bytes must be zeros. Filler here would mean they were not
  // delivered, and other values would mean the buffer behind the old end was never cleared.
  EXPECT_EQ(out.substr(static_cast<size_t>(tail)),
            std::string(static_cast<size_t>(kObjectSize - tail), '\0'));
  EXPECT_EQ(Reads().size(), 1u);
  Release(object);
}

TEST_F(CachedObjectReadTest, BlockedObjectReadsOnlyMissingBlocks) {
  SetUpObjects();
  const std::string stored = Pattern('b', kObjectSize);
  Store(2 * kObjectSize, stored);
  cluster_.ClearRequests();
  CachedObject* object = Object(2, /*blocked=*/true);
  std::string out;

  // The range starts at 4196 and ends at 12388, so it touches blocks 1, 2 and 3. The request is
  // widened to whole blocks: offset 4096, 12288 bytes.
  EXPECT_EQ(ReadInto(object, Range(kBlockSize + 100, 2 * kBlockSize), &out), 2 * kBlockSize);
  EXPECT_EQ(out, stored.substr(kBlockSize + 100, 2 * kBlockSize));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].request.read_request().offset_in_object(), kBlockSize);
  EXPECT_EQ(Reads()[0].request.read_request().bytes_to_read(), 3 * kBlockSize);

  // Blocks 1..3 are present: a read within them is served from memory.
  {
    // ReadUnmutexed leaves locking to its caller, unlike Read. It is called directly here because
    // it reports whether the data came from the cache; the collector gets no caller memory, as
    // only the count and that flag are checked.
    ObjectLock lock(object->mutex());
    bool read_from_cache = false;
    ReadResultCollector collector(kBlockSize, nullptr);
    EXPECT_EQ(object->ReadUnmutexed(2 * kBlockSize, kBlockSize, collector.GetView(), false,
                                    &read_from_cache, nullptr),
              kBlockSize);
    EXPECT_TRUE(read_from_cache);
  }
  EXPECT_EQ(Reads().size(), 1u);

  // A read reaching both sides asks for blocks 0 to 4, listing only 0 and 4 as wanted.
  EXPECT_EQ(ReadInto(object, Range(0, 5 * kBlockSize), &out), 5 * kBlockSize);
  EXPECT_EQ(out, stored.substr(0, 5 * kBlockSize));
  // The two missing blocks lie on either side of the cached ones, yet one request covering the
  // whole span is sent, not two.
  ASSERT_EQ(Reads().size(), 2u);
  EXPECT_EQ(Reads()[1].request.read_request().offset_in_object(), 0);
  EXPECT_EQ(Reads()[1].request.read_request().bytes_to_read(), 5 * kBlockSize);
  Release(object);
}

TEST_F(CachedObjectReadTest, RequestedBlocksWithoutMetadataAreZeroPadding) {
  for (const bool bookkeeping : {true, false}) {
    SCOPED_TRACE(bookkeeping ? "with padding bookkeeping" : "without padding bookkeeping");
    // The devices hold two blocks of object 1; the stripe's size reaches further, so an
    // answer for blocks 1 to 3 lists block 1 only.
    SetUpObjects([](testing::StripeSetup* setup) {
      setup->initial_size = kObjectSize + 2 * kBlockSize;
    });
    config_->set_padding_block_bookkeeping(bookkeeping);
    const std::string stored = Pattern('p', kObjectSize + 2 * kBlockSize);
    // The stored bytes fill object 0 and blocks 0 and 1 of object 1, leaving blocks 2 and 3 of the
    // coming read with no data behind them.
    Store(0, stored);
    pbrpc::OSDWriteResponse grown;
    // Only the known file size grows, to 131072 bytes; no data is written. Without this step the
    // read would be cut at the old end of 40960 bytes and there would be no padding to see.
    grown.set_size_in_bytes(4 * kObjectSize);
    grown.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFromResponse(grown);
    cluster_.ClearRequests();
    auto object = NewBlocked(1);

    BlockMarker marker(kObjectSize, kBlockSize);
    const Range range(kBlockSize, 3 * kBlockSize);
    BlockMarkerView already_read = marker.CreateView(range);
    std::string out;
    EXPECT_EQ(ReadInto(object.get(), range, &out, &already_read), range.size());
    ASSERT_EQ(Reads().size(), 1u);
    // The read starts at block 1 of object 1, which is offset 32768 + 4096 = 36864 in the stored
    // pattern.
    EXPECT_EQ(out.substr(0, kBlockSize), stored.substr(kObjectSize + kBlockSize, kBlockSize));
    EXPECT_EQ(out.substr(kBlockSize), std::string(2 * kBlockSize, '\0'));
    {
      ObjectLock lock(object->mutex());
      EXPECT_FALSE(object->padding().IsBlockMarked(1));
      EXPECT_EQ(object->padding().IsBlockMarked(2), bookkeeping);
      EXPECT_EQ(object->padding().IsBlockMarked(3), bookkeeping);
    }
    // Padding is delivered but not recorded as read.
    EXPECT_TRUE(marker.IsBlockMarked(1));
    // With bookkeeping a padding block stays unmarked, so the caller can tell it from stored data.
    // Without bookkeeping that distinction is lost and the block is reported like any other.
    EXPECT_EQ(marker.IsBlockMarked(2), !bookkeeping);
    EXPECT_EQ(marker.IsBlockMarked(3), !bookkeeping);
    Destroy(std::move(object));
  }
}

TEST_F(CachedObjectReadTest, DirtyBlocksOfAFullObjectSurviveAReadOfTheRest) {
  SetUpObjects();
  const std::string stored = Pattern('s', kObjectSize);
  Store(0, stored);
  const std::string written = Pattern('W', kBlockSize);
  auto object = NewFull(0);
  {
    ObjectLock lock(object->mutex());
    // The buffer has to exist before a block of it can be filled. Block 2 is then marked both
    // dirty and present, the state of a block that was written but not yet stored.
    object->AllocateDataBuffer(object->allocated_memory());
    object->GetDataOfBlock(2).CopyIn(Range(0, kBlockSize), written.data());
    object->dirty().SetMarkerForRange(Block(2));
    object->present().SetMarkerForRange(Block(2));
  }
  const int64_t gaps = Count(GetObjectCacheMetrics().storage_full_object_read_gaps);

  std::string out;
  // The read covers the dirty block as well, so the answer from storage has to be merged around
  // it; taking over the answer whole would lose the written bytes.
  EXPECT_EQ(ReadInto(object.get(), Range(0, kObjectSize), &out), kObjectSize);
  std::string expected = stored;
  expected.replace(2 * kBlockSize, kBlockSize, written);
  EXPECT_EQ(out, expected);
  // One present block with missing blocks on both sides counts as a single gap.
  EXPECT_EQ(Count(GetObjectCacheMetrics().storage_full_object_read_gaps) - gaps, 1);
  {
    ObjectLock lock(object->mutex());
    EXPECT_TRUE(object->present().AreAllBlocksMarked());
    EXPECT_TRUE(object->dirty().IsBlockMarked(2));
    // Blocks filled from storage must not become dirty; only the written one stays so.
    EXPECT_FALSE(object->dirty().IsBlockMarked(1));
    // The written block is never stored in this test, so its data is discarded under the mutex
    // before the object is destroyed.
    object->DiscardData(/*keep_data=*/true);
  }
  Destroy(std::move(object));
}

TEST_F(CachedObjectReadTest, ReadDirtyAndDiscardHandsOutOnlyDirtyData) {
  SetUpObjects();
  auto object = NewBlocked(0);
  const std::string written = Pattern('D', 2 * kBlockSize);
  {
    ObjectLock lock(object->mutex());
    // Block 6 lies outside the range read below, and blocks 2 and 5 inside it get no data at all.
    // Of the allocated blocks only 3 and 4 are marked dirty.
    for (int32_t block : {3, 4, 6}) object->GetOrAllocateBlockData(block);
    object->GetBlockData(3).CopyIn(Range(0, kBlockSize), written.data());
    object->GetBlockData(4).CopyIn(Range(0, kBlockSize), written.data() + kBlockSize);
    object->dirty().SetMarkerForRange(Range(3 * kBlockSize, 2 * kBlockSize));
  }
  const Range range(2 * kBlockSize, 4 * kBlockSize);
  // The range covers blocks 2 to 5. The filler shows which bytes the call left alone, so its
  // buffer positions are relative to block 2: block 3 starts at 4096.
  std::string out(static_cast<size_t>(range.size()), '\x11');
  ReadResultCollector collector(range.size(), reinterpret_cast<uint8_t*>(out.data()));
  BlockMarker read_blocks(kObjectSize, kBlockSize);
  BlockMarkerView view = read_blocks.CreateView(range);
  object->ReadDirtyAndDiscard(range, collector.GetView(), &view, /*discard=*/true);

  EXPECT_EQ(out.substr(kBlockSize, 2 * kBlockSize), written);
  EXPECT_EQ(out.substr(0, kBlockSize), std::string(kBlockSize, '\x11'));
  EXPECT_TRUE(read_blocks.IsRangeMarked(Range(3 * kBlockSize, 2 * kBlockSize)));
  EXPECT_FALSE(read_blocks.IsBlockMarked(2));
  EXPECT_FALSE(read_blocks.IsBlockMarked(5));
  EXPECT_EQ(out.substr(3 * kBlockSize), std::string(kBlockSize, '\x11'));
  {
    ObjectLock lock(object->mutex());
    EXPECT_FALSE(object->dirty().IsAnyBlockMarked());
  }
  // The object's own dirty flag must follow once the last dirty marker is gone.
  EXPECT_FALSE(object->is_dirty());
  // Blocks 2 and 5 are missing, yet nothing is fetched for them: this call only hands out what is
  // in memory.
  EXPECT_TRUE(Reads().empty());
  Destroy(std::move(object));
}

// ---- Malformed answers and the request gate ----

TEST_F(CachedObjectReadTest, MalformedAnswersAreRefusedAndResetTheBlocks) {
  struct Case {
    const char* name;
    StorageCluster::FaultKind kind;
    int64_t bytes;
    bool encrypted;
    bool persistent_block_length;
    // One text serves two checks: it must appear in the exception's message and exactly once in
    // the log.
    const char* logged;
  };
  const Case cases[] = {
      {"too much data", StorageCluster::FaultKind::kLongData, 100, false, false,
       "Received too much data"},
      {"encrypted, not whole blocks", StorageCluster::FaultKind::kShortData, 100, true, true,
       "is not whole blocks"},
      {"no block length", StorageCluster::FaultKind::kNoBlockLength, 0, false, true,
       "has no block length"},
      {"out of order", StorageCluster::FaultKind::kOutOfOrder, 0, false, false, "out of order"},
  };
  for (const Case& c : cases) {
    for (const bool blocked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (blocked ? ", blocked" : ", full"));
      SetUpObjects([&](testing::StripeSetup* setup) {
        setup->encrypted = c.encrypted;
        setup->persistent_block_length = c.persistent_block_length;
      });
      Store(0, Pattern('m', kObjectSize));
      StorageCluster::Fault fault;
      fault.kind = c.kind;
      fault.proc_id = StorageCluster::kReadProcId;
      fault.bytes = c.bytes;
      cluster_.AddFault(fault);
      // The gate counters are read after Store, so the differences below belong to the failing
      // read alone.
      const int prepared = prepare_calls();
      const int finished = finish_calls();

      testing::LogCapture log;
      CachedObject* object = Object(0, blocked);
      std::string out;
      try {
        ReadInto(object, Range(0, 2 * kBlockSize), &out);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), pbrpc::IO_ERROR);
        EXPECT_EQ(e.posix_errno(), EIO);
        EXPECT_NE(std::string(e.what()).find(c.logged), std::string::npos) << e.what();
        EXPECT_EQ(log.Count(c.logged), 1);
      }
      // Both requested blocks must be absent again, or the next read would be served from the
      // refused answer instead of asking storage.
      EXPECT_FALSE(object->IsBlockPresent(0));
      EXPECT_FALSE(object->IsBlockPresent(1));
      EXPECT_EQ(prepare_calls() - prepared, 1);
      EXPECT_EQ(finish_calls() - finished, 1);

      // The next answer is a good one.
      EXPECT_EQ(ReadInto(object, Range(0, 2 * kBlockSize), &out), 2 * kBlockSize);
      EXPECT_EQ(out, Pattern('m', kObjectSize).substr(0, 2 * kBlockSize));
      Release(object);
      DropAll();
    }
  }
}

TEST_F(CachedObjectReadTest, EncryptedBlockListsMustCarryBlockLengths) {
  SetUpObjects([](testing::StripeSetup* setup) {
    setup->encrypted = true;
    setup->persistent_block_length = true;
  });
  struct Case {
    const char* name;
    bool deallocated;
    // No value means the field is left unset in the message, which is a different case from a
    // length of zero.
    std::optional<int32_t> block_length;
  };
  const Case cases[] = {
      {"deallocated, short", true, 100},
      {"deallocated, without length", true, std::nullopt},
      {"data without length", false, std::nullopt},
      {"length beyond the block", false, kBlockSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers are built by hand and passed straight to HandlePaddingBlocks, so no storage
    // request is involved and each case starts with an untouched object.
    auto object = NewBlocked(0);
    google::protobuf::RepeatedPtrField<osd::BlockMetadata> metadata;
    osd::BlockMetadata* md = metadata.Add();
    md->set_block_number(1);
    md->set_deallocated(c.deallocated);
    if (c.block_length) md->set_block_length(*c.block_length);
    testing::LogCapture log;
    {
      // HandlePaddingBlocks works on the object's bookkeeping and is called with the mutex held.
      // The scope ends before Destroy, which deletes the object and its mutex.
      ObjectLock lock(object->mutex());
      object->GetOrAllocateBlockData(1);
      try {
        // Block 1 is the only one requested and the only one described, so the refusal can come
        // only from its length: 4097, for example, is one byte more than a block holds.
        object->HandlePaddingBlocks({1}, metadata);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), pbrpc::IO_ERROR);
        EXPECT_EQ(e.posix_errno(), EIO);
      }
    }
    EXPECT_EQ(log.Count("refusing a malformed read answer"), 1);
    Destroy(std::move(object));
  }
}

TEST_F(CachedObjectReadTest, FailedReadsCloseTheRequestGateOnce) {
  SetUpObjects();
  Store(0, Pattern('g', kObjectSize));
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EACCES;
  fault.message = "denied";
  // Two failures are enough for the two passes of the loop, one each, because an error of this
  // type is not retried.
  fault.count = 2;
  cluster_.AddFault(fault);
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    auto full = NewFull(0);
    auto pieces = NewBlocked(0);
    // The two pointer types are unrelated to each other, so one is cast to the base class to give
    // the conditional expression a common type.
    CachedObject* object = blocked ? static_cast<CachedObject*>(pieces.get()) : full.get();
    const int prepared = prepare_calls_;
    const int finished = finish_calls_;
    std::string out;
    // A failure carrying an errno surfaces as PosixErrorException, not as the
    // ErrorResponseException that malformed answers raise.
    EXPECT_THROW(ReadInto(object, Range(0, kBlockSize), &out), PosixErrorException);
    EXPECT_EQ(prepare_calls_ - prepared, 1);
    EXPECT_EQ(finish_calls_ - finished, 1);
    EXPECT_FALSE(object->IsBlockPresent(0));
    Destroy(std::move(full));
    Destroy(std::move(pieces));
  }
}

// ---- Concurrency ----

TEST_F(CachedObjectReadTest, ConcurrentReadersOfOneObjectGetTheStoredBytes) {
  SetUpObjects();
  const std::string stored = Pattern('c', kObjectSize);
  Store(kObjectSize, stored);
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    cluster_.ClearRequests();
    CachedObject* object = Object(1, blocked);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the main thread looks at
    // them only after joining.
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 8; ++round) {
          // Ranges that straddle blocks, different for every thread and round.
          const int64_t begin = (t * 3 + round * 5) % (kBlocks - 2) * kBlockSize + 100 * t;
          // Thread 1 in round 2 gets block (3 + 10) % 6 = 1 and begins at 4196; its 4429 bytes end
          // at 8625, inside block 2. The largest end is 20480 + 300 + 4429 = 25209, well within
          // the object, so a short count is an error.
          const Range range(begin, kBlockSize + 333);
          std::string out;
          if (ReadInto(object, range, &out) != range.size() ||
              out != stored.substr(static_cast<size_t>(begin), static_cast<size_t>(range.size()))) {
            ++mismatches[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    if (!blocked) {
      // A full object is fetched whole by the first miss, and the other readers must use that
      // result. For a blocked object the number of requests depends on how the threads interleave,
      // so it is not checked.
      EXPECT_EQ(Reads().size(), 1u);
    }
    EXPECT_EQ(prepare_calls(), finish_calls());
    Release(object);
    DropAll();
  }
}

// Hits copy out after the object's mutex was given up; a whole-object write or a discard of
// the data, which each hold the mutex throughout, must never be seen half done by such a copy.
TEST_F(CachedObjectReadTest, HitsCopiedOutBesideWritesAndDiscardsAreNeverTorn) {
  // Large objects, so that copies take long enough to overlap.
  constexpr int64_t kObject = 1 << 20;
  SetUpObjects([](testing::StripeSetup* setup) {
    setup->object_size = kObject;
    setup->initial_size = 2 * kObject;
  });
  // Stored data and each later write consist of one repeated letter, so any consistent state of
  // the object is uniform and a mixture betrays a torn copy.
  Store(kObject, std::string(kObject, 'S'));
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    CachedObject* object = Object(1, blocked);
    constexpr int kReaders = 4;
    constexpr int kRounds = 120;
    std::atomic<bool> writing{true};
    std::atomic<int> readers_started{0};
    std::vector<int> torn(kReaders, 0);
    std::vector<int> reads(kReaders, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        readers_started.fetch_add(1);
        std::string out;
        // At least a few reads each, however the threads are scheduled.
        while (writing.load() || reads[t] < 4) {
          ++reads[t];
          const int64_t bytes = ReadInto(object, Range(0, kObject), &out);
          // The first byte serves as the reference, since a reader cannot know which round it will
          // see. A short count is also a failure: the object's size never changes here.
          if (bytes != kObject ||
              out.find_first_not_of(out[0]) != std::string::npos) {
            ++torn[t];
          }
        }
      });
    }
    while (readers_started.load() < kReaders) std::this_thread::yield();
    std::string data(kObject, 'A');
    for (int round = 0; round < kRounds; ++round) {
      // Rounds 4, 9 and so on up to 119 discard, giving 24 discards and 96 writes.
      if (round % 5 == 4) {
        // The next reads miss and read the stored bytes into the buffers again.
        ObjectLock lock(object->mutex());
        // Written data goes too, so the next miss finds the stored letter again and refills the
        // buffers while other readers may still be copying.
        object->DiscardData(/*keep_data=*/false);
        continue;
      }
      // Consecutive writes use different letters, even with a discard between them, so an overlap
      // of two writes shows.
      data.assign(kObject, static_cast<char>('A' + round % 26));
      object->Write(0, kObject, data.data(), /*deallocate=*/false);
    }
    // The flag must fall before the joins, because readers loop for as long as it is set.
    writing.store(false);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn, std::vector<int>(kReaders, 0));
    {
      ObjectLock lock(object->mutex());
      // No written data may be left when the object is released. With 120 rounds the last one is a
      // discard already; this keeps it true for other counts.
      object->DiscardData(/*keep_data=*/false);
    }
    Release(object);
    DropAll();
  }
}

// ---- Encrypted stripes ----

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The byte is taken as unsigned because plain char may be signed, and a negative value would
  // index before the digit table. 0xE1 gives "e1".
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The XTS ciphertext of `plain` under `key`, one unit per block, with the tweak of each unit
// being its block number in the file (from `first_block` on, 32-bit little-endian) and twelve
// zero bytes, made by an independent implementation (python3-cryptography).
std::string IndependentXtsEncryption(const std::string& key, uint32_t first_block,
                                     int32_t block_size, const std::string& plain) {
  // The tweak counts blocks from first: with first 0 and size 4096, the unit at offset 8192 gets
  // number 2. Each unit has its own encryptor, so no state carries over between blocks.
  static const char* const kScript =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "key = bytes.fromhex(sys.argv[1])\n"
      "first = int(sys.argv[2]); size = int(sys.argv[3])\n"
      "plain = bytes.fromhex(sys.argv[4])\n"
      "out = b''\n"
      "for i in range(0, len(plain), size):\n"
      "    tweak = (first + i // size).to_bytes(4, 'little') + bytes(12)\n"
      "    e = Cipher(algorithms.AES(key), modes.XTS(tweak)).encryptor()\n"
      "    out += e.update(plain[i:i + size]) + e.finalize()\n"
      "print(out.hex())\n";
  // Data travels as hex in the arguments, doubling its size: 45056 bytes become 90112 characters.
  // Linux limits a single argument to 128 KiB, so a much larger plaintext would need another way
  // in.
  const ExecOutput output = ExecAndGetOutput(
      {"python3", "-c", kScript, Hex(key), std::to_string(first_block),
       std::to_string(block_size), Hex(plain)},
      std::chrono::seconds(60));
  // An ASSERT cannot be used in a function that returns a value. After a failure the function goes
  // on, and the caller's size check stops the test.
  EXPECT_EQ(output.status, 0) << output.stderr_text;
  std::string hex = output.stdout_text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return testing::FromHex(hex);
}

TEST_F(CachedObjectReadTest, EncryptedStripesReadThePlaintextOfIndependentCiphertext) {
  // The size is 45056 bytes, or 11 blocks: object 0 is full and object 1 has three blocks.
  const int64_t size = kObjectSize + 3 * kBlockSize;
  SetUpObjects([&](testing::StripeSetup* setup) {
    setup->encrypted = true;
    setup->initial_size = size;
  });
  const std::string plain = Pattern('e', size);
  Store(0, plain);

  // What the devices hold is what an independent XTS implementation makes of the plaintext,
  // with the file's block number as the tweak.
  // The fixture's key of encrypted stripes (AES-128-XTS).
  const std::string key = std::string(16, 'k') + std::string(16, 'K');
  const std::string cipher = IndependentXtsEncryption(key, 0, kBlockSize, plain);
  // Equal sizes are required before the loop, since substr throws when its start lies past the end
  // of a shorter ciphertext.
  ASSERT_EQ(cipher.size(), plain.size());
  for (int64_t start = 0; start < size; start += kBlockSize) {
    // A file offset is split into object and block: 36864 is object 1, block (36864 % 32768) /
    // 4096 = 1. The tweak, by contrast, counts on across objects, so that same block has number 9.
    const auto stored = cluster_.Block(1, setup_.file_id, start / kObjectSize,
                                       static_cast<int32_t>(start % kObjectSize / kBlockSize));
    ASSERT_TRUE(stored.has_value()) << start;
    EXPECT_EQ(stored->data, cipher.substr(static_cast<size_t>(start), kBlockSize)) << start;
  }

  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    cluster_.ClearRequests();
    // Object 0 comes whole (a full object takes the answer's buffer), object 1 short.
    for (const int64_t object_no : {0, 1}) {
      CachedObject* object = Object(object_no, blocked);
      // Object 0 gives min(32768, 45056) = 32768 and object 1 gives min(32768, 12288) = 12288.
      const int64_t valid = std::min(kObjectSize, size - object_no * kObjectSize);
      std::string out;
      EXPECT_EQ(ReadInto(object, Range(0, kObjectSize), &out), valid);
      EXPECT_EQ(out.substr(0, static_cast<size_t>(valid)),
                plain.substr(static_cast<size_t>(object_no * kObjectSize),
                             static_cast<size_t>(valid)));
      // Served again from the cached ciphertext.
      EXPECT_EQ(ReadInto(object, Range(kBlockSize + 10, 2 * kBlockSize - 20), &out),
                2 * kBlockSize - 20);
      // The range runs from 4106 to 12278 and so begins and ends inside a block. Whole units must
      // be decrypted and then trimmed, and it still fits within the 12288 bytes of object 1.
      EXPECT_EQ(out, plain.substr(static_cast<size_t>(object_no * kObjectSize + kBlockSize + 10),
                                  2 * kBlockSize - 20));
      Release(object);
    }
    // Four reads cause two requests, one per object, so the second read of each came from the
    // cache.
    EXPECT_EQ(Reads().size(), 2u);
    // The cached objects must go before the next pass, which asks for the same object numbers as
    // the other kind and expects to fetch them anew.
    DropAll();
  }
}

}  // namespace cached_object_read_test
}  // namespace kelvane
