// Incremental directory reading and readdir prefetch of InodeOperations, over the stand-in
// metadata service.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "rpc/rpc_channel_interface.h"
#include "standin/scripted_reply.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"
#include "time/clock.h"
#include "volume/inode_operations_metrics.h"
#include "volume/inode_operations_test_fixture.h"
#include "volume/iteration_cursor.h"

namespace kelvane::testing {
namespace inode_operations_readdir_test {

using standin::MetadataService;
using standin::ScriptedReply;

// An upper bound on waits for another thread; it is reached only when the awaited event does not
// come at all.
constexpr auto kGenerousWait = std::chrono::seconds(30);

// The metrics these tests watch; process-wide, so tests compare differences.
struct ReaddirCounts {
  // Each default initializer reads its metric as an object is constructed, so declaring `before`
  // or `after` takes the snapshot, and the place of that declaration decides which calls are
  // counted.
  int64_t hits = MetricValue("/lowlevel/metadata/readdir_cache_hit");
  int64_t misses = MetricValue("/lowlevel/metadata/readdir_cache_miss");
  int64_t cached_lookups = MetricValue("/metadata/lowlevel/cached_lookups");
  int64_t lookups = MetricValue("/metadata/lowlevel/lookups");
  int64_t prefetches = MetricValue("/lowlevel/metadata/readdir_prefetch");
  int64_t prefetches_cached = MetricValue("/lowlevel/metadata/readdir_prefetch_cached");
  int64_t skipped = MetricValue("/lowlevel/metadata/readdir_prefetch_skipped");
  // Rises while a prefetch runs and falls when it ends, so tests expect its earlier value back
  // instead of a difference.
  int64_t in_flight = MetricValue("/lowlevel/metadata/readdir_prefetch_in_flight");
};

// The real client of the stand-in, whose readdir can be made to throw instead of sending, or
// to send only when the test lets it go: a prefetch in flight that does not hold the server.
class GatedClient : public pbrpc::PosixFileService {
 public:
  // The gated client sends over its own clone of the real client's channel; release() passes that
  // clone to the base constructor as a raw pointer.
  explicit GatedClient(pbrpc::PosixFileService* real)
      : pbrpc::PosixFileService(real->channel()->Clone().release()) {}

  // Works once: the next readdir() clears the flag and throws. It is checked before the gate, so
  // with both set the first call throws and the second is parked.
  void FailNextReaddir() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = true;
  }
  // Works once: the next readdir() is parked in held_ and returns to its caller unsent. There is a
  // single slot, so the parked call has to be let go before another one is gated.
  void GateNextReaddir() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_next_ = true;
  }
  // Sends the gated call.
  void LetGo() {
    Held held;
    {
      // The parked call is taken out under the lock but sent after the lock is released, so other
      // threads can enter readdir() while it is on its way.
      std::lock_guard<std::mutex> lock(mutex_);
      // With nothing parked, the assertion records a failure and returns, so the empty optional is
      // not read.
      ASSERT_TRUE(held_.has_value());
      held = *held_;
      held_.reset();
    }
    // The qualified name skips the override, so a gate or failure set in the meantime does not
    // catch the call that is being released.
    pbrpc::PosixFileService::readdir(held.control, held.request, held.response);
  }

  void readdir(RpcControl* control, const pbrpc::ReaddirRequest* request,
               pbrpc::ReaddirResponse* response) override {
    {
      // The lock covers only the flags and the slot. It ends before the real call, which would
      // otherwise keep every other readdir through this client waiting.
      std::lock_guard<std::mutex> lock(mutex_);
      if (fail_next_) {
        fail_next_ = false;
        throw PosixErrorException(EIO, "connection refused");
      }
      if (gate_next_) {
        gate_next_ = false;
        held_ = Held{control, request, response};
        return;
      }
    }
    pbrpc::PosixFileService::readdir(control, request, response);
  }

 private:
  // Holds the caller's own pointers without owning them: control, request and response have to
  // stay alive until LetGo() has used them.
  struct Held {
    RpcControl* control = nullptr;
    const pbrpc::ReaddirRequest* request = nullptr;
    pbrpc::ReaddirResponse* response = nullptr;
  };

  std::mutex mutex_;
  bool fail_next_ = false;    // guarded by mutex_
  bool gate_next_ = false;    // guarded by mutex_
  std::optional<Held> held_;  // guarded by mutex_
};

