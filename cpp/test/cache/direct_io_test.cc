// Direct (uncached) reads and writes of a stripe cache against the stand-in storage devices.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "object_cache_fixture.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace direct_io_test {

using Cluster = standin::StorageCluster;
using Fault = standin::StorageCluster::Fault;
using FaultKind = standin::StorageCluster::FaultKind;

// The request sizes below are written as plain numbers such as 4096 and 8192, so a change here
// means reworking those expectations too.
constexpr int32_t kBlockSize = 4096;

using ::kelvane::testing::Pattern;

// The answers an asynchronous operation gave its callback.
class Answers {
 public:
  // The callback captures this, so the object must outlive the operation it is handed to. Results
  // are appended rather than overwritten, which lets count() expose a second call. Notifying under
  // the mutex keeps a waiter from returning, and destroying the condition variable, while
  // notify_all still runs.
  IoCallback Callback() {
    return [this](int64_t result) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(result);
      changed_.notify_all();
    };
  }
  // The first answer; fails the test when none came within a minute.
  int64_t Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a callback that ran before Wait was entered: values_ is then no longer
    // empty and the wait ends at once.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !values_.empty(); })) {
      ADD_FAILURE() << "the callback was not called";
      return 0;
    }
    // A later answer does not change this result, so a test for duplicates has to look at count()
    // as well.
    return values_.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> values_;
};

// The read helpers hand back the whole buffer and report the byte count separately, so a test can
// check what was delivered, what was zero-filled and what was left alone.
class DirectIoTest : public testing::ObjectCacheFixture {
 protected:
  // Reads [offset, offset + length) of object 0 directly into a buffer-backed result.
  std::string ReadSync(int64_t offset, int64_t length, int64_t* bytes) {
    // The filler makes an untouched byte differ from a zero-filled one, so a missing zero fill
    // shows up in the comparison.
    std::string out(static_cast<size_t>(length), 'x');
    // The collector writes straight into the string's storage, so the string must not be resized
    // before the read ends. The empty callback below selects the synchronous mode, where the
    // return value is the byte count and errors are thrown; on a throw the caller's count keeps
    // its old value.
    ReadResultCollector collector(length, reinterpret_cast<uint8_t*>(out.data()));
    *bytes = cache_->ReadDirectlyFromDataService(0, offset, length, *collector.GetView(), 0,
                                                 IoCallback(), nullptr, 1);
    return out;
  }
  // Waiting for the answer before returning is what keeps the buffer, the collector and the
  // callback's target alive while the read runs.
  std::string ReadAsync(int64_t offset, int64_t length, int64_t* answer) {
    std::string out(static_cast<size_t>(length), 'x');
    ReadResultCollector collector(length, reinterpret_cast<uint8_t*>(out.data()));
    Answers answers;
    // The immediate return value is the requested length, whatever the outcome. A read of 1,500
    // bytes that finds 500 returns 1,500 here and answers 500, and a failed one still returns the
    // length before it answers -5.
    EXPECT_EQ(cache_->ReadDirectlyFromDataService(0, offset, length, *collector.GetView(), 0,
                                                  answers.Callback(), nullptr, 1),
              length);
    *answer = answers.Wait();
    return out;
  }

  // The count decides how far the retries get: with 1 the second attempt succeeds, with 3 each of
  // the three attempts sees a bad block.
  Fault CorruptReads(int32_t count) {
    Fault fault;
    fault.kind = FaultKind::kCorruptBlock;
    fault.proc_id = Cluster::kReadProcId;
    fault.count = count;
    fault.block = 0;
    return fault;
  }
};

