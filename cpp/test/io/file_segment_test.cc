/*
 * Checks how FileSegment turns file offsets and sizes into those of a segment, cuts reads and
 * writes into one call per object and joins the answers. The fixture puts a FileSegment on top of
 * a RecordingSegment, which logs calls and answers from a script, and below a RecordingFile, which
 * collects the size records sent upwards. Make builds this pair and drops the previous one, so a
 * script has to be set after Make and before the operation under test. The channel, credentials
 * and cache objects are there only because a BaseSegment needs a real stripe; no data passes
 * through them.
 */
#include "io/file_segment.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/read_result.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/wait_on_callbacks.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "time/clock.h"

namespace kelvane {
namespace file_segment_test {

// As a segment length this means open-ended, the form of a file's last segment. Adding a start
// offset to it would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kObjectSize = 64 * 1024;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kGiB = int64_t{1} << 30;
// 16 objects, numbered 0 to 15 within the segment, or 1048576 bytes.
constexpr int64_t kSegmentLength = 16 * kObjectSize;

// ---- Joining of answers ----

TEST(CombineIoResultsTest, SumsByteCountsAndKeepsTheFirstError) {
  // Negative values are errors and win over the sum. Position decides between several errors, not
  // size: {4096, -22, -5} gives -22 and {-5, 4096, -22} gives -5. An empty list gives 0.
  struct Case {
    std::vector<int64_t> values;
    int64_t expected;
  } cases[] = {
      {{}, 0},
      {{0}, 0},
      {{4096, 4096, 4096}, 12288},
      {{4096, -5, 4096}, -5},
      {{-5, 4096, -22}, -5},
      {{4096, -22, -5}, -22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineIoResults(c.values), c.expected) << ::testing::PrintToString(c.values);
  }
}

TEST(WaitOnCallbacksTest, DoneRunsOnceWithTheValuesOfAllThreads) {
  constexpr int kThreads = 8;
  constexpr int kValuesPerThread = 200;
  // Neither variable is locked. They are written by the one thread that drops the last reference
  // to the collector and read only after the joins.
  int calls = 0;
  std::vector<int64_t> seen;
  {
    auto collector = WaitOnCallbacks<int64_t>::Create([&](std::vector<int64_t> values) {
      ++calls;
      seen = std::move(values);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread holds its own reference, as a per-object callback does.
      threads.emplace_back([collector, t] {
        for (int i = 0; i < kValuesPerThread; ++i) collector->Add(t);
      });
    }
    collector.reset();  // a thread may now run the done-function
    // A thread's copy of the lambda, and with it its reference to the collector, is gone when the
    // thread has ended, so the done-function has run by the end of this loop.
    for (std::thread& thread : threads) thread.join();
  }
  ASSERT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), size_t{kThreads * kValuesPerThread});
  std::vector<int> per_thread(kThreads);
  // Each thread adds its own number, so a value doubles as the index of the thread that sent it,
  // and a lost or doubled value shows up in that thread's count.
  for (int64_t v : seen) ++per_thread[static_cast<size_t>(v)];
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[static_cast<size_t>(t)], kValuesPerThread);
}

// ---- Sizes ----

TEST(ClipToSegmentTest, ClipsFileSizeToTheSegment) {
  // The expected value is file_size - start, held between 0 and length: a file of 150 bytes has 50
  // in a segment that starts at 100, and one of 500 fills a segment of 100 at 0.
  struct Case {
    int64_t file_size, start, length, expected;
  } cases[] = {
      {0, 0, 100, 0},
      {50, 0, 100, 50},
      {500, 0, 100, 100},
      {50, 100, 100, 0},    // below the segment
      {100, 100, 100, 0},   // at its start
      {150, 100, 100, 50},
      {200, 100, 100, 100}, // at its end
      {kMax, 100, 100, 100},
      // The open-ended last segment: start + length is beyond INT64_MAX.
      {kGiB + 7, kGiB, kMax, 7},
      {kMax, kGiB, kMax, kMax - kGiB},
      {0, kGiB, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClipToSegment(c.file_size, c.start, c.length), c.expected)
        << c.file_size << " " << c.start << " " << c.length;
  }
}

// ---- A segment that records what the FileSegment asks of it ----
// Its one stripe is real (a BaseSegment cannot be built without one) but never used: every
// data operation is answered here.