// The gated client is a member of this class, while the inode operations that point to it are held
// by the base. Members of the derived class are destroyed first, so without the reset in the
// destructor the operations would outlive their client.
class InodeOperationsReaddirTest : public InodeOperationsTest {
 protected:
  // Prefetches in flight through the gated client end before it goes.
  ~InodeOperationsReaddirTest() override { ops_.reset(); }

  // The inode operations over the gated client instead of the fixture's.
  void UseGatedClient() {
    // The old operations go first, because they may still use the gated client that the next line
    // replaces. Whatever they had cached goes with them, so tests call this before they read any
    // chunk.
    ops_.reset();
    gated_ = std::make_unique<GatedClient>(client_.service());
    ops_ = std::make_unique<InodeOperations>(&volume_, gated_.get(), nullptr, nullptr, kVolumeName,
                                             kVolumeUuid, &options_, "domain", nullptr);
  }

  // A directory under the root with files "f00000" ... in it.
  int64_t MakeDirectory(const std::string& name, int files) {
    const int64_t dir = service_.MakeDirectory(kRoot, name);
    for (int i = 0; i < files; ++i) {
      // "f%05d" needs at most 13 bytes with the terminator for any int. The zero padding makes the
      // order of names equal the order of creation up to f99999, so chunk borders can be
      // predicted.
      char file[16];
      std::snprintf(file, sizeof(file), "f%05d", i);
      service_.CreateFile(dir, file);
    }
    return dir;
  }

  // The directory's names as the service lists them ("..", "." first).
  std::vector<std::string> ServiceNames(int64_t dir) const {
    std::vector<std::string> names;
    for (const auto& [name, id] : service_.List(dir)) names.push_back(name);
    return names;
  }

  // With the defaults this is an ordinary read: no limit of its own, the cache allowed, and the
  // current state of the directory instead of a snapshot.
  std::unique_ptr<ReadDirChunkResult> Chunk(int64_t dir, const std::string& cursor,
                                            int32_t limit = 0, bool bypass_cache = false,
                                            int64_t snapshot_version = 0) {
    return ops_->ReadDirIncrementalChunk(snapshot_version, file_id_t(dir), false, false, false,
                                         bypass_cache, cursor, limit);
  }

  // Takes the cursor at which the previous chunk started, not that of the chunk to fetch.
  // Prefetch(dir, "") looks up where the cached first chunk ended and requests what follows it.
  void Prefetch(int64_t dir, const std::string& cursor) {
    ops_->PrefetchReadDirChunk(0, file_id_t(dir), false, false, false, cursor);
  }

  // The names of one chunk.
  static std::vector<std::string> Names(const ReadDirChunkResult& chunk) {
    std::vector<std::string> names;
    for (const auto& [entry, expiry] : chunk.entries) names.push_back(entry.name());
    return names;
  }

  // Counts what has reached the service. A call parked or failed by GatedClient is not included,
  // while one that the service itself is holding is.
  size_t Readdirs() const { return service_.readdir_requests().size(); }

  std::unique_ptr<GatedClient> gated_;
};

// The way the kernel adapter's directory handle reads: a chunk, then the prefetch of the one
// after it, then the next chunk.
TEST_F(InodeOperationsReaddirTest, LargeDirectoryArrivesOnceInOrderThroughPrefetch) {
  options_.readdir_chunk_size_ = 500;
  const int64_t dir = MakeDirectory("big", 5000);
  const std::vector<std::string> expected = ServiceNames(dir);
  // Rounds up: 5000 files plus ".." and "." are 5002 entries, and (5002 + 499) / 500 gives 11
  // chunks, the last with 2 entries.
  const size_t chunks = (expected.size() + 499) / 500;
  const ReaddirCounts before;

  std::vector<std::string> names;
  std::string cursor;
  // A complete read leaves through the break in pass 11. The bound of 12 passes ends the loop when
  // the cursor never becomes empty, and the comparison of names then fails.
  for (size_t step = 0; step <= chunks; ++step) {
    auto chunk = Chunk(dir, cursor);
    for (const std::string& name : Names(*chunk)) names.push_back(name);
    // Has to run before the cursor moves on, as it names the chunk just read. After the last chunk
    // nothing follows, so this call sends no request.
    Prefetch(dir, cursor);
    cursor = chunk->cursor;
    if (cursor.empty()) break;
  }

  EXPECT_EQ(names, expected);
  // Each chunk was fetched once: the first by the reader, every later one by a prefetch
  // that the reader of that chunk was then served from.
  EXPECT_EQ(Readdirs(), chunks);
  const ReaddirCounts after;
  // Of 11 chunks the first is the reader's own miss; the other 10 each count as one prefetch and
  // one hit.
  EXPECT_EQ(after.prefetches - before.prefetches, static_cast<int64_t>(chunks - 1));
  EXPECT_EQ(after.hits - before.hits, static_cast<int64_t>(chunks - 1));
  EXPECT_EQ(after.misses - before.misses, 1);
  EXPECT_EQ(after.in_flight, before.in_flight);
  for (const pbrpc::ReaddirRequest& request : service_.readdir_requests()) {
    EXPECT_EQ(request.limit_directory_entries_count(), 500u);
  }
}