TEST_F(DirectIoTest, ReadAsksForTheWholeBlocksOfTheRange) {
  struct Case {
    int64_t offset;
    int64_t length;
    int32_t offset_in_object;
    int32_t bytes_to_read;
  };
  // The start is rounded down and the end up to a block boundary. For offset 5000 and length 4096
  // the range ends at 9096, so the request runs from 4096 to 12288, which is 8192 bytes. Offset
  // 4000 with length 200 crosses the boundary at 4096 and therefore needs two blocks.
  const Case cases[] = {{100, 50, 0, 4096}, {4000, 200, 0, 8192}, {5000, 4096, 4096, 8192}};
  const std::string stored = Pattern('a', 4 * kBlockSize);
  Store(0, stored);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    // Without this the single-request check would also count the reads of earlier cases.
    cluster_.ClearRequests();
    int64_t bytes = 0;
    const std::string data = ReadSync(c.offset, c.length, &bytes);
    EXPECT_EQ(bytes, c.length);
    EXPECT_EQ(data, stored.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
    const std::vector<Cluster::Request> reads = cluster_.requests(Cluster::kReadProcId);
    ASSERT_EQ(reads.size(), 1u);
    const osd::ReadRequest& request = reads[0].request.read_request();
    EXPECT_EQ(request.offset_in_object(), c.offset_in_object);
    EXPECT_EQ(request.bytes_to_read(), c.bytes_to_read);
    // A first attempt leaves checksum verification on the server off, and block versions are
    // requested just when the caller passes a place for one.
    EXPECT_FALSE(request.verify_crc());
    EXPECT_FALSE(request.include_block_versions());
  }
  // Each entry into the request gate must be paired with an exit, or later users of the gate could
  // be held up.
  EXPECT_EQ(prepare_calls(), finish_calls());
}

// The end of file lies inside the range: n bytes and zeros behind them, in both modes.
TEST_F(DirectIoTest, ShortAnswerDeliversTheBytesAndZeros) {
  const std::string stored = Pattern('s', 1000);
  Store(0, stored);
  // The file ends at 1000, so a read of 1,500 bytes from 500 finds 500 and the remaining 1,000
  // must be overwritten with zeros. The reported count is 500, not the length of the buffer.
  const std::string expected = stored.substr(500) + std::string(1000, '\0');
  int64_t bytes = 0;
  EXPECT_EQ(ReadSync(500, 1500, &bytes), expected);
  EXPECT_EQ(bytes, 500);
  int64_t answer = 0;
  EXPECT_EQ(ReadAsync(500, 1500, &answer), expected);
  EXPECT_EQ(answer, 500);
}

TEST_F(DirectIoTest, BlockVersionComesFromTheFirstBlock) {
  Store(0, Pattern('v', 2 * kBlockSize));
  // The range starts at the second block, so the expected version is that of block 1, not of block
  // 0.
  const int64_t version = cluster_.Block(1, setup_.file_id, 0, 1)->version;
  std::string out(kBlockSize, 'x');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  // The start value of -1 makes a version that was never filled in visible.
  int64_t block_version = -1;
  EXPECT_EQ(cache_->ReadDirectlyFromDataService(0, kBlockSize, kBlockSize, *collector.GetView(),
                                                0, &block_version, IoCallback(), nullptr, 1),
            kBlockSize);
  EXPECT_EQ(block_version, version);
  EXPECT_TRUE(cluster_.requests(Cluster::kReadProcId).back().request.read_request()
                  .include_block_versions());
}

TEST_F(DirectIoTest, CrcMismatchIsReadAgainWithServerSideChecks) {
  const std::string stored = Pattern('c', kBlockSize);
  Store(0, stored);
  // One corrupted answer is used up by the first attempt, so the second one gets intact data and
  // the caller sees no error.
  cluster_.AddFault(CorruptReads(1));
  testing::LogCapture log;
  int64_t bytes = 0;
  EXPECT_EQ(ReadSync(0, kBlockSize, &bytes), stored);
  EXPECT_EQ(bytes, kBlockSize);
  const std::vector<Cluster::Request> reads = cluster_.requests(Cluster::kReadProcId);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_FALSE(reads[0].request.read_request().verify_crc());
  EXPECT_TRUE(reads[1].request.read_request().verify_crc());
  // The trailing space in the search text keeps it from matching a number such as 10 or 12.
  EXPECT_EQ(log.Count("attempt 1 "), 1);
}