struct Call {
  Call(std::string op_name, int64_t object, Range object_range)
      : op(std::move(op_name)), object_no(object), range(object_range) {}

  std::string op;
  int64_t object_no = 0;
  // For Truncate and the file size calls this is Range(0, size), so the size that was passed down
  // is range.size(). Elsewhere it counts from the start of the object or, for
  // GetBlockAlignedRange, of the segment.
  Range range;
  // The -1 defaults mark values that an operation doesn't have, which keeps them apart from a
  // genuine offset of 0.
  int64_t data_offset = -1;    // Write: data - start of the caller's buffer
  int64_t view_offset = -1;    // Read: the sub-view's place in the collector
  int64_t view_size = -1;
  std::optional<Range> markers;  // the marker sub-view's range in the marker
  bool has_callback = false;
};

// Used for the recording segment and for the open answer, so that both describe the same layout:
// one data stripe and no coding stripe.
pbrpc::DistributionSchema OneStripe() {
  pbrpc::DistributionSchema schema;
  schema.set_data_stripe_count(1);
  schema.set_code_stripe_count(0);
  schema.set_coding_method(pbrpc::DistributionSchema::NONE);
  schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  return schema;
}

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(pbrpc::OnDiskFormat::NO_CRC);
  return format;
}

// Reads, writes and prefetches go through Answer, which uses the current length of `calls` as the
// index into the script. Size and range calls are appended to the same list and so move that index
// on; a test that starts a second script on the same segment has to clear `calls` first.
class RecordingSegment : public BaseSegment {
 public:
  RecordingSegment(const BaseFileFactory& factory, int64_t start, int64_t length)
      : BaseSegment(factory, "file", start, length, kObjectSize, kBlockSize, 1, OneStripe(),
                    /*writeable=*/true, {}, {}, {}) {}

  // The base class built real stripe caches, so they are closed here although they carried no
  // data.
  void Close() override {
    for (int32_t i = 0; i < GetNumberOfStripes(); ++i) StripeCache(i)->Close();
  }
  void Sync() override {}
  void Flush() override {}
  void Freeze() override {}
  void DiscardUnwrittenData() override {}

  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool,
               IoCallback callback, AccessPattern, BlockMarkerView* read_blocks) override {
    Call call{"Read", object_no, range};
    // The view's place in the collector shows how the caller's buffer was divided among the
    // objects.
    call.view_offset = result->offset();
    call.view_size = result->size();
    // The marker view is optional; without one the field stays empty.
    if (read_blocks != nullptr) call.markers = read_blocks->view_range();
    return Answer(std::move(call), std::move(callback));
  }
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                              BlockMarkerView*, bool) override {
    Call call{"ReadDirtyAndDiscard", object_no, range};
    call.view_offset = result->offset();
    call.view_size = result->size();
    // This operation has no callback parameter, so its answer is always the return value.
    return Answer(std::move(call), nullptr);
  }
  int32_t Prefetch(int64_t object_no, IoCallback callback) override {
    // Two results leave by different ways: the byte count goes to the callback, while the return
    // value says how many objects this call covered. Answer has to come first, because it appends
    // the call and so makes calls.size() - 1 its own index. Without a scripted count the call
    // covers one object.
    Answer(Call{"Prefetch", object_no, Range()}, std::move(callback));
    const size_t n = calls.size() - 1;
    return n < prefetch_counts.size() ? prefetch_counts[n] : 1;
  }
  void Write(int64_t object_no, const Range& range, const char* data, bool, bool,
             IoCallback callback, bool, std::optional<int64_t>, AccessPattern) override {
    Call call{"Write", object_no, range};
    // Meaningful only if the test has set data_base to the start of its buffer before writing.
    call.data_offset = data - data_base;
    Answer(std::move(call), std::move(callback));
  }
  void Truncate(int64_t new_segment_size, int64_t) override {
    calls.push_back(Call{"Truncate", 0, Range(0, new_segment_size)});
  }
  void SetFileSize(int64_t segment_size, int64_t) override {
    calls.push_back(Call{"SetFileSize", 0, Range(0, segment_size)});
  }
  void InitializeFileSize(int64_t segment_size, int64_t, bool, bool*, bool*) override {
    calls.push_back(Call{"InitializeFileSize", 0, Range(0, segment_size)});
  }
  // Kept but not logged, so record calls don't move the index into the script.
  void SetFileSizeRecord(const SegmentFileSizeRecord& record) override { stored = record; }
  SegmentFileSizeRecord GetFileSizeRecord() override { return stored; }
  Range GetBlockAlignedRange(int64_t begin, int64_t size) override {
    calls.push_back(Call{"GetBlockAlignedRange", 0, Range(begin, size)});
    // Rounds the start down to a block and returns one block whatever the size: 5000 / 4096 * 4096
    // gives Range(4096, 4096).
    return Range(begin / kBlockSize * kBlockSize, kBlockSize);
  }
  void GetChangedObjects(int64_t first_object_index, const int64_t*, int64_t*, uint8_t*,
                         int64_t) override {
    calls.push_back(Call{"GetChangedObjects", first_object_index, Range()});
  }

  // The answer of the n-th data call (default: the size of its range).
  std::vector<int64_t> answers;
  std::vector<int32_t> prefetch_counts;
  // The data call with this index throws after recording itself.
  int throw_at = -1;
  // Keep a copy of the first callback, as a cache that still holds it would.
  bool hold_first_callback = false;
  // A copy of the callback keeps alive whatever the callback holds, here the collector that joins
  // the answers; setting this to null lets it go.
  IoCallback held;
  const char* data_base = nullptr;
  std::vector<Call> calls;
  SegmentFileSizeRecord stored;

 private:
  // Answers one data call, either through the callback, with 0 as the return value, or directly
  // when there is no callback. The call is recorded before a scripted throw, so the failing call
  // appears in `calls` too.
  int64_t Answer(Call call, IoCallback callback) {
    call.has_callback = static_cast<bool>(callback);
    const size_t n = calls.size();
    // Computed before the call is moved into the list, since the default answer is the size of its
    // range.
    const int64_t value = n < answers.size() ? answers[n] : call.range.size();
    calls.push_back(std::move(call));
    if (static_cast<int>(n) == throw_at) throw std::runtime_error("segment failed");
    if (callback) {
      callback(value);
      if (hold_first_callback && n == 0) held = callback;
      return 0;
    }
    return value;
  }
};