TEST_F(InodeOperationsReaddirTest, SmallLimitsAskForTheConfiguredChunkSize) {
  const struct {
    int32_t limit;
    // The border lies between 2 and 3: limits of 0, 1 and 2 are replaced by the chunk size in the
    // options, while 3 and above are sent unchanged, even when smaller than that size.
    uint32_t sent;
  } cases[] = {{0, 1024}, {1, 1024}, {2, 1024}, {3, 3}, {700, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // Without the bypass, the first case would fill the cache and later ones could be answered
    // from it, leaving back() to show an older request.
    Chunk(kRoot, "", c.limit, /*bypass_cache=*/true);
    EXPECT_EQ(service_.readdir_requests().back().limit_directory_entries_count(), c.sent);
  }
}

TEST_F(InodeOperationsReaddirTest, RequestCarriesCursorFilterSnapshotAndCaller) {
  const int64_t dir = MakeDirectory("d", 3);
  ScopedFeatureFlags flags;
  // The value false has to come first: the second pass switches the feature on, and nothing in the
  // loop switches it off again.
  for (const bool deprioritize : {false, true}) {
    SCOPED_TRACE(deprioritize);
    if (deprioritize) {
      ASSERT_TRUE(SetFeatureByName("deprioritize-readdir"));
    }
    // The filter flags true, false, true differ from neighbour to neighbour, so two swapped
    // arguments would show. The limit of 5 is large enough to be sent as it is, and a snapshot
    // read goes to the service in both passes although the cache is not bypassed.
    ops_->ReadDirIncremental(7, file_id_t(dir), true, false, true, false, "f00001", 5, nullptr);

    const auto request =
        service_.last_request<pbrpc::ReaddirRequest>(MetadataService::kReaddirProcId);
    EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
    EXPECT_EQ(request.directory_id(), dir);
    // On the wire the cursor is not the bare name: ToNetworkIterationCursor() combines it with the
    // directory id.
    EXPECT_EQ(request.iteration_cursor(), ToNetworkIterationCursor(dir, "f00001"));
    EXPECT_EQ(request.limit_directory_entries_count(), 5u);
    EXPECT_TRUE(request.has_snapshot_version());
    EXPECT_EQ(request.snapshot_version(), 7);
    // A reader leaves this field unset, whereas a prefetch sets it explicitly to false.
    EXPECT_FALSE(request.has_names_only());
    // Presence is checked apart from the value, since an unset field also reads as false and a
    // missing exclude_xattrs would go unnoticed.
    ASSERT_TRUE(request.stat_filter().has_exclude_posix_attrs());
    ASSERT_TRUE(request.stat_filter().has_exclude_xattrs());
    ASSERT_TRUE(request.stat_filter().has_exclude_acl());
    EXPECT_TRUE(request.stat_filter().exclude_posix_attrs());
    EXPECT_FALSE(request.stat_filter().exclude_xattrs());
    EXPECT_TRUE(request.stat_filter().exclude_acl());

    const auto header =
        service_.requests(MetadataService::kReaddirProcId).back().header.request_header();
    EXPECT_EQ(header.delegation_credentials().username(), "alice");
    EXPECT_EQ(header.priority(), deprioritize ? -1 : 0);
  }
  // The start of a directory has no cursor.
  Chunk(dir, "", 0, /*bypass_cache=*/true);
  EXPECT_TRUE(service_.readdir_requests().back().iteration_cursor().empty());
}

// A chunk that the limit stopped goes on at the first entry it refused: every entry arrives
// exactly once, from the cache as from the service.
TEST_F(InodeOperationsReaddirTest, LimitStoppedChunkResumesAtTheRefusedEntry) {
  const struct {
    int32_t limit;
    bool bypass_cache;
  } cases[] = {{1, false}, {2, false}, {2, true}, {3, true}};
  // Gives every case a directory of its own, so no case is served from what an earlier one cached.
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " bypass " << c.bypass_cache);
    const int64_t dir = MakeDirectory("d" + std::to_string(made++), 7);
    const std::vector<std::string> expected = ServiceNames(dir);

    // The clock is read on both sides of the call, so each expiry must lie between the two
    // readings plus the TTL. With a TTL of 60 s, readings of 1000 and 1004 would allow 61000 to
    // 61004.
    const int64_t before_ms = Clock::Get()->GetRealtimeCoarseMillis();
    auto first = Chunk(dir, "", c.limit, c.bypass_cache);
    const int64_t after_ms = Clock::Get()->GetRealtimeCoarseMillis();
    ASSERT_EQ(first->entries.size(), static_cast<size_t>(c.limit));
    // The cursor names the first entry not delivered. The listing starts "..", ".", "f00000", so
    // limit 2 stops with the cursor at "f00000", which is expected[2].
    EXPECT_EQ(first->cursor, expected[static_cast<size_t>(c.limit)]);
    // Answered by the service here: the listing and the stats live for the whole TTL.
    const int64_t ttl_ms = options_.metadata_cache_ttl_s_ * 1000;
    EXPECT_GE(first->cursor_expiry_ms, before_ms + ttl_ms);
    EXPECT_LE(first->cursor_expiry_ms, after_ms + ttl_ms);
    for (const auto& [entry, expiry_ms] : first->entries) {
      EXPECT_GE(expiry_ms, before_ms + ttl_ms);
      EXPECT_LE(expiry_ms, after_ms + ttl_ms);
    }

    std::vector<std::string> names = Names(*first);
    std::string cursor = first->cursor;
    // Nine entries need at most nine chunks, so 18 steps are ample; a cursor that stands still
    // ends the loop there instead of hanging the test.
    for (size_t step = 0; !cursor.empty() && step < 2 * expected.size(); ++step) {
      auto chunk = Chunk(dir, cursor, c.limit, c.bypass_cache);
      // Later chunks may be shorter than the limit: nine entries read in twos end with a chunk of
      // one.
      ASSERT_LE(chunk->entries.size(), static_cast<size_t>(c.limit));
      for (const std::string& name : Names(*chunk)) names.push_back(name);
      cursor = chunk->cursor;
    }
    // Comparing the whole list catches a repeated entry as well as a lost or misplaced one at the
    // chunk borders.
    EXPECT_EQ(names, expected);
  }
}