TEST_F(DirectIoTest, ThirdCrcMismatchFailsTheRead) {
  Store(0, Pattern('m', kBlockSize));
  // The counter is compared as a difference, because other reads in the same process may have
  // raised it already.
  const int64_t fatal_before = GetObjectCacheMetrics().cache_read_crc_errors_fatal.Get();

  cluster_.AddFault(CorruptReads(3));
  int64_t bytes = 0;
  try {
    ReadSync(0, kBlockSize, &bytes);
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
    EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_NONE);
    EXPECT_STREQ(e.what(), "Persistent checksum error while reading object.");
  }
  // Three requests mean that the third mismatch ended the read without a fourth attempt.
  EXPECT_EQ(cluster_.requests(Cluster::kReadProcId).size(), 3u);

  // Asynchronously the caller is answered with -5, exactly once.
  cluster_.ClearFaults();
  cluster_.AddFault(CorruptReads(3));
  std::string out(kBlockSize, 'x');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  Answers answers;
  cache_->ReadDirectlyFromDataService(0, 0, kBlockSize, *collector.GetView(), 0,
                                      answers.Callback(), nullptr, 1);
  EXPECT_EQ(answers.Wait(), -5);
  // One fatal error comes from the synchronous read and one from the asynchronous read; the
  // retries in between are not counted as fatal.
  EXPECT_EQ(GetObjectCacheMetrics().cache_read_crc_errors_fatal.Get() - fatal_before, 2);
  // A wrongly repeated callback gets a moment to arrive before the answers are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.count(), 1u);
}

// Answers the storage side got wrong are errors of the read, never the end of the process.
// Without CRCs nothing catches them earlier as a checksum mismatch.
TEST_F(DirectIoTest, MalformedAnswerFailsTheReadInBothModes) {
  struct Case {
    const char* name;
    FaultKind kind;
  };
  const Case cases[] = {{"blocks out of order", FaultKind::kOutOfOrder},
                        {"data part too short", FaultKind::kShortData},
                        {"last block without length", FaultKind::kNoBlockLength}};
  testing::StripeSetup setup;
  setup.crc_method = 2;
  // Stored block lengths are switched on because one of the cases concerns a missing length.
  setup.persistent_block_length = true;
  SetUpStripe(setup);
  Store(0, Pattern('o', 3 * kBlockSize));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault;
    fault.kind = c.kind;
    fault.proc_id = Cluster::kReadProcId;
    // A second attempt would get a good answer, so the expected failure also shows that a
    // malformed answer is not retried the way a checksum mismatch is.
    fault.count = 1;
    // This is 8,292, less than the 12,288 bytes being read and 100 bytes into the third block.
    fault.bytes = 2 * kBlockSize + 100;
    cluster_.ClearFaults();
    cluster_.AddFault(fault);
    int64_t bytes = 0;
    EXPECT_THROW(ReadSync(0, 3 * kBlockSize, &bytes), ErrorResponseException);

    // The synchronous read consumed the single fault, so the asynchronous one needs its own.
    cluster_.AddFault(fault);
    int64_t answer = 0;
    ReadAsync(0, 3 * kBlockSize, &answer);
    EXPECT_EQ(answer, -5);
  }
  EXPECT_EQ(prepare_calls(), finish_calls());
}

TEST_F(DirectIoTest, FailedCallsAreAnsweredAndLeaveTheRequestGate) {
  Fault fault;
  fault.kind = FaultKind::kError;
  // No procedure is named and the count is not used up, so this one fault fails the two reads and
  // the two writes below.
  fault.count = -1;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EACCES;
  fault.message = "refused by the test";
  cluster_.AddFault(fault);
  const std::string data = Pattern('g', kBlockSize);
  // The gate counters are compared as differences, so calls made before this point do not matter.
  const int prepared_before = prepare_calls();
  const int finished_before = finish_calls();

  int64_t bytes = 0;
  // An errno answer surfaces as PosixErrorException in synchronous mode, while both asynchronous
  // calls below reduce the same failure to -5.
  EXPECT_THROW(ReadSync(0, kBlockSize, &bytes), PosixErrorException);
  EXPECT_THROW(cache_->WriteDirectlyToDataService(0, 0, kBlockSize, data.data(), false,
                                                  IoCallback(), false),
               PosixErrorException);
  int64_t answer = 0;
  ReadAsync(0, kBlockSize, &answer);
  EXPECT_EQ(answer, -5);
  Answers answers;
  cache_->WriteDirectlyToDataService(0, 0, kBlockSize, data.data(), false, answers.Callback(),
                                     false);
  EXPECT_EQ(answers.Wait(), -5);
  // The synchronous read and both writes pass the gate; an asynchronous read does not.
  EXPECT_EQ(prepare_calls() - prepared_before, 3);
  // As many exits as entries shows that a failed call gives its place in the gate back.
  EXPECT_EQ(finish_calls() - finished_before, 3);
}