class RecordingFile : public FileSizeSinkWithSource {
 public:
  // Returns the previous state, so the first caller gets false and later ones get true.
  bool MarkFileSizeDirty() override { return std::exchange(dirty, true); }
  void HandleNewDataStripeFileSizeRecord(int64_t source,
                                         const SegmentFileSizeRecord& record) override {
    records.emplace_back(source, record);
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const SegmentFileSizeRecord&) override {
    ADD_FAILURE() << "a file segment reports data records only";
  }

  bool dirty = false;
  std::vector<std::pair<int64_t, SegmentFileSizeRecord>> records;
};

// The epoch and the allocated-size entry are there so that a translation which changes more than
// the logical size is noticed.
SegmentFileSizeRecord Record(int64_t size, int64_t epoch = 3) {
  SegmentFileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  auto* allocated = record.add_allocated_size_record();
  allocated->set_device_class(pbrpc::SSD);
  allocated->set_allocated_size_in_bytes(8192);
  return record;
}

// Segments at 0 and at 1 GiB (open-ended), one stripe each, as the open answer describes them:
// what a stripe's BaseFile needs to be built.
pbrpc::openResponse OpenAnswer() {
  pbrpc::openResponse open;
  pbrpc::FileStorageDescriptor* descriptor = open.mutable_file_storage_descriptor();
  pbrpc::FileLayout* layout = descriptor->mutable_file_layout();
  layout->set_version(1);
  pbrpc::FileAccessCapability* capability = descriptor->mutable_access_capability();
  for (int64_t start : {int64_t{0}, kGiB}) {
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(start);
    // The second segment gets no length, which is how a layout marks an open-ended segment.
    if (start == 0) segment->set_length(kGiB);
    segment->set_replication_factor(1);
    *segment->mutable_on_disk_format() = Format();
    *segment->mutable_distribution() = OneStripe();
    pbrpc::ReplicaSet* replica_set = segment->add_stripe();
    replica_set->set_version(1);
    replica_set->add_device_id(1);
  }
  capability->add_allowed_device_id(1);
  *descriptor->mutable_on_disk_format() = Format();
  *descriptor->mutable_distribution() = OneStripe();
  descriptor->set_replication_factor(1);
  capability->set_global_file_id("file");
  // Ten minutes from now, so the capability doesn't expire during a test.
  capability->set_global_expiration_timestamp_ms(Clock::Get()->GetRealtimeCoarseMillis() +
                                                 600 * 1000);
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
  capability->set_file_layout_version(1);
  capability->set_signature("test-signature");
  return open;
}

class FileSegmentTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: channel factory, clients, credentials, cache configuration and then
  // the BaseFileFactory, which is given plain pointers to the earlier objects. All of them have to
  // outlive the segments that Make creates from it.
  FileSegmentTest() {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    channel_factory_.reset(CreateRpcChannelFactory(
        "file_segment_test", {"127.0.0.1:" + std::to_string(registry_server_.port())},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory_->Start();
    client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
    credentials_ = std::make_unique<CredentialsHolder>([](const pbrpc::FileAccessCapability&) {});
    credentials_->UpdateFromOpenResponse(OpenAnswer());
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), /*odirect_requested=*/false,
                                                   /*file_size=*/0, /*has_file_key=*/false);
    config_->ApplyOnDiskFormat(Format());
    factory_ = std::make_unique<BaseFileFactory>(client_factory_.get(), credentials_.get(),
                                                 Format(), config_.get(), /*key_manager=*/nullptr);
  }

  // Takes things down from the top: first the segment, then the factories and what they point to,
  // and the channel factory's Stop when its users are gone.
  ~FileSegmentTest() override {
    Drop();
    credentials_->StopRenewals();
    factory_.reset();
    config_.reset();
    credentials_.reset();
    client_factory_.reset();
    channel_factory_->Stop();
  }

  // A file segment over a recording segment at [start, start + length).
  void Make(int64_t start, int64_t length = kSegmentLength) {
    // The old segment is closed and destroyed before its successor is built, so scripts and
    // recorded calls don't carry over.
    Drop();
    auto segment = std::make_unique<RecordingSegment>(*factory_, start, length);
    // The FileSegment takes ownership in the next statement. This plain pointer lets tests script
    // and inspect the segment and is valid until Drop.
    segment_ = segment.get();
    file_segment_ = std::make_unique<FileSegment>(
        "file", start, length, kObjectSize, kBlockSize, std::move(segment), &file_,
        [this](const SegmentFileSizeRecord& record) { updates_.push_back(record); });
  }

  // Closes before destroying, and clears segment_ because its target dies with the FileSegment.
  // Calling it again does nothing, so Make and the destructor can both rely on it.
  void Drop() {
    if (file_segment_ == nullptr) return;
    file_segment_->Close();
    file_segment_.reset();
    segment_ = nullptr;
  }

  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> factory_;
  // Make doesn't clear file_ or updates_; a test that builds several segments has to do so itself.
  RecordingFile file_;
  std::vector<SegmentFileSizeRecord> updates_;
  RecordingSegment* segment_ = nullptr;
  std::unique_ptr<FileSegment> file_segment_;
};

// ---- Cutting into objects ----