TEST_F(InodeOperationsReaddirTest, BypassCacheNeitherWaitsNorReadsTheCacheButFillsIt) {
  // Six files plus ".." and "." make 8 entries, thus two chunks of 4; the second begins at
  // expected[4], which is "f00002".
  options_.readdir_chunk_size_ = 4;
  UseGatedClient();
  const int64_t dir = MakeDirectory("d", 6);
  const std::vector<std::string> expected = ServiceNames(dir);
  const std::string next = Chunk(dir, "")->cursor;
  ASSERT_EQ(next, expected[4]);

  // The chunk at `next` is being prefetched; a bypassing reader does not wait for it.
  gated_->GateNextReaddir();
  Prefetch(dir, "");
  // Taken after the first read, so that its miss is not counted below.
  const ReaddirCounts before;
  // The read runs on a thread of its own so that the wait for it can be limited; a reader that
  // waited for the parked prefetch would not be ready, since nothing lets that prefetch go before
  // the check.
  auto bypassing = std::async(std::launch::async, [&] {
    // The operation context is set for the current thread, so a new thread sets it before reading
    // and clears it before it ends.
    SetCurrentOperationContext(&context_);
    auto chunk = Chunk(dir, next, 0, /*bypass_cache=*/true);
    ClearCurrentOperationContext();
    return chunk;
  });
  ASSERT_EQ(bypassing.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_EQ(Names(*bypassing.get()),
            std::vector<std::string>(expected.begin() + 4, expected.end()));
  // The cached first chunk is not used either.
  EXPECT_EQ(Chunk(dir, "", 0, /*bypass_cache=*/true)->entries.size(), 4u);
  const ReaddirCounts after;
  // The three are the first read and the two bypassing ones. The prefetch is still parked in the
  // gated client and has not reached the service.
  EXPECT_EQ(Readdirs(), 3u);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  // Has to come before the next read, which does not bypass the cache and so waits for this very
  // prefetch.
  gated_->LetGo();
  Chunk(dir, next);  // waits for the prefetch

  // What a bypassing read fetched is in the cache for later readers.
  const int64_t other = MakeDirectory("other", 2);
  const int64_t file = *service_.Lookup(other, "f00001");
  // Read only for its effect on the cache; the cache is then asked directly, so the service cannot
  // supply the answer.
  Chunk(other, "", 0, /*bypass_cache=*/true);
  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  EXPECT_TRUE(ops_->metadata_cache()->GetStat("alice", "", 0, file_id_t(file), &cached, false,
                                              false, false, &remaining_s, nullptr));
  EXPECT_EQ(cached.file_id(), file);
}

TEST_F(InodeOperationsReaddirTest, SnapshotChunksAlwaysComeFromTheService) {
  const int64_t dir = MakeDirectory("d", 2);
  const ReaddirCounts before;
  // Two files plus ".." and "." give 4 entries. The second pass repeats the first exactly, and
  // would be a hit if snapshot reads used the cache.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Chunk(dir, "", 0, false, 3)->entries.size(), 4u);
  const ReaddirCounts after;
  EXPECT_EQ(Readdirs(), 2u);
  EXPECT_EQ(after.misses - before.misses, 2);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(service_.readdir_requests().back().snapshot_version(), 3);
}

TEST_F(InodeOperationsReaddirTest, SecondPrefetchOfAChunkInFlightSendsNothing) {
  options_.readdir_chunk_size_ = 4;
  const int64_t dir = MakeDirectory("d", 6);
  const std::vector<std::string> expected = ServiceNames(dir);
  const std::string next = Chunk(dir, "")->cursor;
  const ReaddirCounts before;

  // Set only after the first chunk has been read, or the hold would catch that read and block this
  // thread.
  service_.HoldNext();
  Prefetch(dir, "");
  // Prefetch() returns before the answer is there, so the counts below mean something only once
  // the request has arrived.
  ASSERT_TRUE(service_.WaitUntilHolding(kGenerousWait));
  EXPECT_EQ(MetricValue("/lowlevel/metadata/readdir_prefetch_in_flight"), before.in_flight + 1);
  Prefetch(dir, "");
  // One request is the first read and one the prefetch; the repeated call found the chunk in
  // flight and added none.
  EXPECT_EQ(Readdirs(), 2u);
  // Needed before the next read, which would otherwise wait for an answer that the service is
  // still holding.
  service_.Release();

  // The reader of that chunk waits for the prefetch and is served from the cache.
  EXPECT_EQ(Names(*Chunk(dir, next)),
            std::vector<std::string>(expected.begin() + 4, expected.end()));
  const ReaddirCounts after;
  EXPECT_EQ(Readdirs(), 2u);
  EXPECT_EQ(after.prefetches - before.prefetches, 1);
  EXPECT_EQ(after.hits - before.hits, 1);
  EXPECT_EQ(after.in_flight, before.in_flight);
  const auto prefetched = service_.readdir_requests().back();
  EXPECT_EQ(prefetched.iteration_cursor(), ToNetworkIterationCursor(dir, next));
  EXPECT_EQ(prefetched.limit_directory_entries_count(), 4u);
  EXPECT_TRUE(prefetched.has_names_only());
  EXPECT_FALSE(prefetched.names_only());
  EXPECT_EQ(service_.requests(MetadataService::kReaddirProcId)
                .back()
                .header.request_header()
                .delegation_credentials()
                .username(),
            "alice");
}

// Prefetches decided without sending anything.
TEST_F(InodeOperationsReaddirTest, PrefetchSendsNothingWhenNotNeeded) {
  options_.readdir_chunk_size_ = 4;
  const struct {
    const char* name;
    // Prepares the directory; returns it.
    std::function<int64_t()> prepare;
    // The value the prefetch switch gets for this case; the two numbers after it are the expected
    // increases of the skipped and cached counters.
    bool disabled;
    int64_t skipped;
    int64_t cached;
  } cases[] = {
      {"start not cached", [&] { return MakeDirectory("uncached", 6); }, false, 1, 0},
      {"end of directory",
       [&] {
         // Two files plus ".." and "." fill exactly one chunk of 4, so nothing follows the cached
         // chunk.
         const int64_t dir = MakeDirectory("small", 2);
         Chunk(dir, "");
         return dir;
       },
       false, 0, 0},
      {"next chunk cached",
       [&] {
         const int64_t dir = MakeDirectory("both", 6);
         // The inner call reads the first chunk and supplies the cursor for the outer one, which
         // reads the second. Both are then cached.
         Chunk(dir, Chunk(dir, "")->cursor);
         return dir;
       },
       false, 0, 1},
      {"disabled",
       [&] {
         const int64_t dir = MakeDirectory("disabled", 6);
         // Leaves the state in which a prefetch would be sent, first chunk cached and second not,
         // so only the switch holds it back.
         Chunk(dir, "");
         return dir;
       },
       true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t dir = c.prepare();
    // Taken after prepare(), whose own reads reach the service and change the metrics.
    const size_t sent = Readdirs();
    const ReaddirCounts before;
    // The switch outlives this test, so it is set back right after the call, before any
    // expectation is checked.
    kDisableReaddirPrefetch.Set(c.disabled);
    Prefetch(dir, "");
    kDisableReaddirPrefetch.Set(false);
    const ReaddirCounts after;
    EXPECT_EQ(Readdirs(), sent);
    EXPECT_EQ(after.skipped - before.skipped, c.skipped);
    EXPECT_EQ(after.prefetches_cached - before.prefetches_cached, c.cached);
    EXPECT_EQ(after.cached_lookups - before.cached_lookups, c.cached);
    EXPECT_EQ(after.prefetches, before.prefetches);
    EXPECT_EQ(after.lookups, before.lookups);
  }
}

// Files open here report their own size; entries read without POSIX attributes are handed
// over as they came.
TEST_F(InodeOperationsReaddirTest, OpenFileSizeOverlaysEntriesUnlessPosixAttrsExcluded) {
  pbrpc::OSDWriteResponse size_record;
  size_record.set_size_in_bytes(12345);
  size_record.set_truncate_epoch(1);
  const struct {
    bool exclude_posix_attrs;
    bool from_cache;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "exclude " << c.exclude_posix_attrs << " cached " << c.from_cache);
    pbrpc::StatFilter filter;
    filter.set_exclude_posix_attrs(c.exclude_posix_attrs);
    const int64_t dir = MakeDirectory("d" + std::to_string(made++), 3);
    const int64_t open_file = *service_.Lookup(dir, "f00001");
    volume_.MarkOpen(file_id_t(open_file), size_record);
    // The reference answer comes straight from the client, past the inode operations, so it
    // neither fills their cache nor has open file sizes merged into it.
    const pbrpc::ReaddirResponse answer = client_.Readdir(dir, "", 0, filter);
    if (c.from_cache) {
      // Fills the cache with the same stats.
      ops_->ReadDirIncremental(0, file_id_t(dir), c.exclude_posix_attrs, false, false, false, "", 0,
                               nullptr);
    }

    // Both baselines are taken after the preparing reads, since those send requests and merge
    // sizes too.
    const int merges_before = volume_.count("MergeOpenFileSize");
    const size_t sent = Readdirs();
    std::vector<pbrpc::DirectoryEntry> delivered;
    ops_->ReadDirIncremental(
        0, file_id_t(dir), c.exclude_posix_attrs, false, false, false, "", 0,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string&) {
          delivered.push_back(entry);
          return true;
        });
    // Shows which path was really taken: a cached case sends nothing, an uncached one exactly one
    // request.
    EXPECT_EQ(Readdirs(), c.from_cache ? sent : sent + 1);
    // The cache serves the entries from the start whose stats it holds fresh.
    ASSERT_FALSE(delivered.empty());
    ASSERT_LE(delivered.size(), static_cast<size_t>(answer.entries_size()));
    if (!c.from_cache) {
      ASSERT_EQ(delivered.size(), static_cast<size_t>(answer.entries_size()));
    }
    // The volume is asked about each delivered entry, open or not, because only it knows which
    // files are open. Without POSIX attributes there is no size to overlay, so it is not asked at
    // all.
    EXPECT_EQ(volume_.count("MergeOpenFileSize") - merges_before,
              c.exclude_posix_attrs ? 0 : static_cast<int>(delivered.size()));
    for (size_t i = 0; i < delivered.size(); ++i) {
      const pbrpc::DirectoryEntry& got = delivered[i];
      const pbrpc::DirectoryEntry& sent_entry = answer.entries(static_cast<int>(i));
      EXPECT_EQ(got.name(), sent_entry.name());
      if (c.exclude_posix_attrs) {
        EXPECT_FALSE(got.stbuf().has_posix_attrs()) << got.name();
        if (!c.from_cache) {
          // Serialized bytes are compared so that a change to any field would show, not just one
          // to the size.
          EXPECT_EQ(got.SerializeAsString(), sent_entry.SerializeAsString()) << got.name();
        }
      } else if (got.stbuf().file_id() == open_file) {
        EXPECT_EQ(got.stbuf().posix_attrs().size(), 12345);
      } else {
        EXPECT_EQ(got.stbuf().posix_attrs().size(), sent_entry.stbuf().posix_attrs().size());
      }
    }
  }
}