TEST_F(DirectIoTest, UnalignedWriteSendsThePartsOfTwoBlocks) {
  const std::string data = Pattern('u', 6000);
  cache_->WriteDirectlyToDataService(0, 1000, 6000, data.data(), /*sync=*/false, IoCallback(),
                                     /*deallocate=*/false);
  const std::vector<Cluster::Request> writes = cluster_.requests(Cluster::kWriteProcId);
  ASSERT_EQ(writes.size(), 1u);
  const osd::WriteRequest& request = writes[0].request.write_request();
  ASSERT_EQ(request.block_metadata_size(), 2);
  EXPECT_EQ(request.block_metadata(0).block_number(), 0);
  // The range 1000 to 7000 splits at 4096: block 0 takes 3,096 bytes from its offset 1000, and
  // block 1 takes the other 2,904 from its start.
  EXPECT_EQ(request.block_metadata(0).block_offset(), 1000);
  EXPECT_EQ(request.block_metadata(1).block_number(), 1);
  EXPECT_EQ(request.block_metadata(1).block_offset(), 0);
  EXPECT_EQ(writes[0].data, data) << "3,096 and 2,904 bytes, the caller's bytes unchanged";
  EXPECT_FALSE(request.deallocate_blocks());
  EXPECT_EQ(Stored(), std::string(1000, '\0') + data);
  // The local size follows the end of the write, 1000 + 6000, without a separate size update by
  // the test.
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 7000);
}

TEST_F(DirectIoTest, AsynchronousWriteReportsTheLength) {
  const std::string data = Pattern('w', 2 * kBlockSize);
  Answers answers;
  cache_->WriteDirectlyToDataService(0, kBlockSize, 2 * kBlockSize, data.data(), /*sync=*/true,
                                     answers.Callback(), false);
  // The answer is the number of bytes written, 8,192, not the end position of 12,288.
  EXPECT_EQ(answers.Wait(), 2 * kBlockSize);
  // The answer has arrived by now, so the request is on record and the index is valid.
  EXPECT_TRUE(cluster_.requests(Cluster::kWriteProcId)[0].request.write_request().sync());
  EXPECT_EQ(Stored(), std::string(kBlockSize, '\0') + data);
}

TEST_F(DirectIoTest, DeallocationBeyondTheEndOfFileSendsNothing) {
  // The file ends at 100 and the range starts at 4096, so there is nothing to free. The
  // asynchronous caller must still be answered with the full length, or it would wait for a
  // request that was not sent.
  Store(0, Pattern('e', 100));
  cache_->WriteDirectlyToDataService(0, kBlockSize, 2 * kBlockSize, nullptr, false, IoCallback(),
                                     /*deallocate=*/true);
  Answers answers;
  cache_->WriteDirectlyToDataService(0, kBlockSize, 2 * kBlockSize, nullptr, false,
                                     answers.Callback(), /*deallocate=*/true);
  EXPECT_EQ(answers.Wait(), 2 * kBlockSize);
  EXPECT_TRUE(cluster_.requests(Cluster::kWriteProcId).empty());
}