TEST_F(FileSegmentTest, WriteCallsTheSegmentOncePerObjectInOrder) {
  const int64_t s = kGiB;
  // What one segment call should look like: the object, the range inside that object, and where
  // its bytes begin in the caller's data.
  struct Piece {
    int64_t object_no;
    Range in_object;
    int64_t data_offset;
  };
  struct Case {
    const char* name;
    // In the three-object case the range begins 100 bytes before the end of object 0 and has 65736
    // bytes. That makes pieces of 100, 65536 and 100 bytes, whose data starts at 0, 100 and 65636.
    Range range;
    std::vector<Piece> pieces;
  } cases[] = {
      {"inside one object", Range(s + 3 * kObjectSize + 10, 100), {{3, Range(10, 100), 0}}},
      {"last byte of k, first of k+1", Range(s + 5 * kObjectSize - 1, 2),
       {{4, Range(kObjectSize - 1, 1), 0}, {5, Range(0, 1), 1}}},
      {"three objects, partial ends", Range(s + kObjectSize - 100, kObjectSize + 200),
       {{0, Range(kObjectSize - 100, 100), 0},
        {1, Range(0, kObjectSize), 100},
        {2, Range(0, 100), 100 + kObjectSize}}},
      {"the whole segment's last object", Range(s + kSegmentLength - kObjectSize, kObjectSize),
       {{15, Range(0, kObjectSize), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(s);
    std::vector<char> data(static_cast<size_t>(c.range.size()));
    segment_->data_base = data.data();
    file_segment_->Write(c.range, data.data(), false, false, nullptr, false, std::nullopt,
                         AccessPattern::kRandom);
    ASSERT_EQ(segment_->calls.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const Call& call = segment_->calls[i];
      EXPECT_EQ(call.object_no, c.pieces[i].object_no) << i;
      EXPECT_EQ(call.range, c.pieces[i].in_object) << i;
      EXPECT_EQ(call.data_offset, c.pieces[i].data_offset) << i;
      EXPECT_FALSE(call.has_callback) << i;
    }
  }
}

TEST_F(FileSegmentTest, ReadWithoutCallbackReturnsTheSumAndPassesSubViews) {
  Make(kGiB);
  // Covers the last 100 bytes of object 0 and the first 200 of object 1.
  const Range range(kGiB + kObjectSize - 100, 300);
  std::vector<uint8_t> buffer(300);
  ReadResultCollector collector(300, buffer.data());
  BlockMarker marker(8 * kObjectSize, kBlockSize);
  // The view starts at 1000 in the marker, unrelated to the file offset, so the pieces must be
  // Range(1000, 100) and Range(1100, 200): marker positions advance with the bytes read, not with
  // the object offsets.
  BlockMarkerView markers(&marker, Range(1000, 300));
  EXPECT_EQ(file_segment_->Read(range, *collector.GetView(), false, nullptr,
                                AccessPattern::kRandom, &markers),
            300);
  ASSERT_EQ(segment_->calls.size(), 2u);
  const Call& first = segment_->calls[0];
  const Call& second = segment_->calls[1];
  EXPECT_EQ(first.object_no, 0);
  EXPECT_EQ(first.range, Range(kObjectSize - 100, 100));
  EXPECT_EQ(first.view_offset, 0);
  EXPECT_EQ(first.view_size, 100);
  EXPECT_EQ(first.markers, Range(1000, 100));
  EXPECT_EQ(second.object_no, 1);
  EXPECT_EQ(second.range, Range(0, 200));
  EXPECT_EQ(second.view_offset, 100);
  EXPECT_EQ(second.view_size, 200);
  EXPECT_EQ(second.markers, Range(1100, 200));
  // No collector: the segment answers synchronously.
  EXPECT_FALSE(first.has_callback);
  EXPECT_FALSE(second.has_callback);
}

TEST_F(FileSegmentTest, SynchronousReadsReturnTheFirstErrorNotASum) {
  Make(0);
  std::vector<uint8_t> buffer(3 * kObjectSize);
  ReadResultCollector collector(3 * kObjectSize, buffer.data());
  // A plain sum would be 131067, which looks like a short read and would hide the error.
  segment_->answers = {kObjectSize, -5, kObjectSize};
  EXPECT_EQ(file_segment_->Read(Range(0, 3 * kObjectSize), *collector.GetView(), false, nullptr,
                                AccessPattern::kRandom, nullptr),
            -5);
  // The script is indexed by the number of recorded calls, so the old calls have to go before the
  // new answers can apply.
  segment_->calls.clear();
  segment_->answers = {kObjectSize, kObjectSize, -11};
  EXPECT_EQ(file_segment_->ReadDirtyAndDiscard(Range(0, 3 * kObjectSize), *collector.GetView(),
                                               nullptr),
            -11);
}

// ---- Joining asynchronous answers ----

TEST_F(FileSegmentTest, AsyncWriteCallsBackOnceWithTheJoinedAnswer) {
  struct Case {
    std::vector<int64_t> answers;
    int64_t expected;
  } cases[] = {
      {{4096, 4096, 4096}, 12288},
      {{4096, -5, 4096}, -5},
  };
  for (const Case& c : cases) {
    Make(kGiB);
    segment_->answers = c.answers;
    std::vector<char> data(3 * kObjectSize);
    segment_->data_base = data.data();
    // Collects every result, so the comparison with a one-element vector checks both the value and
    // that the callback ran just once.
    std::vector<int64_t> results;
    file_segment_->Write(Range(kGiB, 3 * kObjectSize), data.data(), false, false,
                         [&](int64_t result) { results.push_back(result); }, false, 7,
                         AccessPattern::kSequential);
    ASSERT_EQ(segment_->calls.size(), 3u);
    for (const Call& call : segment_->calls) EXPECT_TRUE(call.has_callback);
    EXPECT_EQ(results, std::vector<int64_t>{c.expected});
  }
}

TEST_F(FileSegmentTest, CallerCallbackWaitsUntilEveryObjectCallbackIsReleased) {
  Make(0);
  segment_->hold_first_callback = true;
  std::vector<uint8_t> buffer(2 * kObjectSize);
  ReadResultCollector collector(2 * kObjectSize, buffer.data());
  std::vector<int64_t> results;
  file_segment_->Read(Range(0, 2 * kObjectSize), *collector.GetView(), false,
                      [&](int64_t result) { results.push_back(result); }, AccessPattern::kRandom,
                      nullptr);
  // Both objects answered, but the cache below still holds a copy of the first callback.
  EXPECT_TRUE(results.empty());
  // Releasing the last copy runs the caller's callback within this statement, on this thread, so
  // the result can be checked right away.
  segment_->held = nullptr;
  EXPECT_EQ(results, std::vector<int64_t>{2 * kObjectSize});
}

// A failure while issuing reaches the caller as the exception and, once, through the callback:
// never as the byte count of the objects issued before it.
TEST_F(FileSegmentTest, InterruptedAsyncWriteCallsBackOnceWithTheError) {
  Make(0);
  // The second of three objects fails, when the first has already answered with 65536 bytes. That
  // count must not reach the callback.
  segment_->throw_at = 1;
  std::vector<char> data(3 * kObjectSize);
  segment_->data_base = data.data();
  std::vector<int64_t> results;
  EXPECT_THROW(file_segment_->Write(Range(0, 3 * kObjectSize), data.data(), false, false,
                                    [&](int64_t result) { results.push_back(result); }, false,
                                    std::nullopt, AccessPattern::kRandom),
               std::runtime_error);
  EXPECT_EQ(segment_->calls.size(), 2u);  // the third object was never issued
  EXPECT_EQ(results, std::vector<int64_t>{-EIO});
}

TEST_F(FileSegmentTest, PrefetchStepsBySegmentAnswersAndCallsBackOnce) {
  Make(kGiB);
  // The segment covers objects 1-2 with its first call, 3 with its second.
  segment_->prefetch_counts = {2, 1};
  segment_->answers = {2 * kObjectSize, kObjectSize};
  std::vector<int64_t> results;
  // The range starts 10 bytes into object 1 and ends 10 bytes into object 3, so it touches three
  // objects. The result counts whole objects: 3 * 65536 = 196608 bytes, although only 131072 were
  // asked for.
  EXPECT_EQ(file_segment_->Prefetch(Range(kGiB + kObjectSize + 10, 2 * kObjectSize),
                                    [&](int64_t result) { results.push_back(result); }),
            3 * kObjectSize);
  ASSERT_EQ(segment_->calls.size(), 2u);
  EXPECT_EQ(segment_->calls[0].object_no, 1);
  EXPECT_EQ(segment_->calls[1].object_no, 3);
  EXPECT_EQ(results, std::vector<int64_t>{3 * kObjectSize});
}

// ---- Sizes between file and segment ----

TEST_F(FileSegmentTest, FileSizesGoDownAsSegmentSizes) {
  const int64_t s = kGiB;
  struct Case {
    // A file that ends before the segment, as with s - 1, gives 0 and not -1; one that reaches
    // past the end gives the full segment length.
    int64_t file_size;
    int64_t segment_size;
  } cases[] = {
      {0, 0},
      {s - 1, 0},
      {s, 0},
      {s + 4096, 4096},
      {s + kSegmentLength, kSegmentLength},
      {s + kSegmentLength + 1, kSegmentLength},
      {kMax, kSegmentLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    Make(s);
    file_segment_->Truncate(c.file_size, 4);
    file_segment_->SetFileSize(c.file_size, 4);
    // The null out-pointers are fine here because the recording segment ignores them.
    file_segment_->InitializeFileSize(c.file_size, 4, false, nullptr, nullptr);
    ASSERT_EQ(segment_->calls.size(), 3u);
    for (const Call& call : segment_->calls) {
      EXPECT_EQ(call.range.size(), c.segment_size) << call.op;
    }
  }
}

TEST_F(FileSegmentTest, SizeRecordsTranslateBothWays) {
  Make(kGiB);
  // On the way down the start offset is taken off, so the segment stores 4096.
  // GetSegmentFileSizeRecord returns that number as it is, and GetFileSizeRecord adds the start
  // again.
  file_segment_->SetFileSizeRecord(Record(kGiB + 4096, 9));
  EXPECT_EQ(segment_->stored.logical_size_in_bytes(), 4096);
  EXPECT_EQ(segment_->stored.truncate_epoch(), 9);
  EXPECT_EQ(file_segment_->GetSegmentFileSizeRecord().logical_size_in_bytes(), 4096);
  const SegmentFileSizeRecord file_record = file_segment_->GetFileSizeRecord();
  EXPECT_EQ(file_record.logical_size_in_bytes(), kGiB + 4096);
  EXPECT_EQ(file_record.truncate_epoch(), 9);
}

TEST_F(FileSegmentTest, SegmentRecordsReachTheFileAsFileSizes) {
  struct Case {
    const char* name;
    int64_t start;
    int64_t segment_size;
    // An empty later segment is dropped because start + 0 would report a file of 1 GiB, though the
    // file may end earlier. In the first segment 0 is a real file size and is passed on.
    std::optional<int64_t> file_size;  // none: dropped
  } cases[] = {
      {"empty later segment", kGiB, 0, std::nullopt},
      {"empty first segment", 0, 0, 0},
      {"first segment", 0, 4096, 4096},
      {"later segment", kGiB, 4096, 1073745920},
      {"full segment", kGiB, kSegmentLength, kGiB + kSegmentLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.start);
    file_.records.clear();
    updates_.clear();
    const SegmentFileSizeRecord record = Record(c.segment_size, 5);
    // Both entry points get the same record: one translated copy must reach the file and one the
    // updater given in Make.
    file_segment_->HandleNewFileSizeRecord(record);
    file_segment_->HandleSegmentFileSizeRecord(record);
    if (!c.file_size) {
      EXPECT_TRUE(file_.records.empty());
      EXPECT_TRUE(updates_.empty());
      continue;
    }
    ASSERT_EQ(file_.records.size(), 1u);
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_EQ(file_.records[0].first, c.start);
    for (const SegmentFileSizeRecord* sent : {&file_.records[0].second, &updates_[0]}) {
      SegmentFileSizeRecord expected = record;
      expected.set_logical_size_in_bytes(*c.file_size);
      // Comparing the serialised form shows that epoch and allocated sizes passed through
      // unchanged and only the logical size was translated.
      EXPECT_EQ(sent->SerializeAsString(), expected.SerializeAsString()) << sent->ShortDebugString();
    }
  }
}

TEST_F(FileSegmentTest, RecordBeyondTheSegmentIsLoggedAndDropped) {
  Make(kGiB);
  testing::LogCapture log;
  // One byte more than the segment can hold, 1048577, the smallest size that has to be refused.
  file_segment_->HandleNewFileSizeRecord(Record(kSegmentLength + 1));
  EXPECT_TRUE(file_.records.empty());
  EXPECT_EQ(log.Count(" grew above its configured size "), 1);
}

TEST_F(FileSegmentTest, MarkFileSizeDirtyAsksTheFile) {
  Make(0);
  EXPECT_FALSE(file_segment_->MarkFileSizeDirty());
  EXPECT_TRUE(file_segment_->MarkFileSizeDirty());
}

// ---- Layout and offsets ----

TEST_F(FileSegmentTest, MatchesLayoutSegment) {
  struct Case {
    int64_t length;                          // of the file segment
    int64_t start_offset;                    // of the layout's segment
    std::optional<int64_t> layout_length;    // none: the message has no length
    bool matches;
  } cases[] = {
      {kSegmentLength, kGiB, kSegmentLength, true},
      {kSegmentLength, kGiB, kSegmentLength + 1, false},
      {kSegmentLength, 0, kSegmentLength, false},
      {kSegmentLength, kGiB, std::nullopt, false},
      {kMax, kGiB, std::nullopt, true},
      {kMax, kGiB, kSegmentLength, false},
      {kMax, 0, std::nullopt, false},
  };
  // Both start and length have to agree. A length of kMax corresponds to a layout segment that has
  // none, so a missing length matches only an open-ended file segment, and a set length only a
  // bounded one of the same size.
  for (const Case& c : cases) {
    Make(kGiB, c.length);
    pbrpc::Segment layout_segment;
    layout_segment.set_start_offset(c.start_offset);
    if (c.layout_length) layout_segment.set_length(*c.layout_length);
    EXPECT_EQ(file_segment_->MatchesLayoutSegment(layout_segment), c.matches)
        << c.length << " " << layout_segment.ShortDebugString();
  }
}

TEST_F(FileSegmentTest, ContainsOffsetAtTheEdges) {
  // The range is half-open: the start belongs to the segment, while start + length is already
  // outside it.
  Make(kGiB);
  EXPECT_FALSE(file_segment_->ContainsOffset(kGiB - 1));
  EXPECT_TRUE(file_segment_->ContainsOffset(kGiB));
  EXPECT_TRUE(file_segment_->ContainsOffset(kGiB + kSegmentLength - 1));
  EXPECT_FALSE(file_segment_->ContainsOffset(kGiB + kSegmentLength));
  // Here start + length doesn't fit into int64_t, so the upper bound can't be tested by a plain
  // addition.
  Make(kGiB, kMax);  // open-ended
  EXPECT_FALSE(file_segment_->ContainsOffset(kGiB - 1));
  EXPECT_TRUE(file_segment_->ContainsOffset(kMax - 1));
}

TEST_F(FileSegmentTest, BlockAlignedRangeAndChangedObjectsUseFileNumbering) {
  Make(kGiB);
  // The segment is asked for 5000 and answers with block 4096; the start offset is taken off on
  // the way in and added on the way out.
  EXPECT_EQ(file_segment_->GetBlockAlignedRange(kGiB + 5000, 10), Range(kGiB + 4096, 4096));
  file_segment_->GetChangedObjects(nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(segment_->calls.size(), 2u);
  EXPECT_EQ(segment_->calls[0].range, Range(5000, 10));  // segment offset in
  // Objects are numbered from the start of the file here: 1073741824 / 65536 = 16384 is the
  // segment's first object.
  EXPECT_EQ(segment_->calls[1].object_no, kGiB / kObjectSize);
}

// ---- Broken invariants of our own callers ----

using FileSegmentDeathTest = FileSegmentTest;

TEST_F(FileSegmentDeathTest, RangeOutsideTheSegmentIsFatal) {
  Make(kGiB);
  std::vector<char> data(200);
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, hence the escaped brackets. The range starts at 1073741824 + 1048576 - 100
  // = 1074790300 and runs 100 bytes past the segment's end.
  EXPECT_DEATH(file_segment_->Write(Range(kGiB + kSegmentLength - 100, 200), data.data(), false,
                                    false, nullptr, false, std::nullopt, AccessPattern::kRandom),
               "Assertion has failed segment_range_.contains\\(range\\): file write range "
               "Range\\{1074790300,200\\} not in Range\\{1073741824,1048576\\}");
}

TEST_F(FileSegmentDeathTest, PrefetchStepOfNoObjectIsFatal) {
  Make(0);
  // The count is the step to the next object, so a 0 would keep the prefetch on the same object.
  segment_->prefetch_counts = {0};
  EXPECT_DEATH(file_segment_->Prefetch(Range(0, 10), [](int64_t) {}),
               "Assertion has failed nr_objects_prefetched > 0: 0 prefetch range: Range\\{0,10\\}");
}

TEST_F(FileSegmentDeathTest, EmptyUpdaterIsFatal) {
  // A null updater has to be caught while the FileSegment is being built, not when the first size
  // record arrives.
  EXPECT_DEATH(FileSegment("file", 0, kSegmentLength, kObjectSize, kBlockSize,
                           std::make_unique<RecordingSegment>(*factory_, 0, kSegmentLength),
                           &file_, nullptr),
               "Assertion has failed local_filesize_updater_");
}

}  // namespace file_segment_test
}  // namespace kelvane