TEST_F(InodeOperationsReaddirTest, OverlayOfAStatWithoutSystemAttributesFailsTheRead) {
  const int64_t dir = MakeDirectory("d", 2);
  const int64_t open_file = *service_.Lookup(dir, "f00001");
  volume_.MarkOpen(file_id_t(open_file), pbrpc::OSDWriteResponse());
  // A genuine answer is fetched and damaged in one place, the open file's system attributes, so
  // nothing else can be the cause of the failure.
  pbrpc::ReaddirResponse answer = client_.Readdir(dir, "", 0);
  for (pbrpc::DirectoryEntry& entry : *answer.mutable_entries()) {
    if (entry.stbuf().file_id() == open_file) entry.mutable_stbuf()->clear_system_attrs();
  }
  // Queued only after the genuine answer has been fetched, so that the read under test receives
  // it.
  service_.Reply(ScriptedReply::Answer(answer.SerializeAsString()));

  std::vector<std::string> delivered;
  try {
    ops_->ReadDirIncremental(
        0, file_id_t(dir), false, false, false, false, "", 0,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string&) {
          delivered.push_back(entry.name());
          return true;
        });
    ADD_FAILURE() << "no failure";
  } catch (const KelvaneException& e) {
    // rfind() with position 0 can match only at the start, which makes this a prefix check; the
    // printed stat that follows is left open.
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "stat is missing attributes, volume_uuid: " + std::string(kVolumeUuid) + " stat: ", 0),
        0u)
        << e.what();
  }
  // Entries are handed over one by one while sizes are merged, so those before "f00001" have
  // already been delivered when the exception leaves the call.
  EXPECT_EQ(delivered, (std::vector<std::string>{"..", ".", "f00000"}));
}