// A refused asynchronous deallocation is retried with the latest size; the caller hears the
// length, not -5.
TEST_F(DirectIoTest, RefusedAsynchronousDeallocationIsRetried) {
  struct Case {
    const char* name;
    FaultKind kind;
  };
  const Case cases[] = {{"concurrent modification", FaultKind::kConcurrentModification},
                        {"behind the end of file", FaultKind::kDeallocateBehindEof}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearFaults();
    cluster_.ClearRequests();
    Store(0, Pattern('d', 4 * kBlockSize));
    // The cache takes over the devices' size of 16,384, which puts the range from 4096 to 8192
    // inside the file. With a smaller known size the call could be skipped as lying beyond the
    // end.
    cache_->file_size_holder()->SetFromResponse(cluster_.SizeRecord(1, setup_.file_id));
    Fault fault;
    fault.kind = c.kind;
    fault.proc_id = Cluster::kWriteProcId;
    fault.count = 1;
    cluster_.AddFault(fault);

    Answers answers;
    cache_->WriteDirectlyToDataService(0, kBlockSize, kBlockSize, nullptr, false,
                                       answers.Callback(), /*deallocate=*/true);
    EXPECT_EQ(answers.Wait(), kBlockSize);
    // The first request is refused and a later one succeeds. The check sets a lower bound, since
    // the exact number of attempts is not what matters here.
    EXPECT_GE(cluster_.requests(Cluster::kWriteProcId).size(), 2u);
    EXPECT_EQ(Stored().substr(kBlockSize, kBlockSize), std::string(kBlockSize, '\0'));
    DropAll();
  }
}

TEST_F(DirectIoTest, EncryptedWriteStoresCiphertextAndReadsBackPlaintext) {
  testing::StripeSetup setup;
  setup.encrypted = true;
  SetUpStripe(setup);
  const std::string data = Pattern('k', 2 * kBlockSize);
  cache_->WriteDirectlyToDataService(0, kBlockSize, 2 * kBlockSize, data.data(), false,
                                     IoCallback(), false);
  // The write starts at block 1, so block n on the device corresponds to the plaintext at (n - 1)
  // * 4096.
  for (int32_t block = 1; block <= 2; ++block) {
    const auto raw = cluster_.Block(1, setup_.file_id, 0, block);
    ASSERT_TRUE(raw.has_value());
    EXPECT_NE(raw->data, data.substr(static_cast<size_t>(block - 1) * kBlockSize, kBlockSize));
  }
  // The fixture decrypts with the stripe's key and each block's own tweak.
  EXPECT_EQ(Stored(), std::string(kBlockSize, '\0') + data);

  int64_t bytes = 0;
  // Starting 10 bytes into a block checks that decryption handles a range beginning inside it: the
  // read covers 4106 to 12288, and the first 10 plaintext bytes are left out.
  EXPECT_EQ(ReadSync(kBlockSize + 10, 2 * kBlockSize - 10, &bytes), data.substr(10));
  EXPECT_EQ(bytes, 2 * kBlockSize - 10);
  int64_t answer = 0;
  EXPECT_EQ(ReadAsync(kBlockSize, 2 * kBlockSize, &answer), data);
  EXPECT_EQ(answer, 2 * kBlockSize);
}

// Blocks read before (by another stripe of a coding row) are neither delivered nor marked
// again; the rest is delivered and recorded.
TEST_F(DirectIoTest, AlreadyReadBlocksAreSkippedAndTheRestRecorded) {
  const std::string stored = Pattern('r', 3 * kBlockSize);
  Store(0, stored);
  BlockMarker marker(3 * kBlockSize, kBlockSize);
  // The middle block is marked in advance; the view then spans the three blocks, so the read finds
  // a gap it must skip between two blocks it must deliver.
  marker.SetMarkerForRange(Range(kBlockSize, kBlockSize));
  BlockMarkerView view = marker.CreateView(Range(0, 3 * kBlockSize));
  std::string out(3 * kBlockSize, 'x');
  ReadResultCollector collector(3 * kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  // The return value covers the whole range of 12,288 bytes, including the skipped block.
  EXPECT_EQ(cache_->ReadDirectlyFromDataService(0, 0, 3 * kBlockSize, *collector.GetView(), 0,
                                                IoCallback(), &view, 1),
            3 * kBlockSize);
  EXPECT_TRUE(marker.IsRangeMarked(Range(0, 3 * kBlockSize)));
  EXPECT_EQ(out.substr(0, kBlockSize), stored.substr(0, kBlockSize));
  // The filler survives, which proves that the skipped block was not copied over what the caller
  // already had.
  EXPECT_EQ(out.substr(kBlockSize, kBlockSize), std::string(kBlockSize, 'x'));
  EXPECT_EQ(out.substr(2 * kBlockSize), stored.substr(2 * kBlockSize));
}

}  // namespace direct_io_test
}  // namespace kelvane