TEST_F(InodeOperationsReaddirTest, DestructionWaitsForARunningPrefetch) {
  options_.readdir_chunk_size_ = 4;
  const int64_t dir = MakeDirectory("d", 6);
  Chunk(dir, "");
  const ReaddirCounts before;
  service_.HoldNext();
  Prefetch(dir, "");
  ASSERT_TRUE(service_.WaitUntilHolding(kGenerousWait));
  EXPECT_TRUE(ops_->HasReferences());

  // The destructor blocks until the prefetch completes, so it needs its own thread: this one has
  // to remain free to release the service.
  std::thread destroyer([&] { ops_.reset(); });
  service_.Release();
  destroyer.join();
  // The completion ran before the object was gone (a completion on a destroyed object would
  // also be reported by the address sanitizer).
  EXPECT_EQ(MetricValue("/lowlevel/metadata/readdir_prefetch_in_flight"), before.in_flight);
}

TEST_F(InodeOperationsReaddirTest, PrefetchThatCannotBeSentLeavesNoTrace) {
  options_.readdir_chunk_size_ = 4;
  UseGatedClient();
  const int64_t dir = MakeDirectory("d", 6);
  const std::vector<std::string> expected = ServiceNames(dir);
  const std::string next = Chunk(dir, "")->cursor;
  const ReaddirCounts before;

  gated_->FailNextReaddir();
  // The client throws before anything is sent, and the caller must not notice: a prefetch is
  // optional work.
  EXPECT_NO_THROW(Prefetch(dir, ""));
  EXPECT_FALSE(ops_->HasReferences());
  EXPECT_EQ(MetricValue("/lowlevel/metadata/readdir_prefetch_in_flight"), before.in_flight);
  // The name left the registry: the next prefetch of the chunk is sent.
  Prefetch(dir, "");
  EXPECT_EQ(Names(*Chunk(dir, next)),
            std::vector<std::string>(expected.begin() + 4, expected.end()));
  // The first read and the second prefetch; the failed one never reached the service, and the
  // reader was served from the cache.
  EXPECT_EQ(Readdirs(), 2u);
  EXPECT_EQ(ReaddirCounts().hits - before.hits, 1);
}

// A prefetch whose answer is refused or cannot be merged merges nothing, and its readers go
// to the service.
TEST_F(InodeOperationsReaddirTest, FailedPrefetchReleasesItsReaders) {
  options_.readdir_chunk_size_ = 4;
  const struct {
    const char* name;
    // Takes the directory because an answer may need the ids of its files, which exist only once
    // the case runs.
    std::function<ScriptedReply(int64_t dir)> reply;
  } cases[] = {
      {"error answer", [](int64_t) { return ScriptedReply::Error(pbrpc::ERRNO, "no"); }},
      {"names out of order",
       [&](int64_t dir) {
         // The entries carry genuine stats of existing files, so their descending order is the
         // only thing that can make the merge fail.
         pbrpc::ReaddirResponse answer;
         answer.add_entries()->set_name("f00005");
         answer.add_entries()->set_name("f00004");
         *answer.mutable_entries(0)->mutable_stbuf() =
             *service_.GetStat(*service_.Lookup(dir, "f00005"));
         *answer.mutable_entries(1)->mutable_stbuf() =
             *service_.GetStat(*service_.Lookup(dir, "f00004"));
         return ScriptedReply::Answer(answer.SerializeAsString());
       }},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t dir = MakeDirectory("d" + std::to_string(made++), 6);
    const std::vector<std::string> expected = ServiceNames(dir);
    const std::string next = Chunk(dir, "")->cursor;
    const size_t sent = Readdirs();
    const ReaddirCounts before;

    // Scripted after the first chunk is read, so that the prefetch is the request that gets this
    // reply.
    service_.Reply(c.reply(dir));
    Prefetch(dir, "");
    EXPECT_EQ(Names(*Chunk(dir, next)),
              std::vector<std::string>(expected.begin() + 4, expected.end()));
    // The failed prefetch is one request; the reader, finding nothing cached after it, sends the
    // other and counts as a miss.
    EXPECT_EQ(Readdirs(), sent + 2);
    const ReaddirCounts after;
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.misses - before.misses, 1);
  }
  // Nothing is left for the destructor to wait for.
  ops_.reset();
}

// Several readers of the chunk being prefetched all wait for it and are served from the
// cache.
TEST_F(InodeOperationsReaddirTest, ReadersOfAChunkInFlightWaitForIt) {
  options_.readdir_chunk_size_ = 4;
  const int64_t dir = MakeDirectory("d", 6);
  const std::vector<std::string> expected = ServiceNames(dir);
  const std::string next = Chunk(dir, "")->cursor;
  const ReaddirCounts before;
  service_.HoldNext();
  Prefetch(dir, "");
  ASSERT_TRUE(service_.WaitUntilHolding(kGenerousWait));

  constexpr int kReaders = 4;
  std::vector<std::vector<std::string>> results(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Each reader needs a context of its own with a distinct process id. The user stays "alice",
      // for whom the chunk was prefetched; cached stats are looked up by user name.
      InodeTestContext context;
      context.Update(1000, 100, 4243 + i, "test", 022);
      context.SetNames("alice", "users");
      SetCurrentOperationContext(&context);
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed as
      // long as the vector is not resized.
      results[static_cast<size_t>(i)] = Names(*Chunk(dir, next));
      ClearCurrentOperationContext();
    });
  }
  // A reader may arrive before or after the answer; it waits in the one case and finds the chunk
  // cached in the other, and both count as a hit.
  service_.Release();
  for (std::thread& reader : readers) reader.join();

  for (const auto& names : results) {
    EXPECT_EQ(names, std::vector<std::string>(expected.begin() + 4, expected.end()));
  }
  EXPECT_EQ(Readdirs(), 2u);
  EXPECT_EQ(ReaddirCounts().hits - before.hits, kReaders);
}

}  // namespace inode_operations_readdir_test
}  // namespace kelvane::testing
