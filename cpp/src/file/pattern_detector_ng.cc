/*
 * Sorts the reads and writes of one file into per-handle streams and derives an access pattern,
 * prefetch decisions and a write/sync state from them. A read looks up its handle's entry under
 * the shared table lock, picks a stream under the entry's own mutex, records itself there and then
 * asks that stream what to prefetch. Writes first enter a ring of recent writes and syncs, then a
 * separate stream table under one mutex. Both paths share the stream selection, which reuses a
 * slot once a handle has its full number of streams. SetFileSize must come before the first
 * trackable read.
 */
#include "file/pattern_detector_ng.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "file/pattern_detector.h"
#include "file/sequential_stream.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int32_t kHistoryWriteValue = 0;
// With writes counted as 0, this weight makes the mean read as a percentage: one sync per write
// gives (0 + 200) / 2 = 100, one sync per three writes gives 200 / 4 = 50.
constexpr int32_t kHistorySyncValue = 200;
// Reads counted per detector before they are added to the patterns metric.
constexpr int32_t kDetectedPatternsBatch = 64;

// Offsets and lengths come from the callers of the file system: a range the streams cannot
// hold is left out of the analysis instead of reaching their assertions.
bool IsTrackableRange(int64_t offset, int64_t length) {
  // The sum offset + length is never formed, as it could overflow; the subtraction cannot, because
  // offset is already known to be non-negative when it runs.
  return offset >= 0 && length >= 0 && length <= std::numeric_limits<int64_t>::max() - offset;
}

}  // namespace

const char* WriteSyncStateName(WriteSyncState state) {
  switch (state) {
    case WriteSyncState::kUndecided:
      return "undecided";
    case WriteSyncState::kUnsynced:
      return "unsynced";
    case WriteSyncState::kInterleaved:
      return "interleaved";
  }
  return "unknown";
}

// The ring is sized before the checks in the body run, so std::max keeps a zero or negative
// setting from becoming an empty or enormous vector; the KCHECK then reports the bad value.
PatternDetectorNg::PatternDetectorNg(const PatternDetectorNgConfig& config)
    : config_(config),
      max_prefetch_horizon_(kMaxPrefetchHorizon),
      history_(static_cast<size_t>(std::max(config.write_sync_interleave_history_items, 1)), 0) {
  KCHECK(config.max_streams_per_user > 0) << config.max_streams_per_user;
  KCHECK(config.write_sync_interleave_history_items > 0)
      << config.write_sync_interleave_history_items;
}

PatternDetectorNg::~PatternDetectorNg() = default;

// Needs no lock: RemoveStreamsOfUser detaches an entry under the exclusive table lock, so no
// reader can still be working in it.
PatternDetectorNg::ReadUser::~ReadUser() { ReportDetectedPatternsLocked(*this); }

void PatternDetectorNg::SetMaxPrefetchHorizon(int64_t bytes) {
  max_prefetch_horizon_.store(bytes < 1 ? kMaxPrefetchHorizon
                                        : std::min(bytes, kMaxPrefetchHorizon),
                              std::memory_order_relaxed);
}

void PatternDetectorNg::CountDetectedPatternLocked(ReadUser& user, AccessPattern pattern) {
  const auto index = static_cast<size_t>(pattern);
  // A negative value turns into a huge index in the cast, so this one test drops values on both
  // sides of the range.
  if (index >= user.unreported_patterns.size()) return;
  ++user.unreported_patterns[index];
  ++user.unreported_reads;
  // The current read is already counted here, so it goes out with the batch. After ten sequential
  // reads, a random one reports ten and one together; in an unchanging run the 64th read triggers
  // the report.
  if (user.unreported_reads >= kDetectedPatternsBatch || pattern != user.last_counted_pattern) {
    ReportDetectedPatternsLocked(user);
  }
  user.last_counted_pattern = pattern;
}

void PatternDetectorNg::ReportDetectedPatternsLocked(ReadUser& user) {
  if (user.unreported_reads == 0) return;
  StripedCounterArrayMetric<4>& metric = GetPrefetcherDetectedPatternsMetric();
  for (size_t i = 0; i < user.unreported_patterns.size(); ++i) {
    if (user.unreported_patterns[i] != 0) {
      metric.IncrementBy(static_cast<int>(i), user.unreported_patterns[i]);
    }
    user.unreported_patterns[i] = 0;
  }
  user.unreported_reads = 0;
}

int PatternDetectorNg::AccessPatternToEvictScore(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
      return 2;
    case AccessPattern::kRandom:
      return 3;
    case AccessPattern::kExpectingSequential:
      return 1;
    case AccessPattern::kSequential:
      return 0;
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  KLOG_FATAL << "Got invalid access pattern " << AccessPatternName(pattern);
  return 0;
}

// The first stream whose window takes the range wins; failing that, a new stream is added while
// there is room, and after that an existing one is reset for the range. The returned reference
// points to a heap object, so growth of the list does not move it, but it may be used only while
// the list's mutex is held.
SequentialStream& PatternDetectorNg::GetOrCreateStream(StreamList& streams,
                                                       const StreamConfig& stream_config,
                                                       const Range& range) {
  const size_t capacity = static_cast<size_t>(config_.max_streams_per_user);
  if (streams.capacity() < capacity) streams.reserve(capacity);
  for (const std::unique_ptr<SequentialStream>& stream : streams) {
    if (stream->IsInWindow(range)) return *stream;
  }
  if (streams.size() < capacity) {
    streams.push_back(std::make_unique<SequentialStream>(stream_config));
    streams.back()->Reset(range);
    return *streams.back();
  }
  const int64_t now = Clock::Get()->SteadyNow();
  // The list cannot be empty here: it is full, and the constructor insists on a capacity above 0.
  SequentialStream* candidate = streams.front().get();
  bool candidate_expired = candidate->IsExpired(now);
  for (size_t i = 1; i < streams.size(); ++i) {
    SequentialStream* const stream = streams[i].get();
    const bool expired = stream->IsExpired(now);
    bool take = false;
    // An expired stream goes before any live one, whatever its pattern; among expired ones the
    // least recently accessed goes.
    if (candidate_expired) {
      take = expired && stream->GetLastAccessTime() < candidate->GetLastAccessTime();
    } else if (expired) {
      take = true;
    } else {
      const int score = AccessPatternToEvictScore(stream->GetPattern());
      const int candidate_score = AccessPatternToEvictScore(candidate->GetPattern());
      take = score > candidate_score ||
             stream->GetLastAccessTime() < candidate->GetLastAccessTime();
    }
    if (take) {
      candidate = stream;
      candidate_expired = expired;
    }
  }
  candidate->Reset(range);
  return *candidate;
}

void PatternDetectorNg::TakePreopenPrefetch(SequentialStream& stream) {
  // Lets the usual read, with nothing waiting, skip the mutex. A read that just misses a new
  // prefetch leaves it for a later one.
  if (!preopen_waiting_.load(std::memory_order_acquire)) return;
  std::shared_ptr<PrefetchOperation> prefetch;
  {
    MutexLock lock(&preopen_mutex_);
    prefetch = std::move(pending_prefetch_);
    pending_prefetch_.reset();
    preopen_waiting_.store(false, std::memory_order_relaxed);
  }
  // Another read may have taken it first.
  if (prefetch != nullptr) stream.AddPrefetchOperation(std::move(prefetch));
}

// Loops because the entry is added under the exclusive lock but used under the shared one. Between
// the two another thread may remove it, and then the next round adds it again.
PatternDetectorNg::ReadDecision PatternDetectorNg::RecordReadOperation(
    uint64_t user_id, int64_t offset, int64_t length, ReadLatencyFuture latency) {
  if (!IsTrackableRange(offset, length)) return ReadDecision{};
  const Range range(offset, length);
  const int64_t file_size = file_size_.load(std::memory_order_relaxed);
  KCHECK_AS(file_size != -1, "file_size_ != -1") << file_size << " " << name_;
  if (config_.ignore_artificial_user_id) user_id = 0;
  while (true) {
    {
      ShardedReaderLock table_lock(&read_table_mutex_);
      const auto entry = read_users_.find(user_id);
      if (entry != read_users_.end()) {
        ReadUser& user = *entry->second;
        MutexLock lock(&user.mutex);
        SequentialStream& stream = GetOrCreateStream(user.streams, config_.read_stream, range);
        TakePreopenPrefetch(stream);
        // Moving `latency` inside the loop is sound because this branch always returns; a round
        // that finds no entry leaves it untouched.
        stream.RecordRead(range, std::move(latency));
        const AccessPattern pattern = stream.GetPattern();
        CountDetectedPatternLocked(user, pattern);
        // Built in place: no empty handle made to be replaced.
        return ReadDecision{
            stream.MaybePrefetch(file_size,
                                 max_prefetch_horizon_.load(std::memory_order_relaxed)),
            pattern};
      }
    }
    // The handle's first read: its entry is added, then looked up as above.
    auto made = std::make_unique<ReadUser>();
    // Declared after `made`, so the lock is released before an unused entry is freed. When another
    // thread has added the handle meanwhile, try_emplace keeps that entry and its streams.
    ShardedWriterLock table_lock(&read_table_mutex_);
    read_users_.try_emplace(user_id, std::move(made));
  }
}

// The history entry is made before any early return, so skipped and untrackable writes still count
// towards the write/sync state. Its mutex is released before the stream table's is taken.
AccessPattern PatternDetectorNg::RecordWriteOperation(uint64_t user_id, int64_t offset,
                                                      int64_t length, bool skip_stream) {
  {
    MutexLock lock(&history_mutex_);
    PushHistoryLocked(kHistoryWriteValue);
  }
  if (skip_stream || !IsTrackableRange(offset, length)) return AccessPattern::kRandom;
  const Range range(offset, length);
  if (config_.ignore_artificial_user_id) user_id = 0;
  MutexLock lock(&write_mutex_);
  SequentialStream& stream =
      GetOrCreateStream(write_streams_[user_id], config_.write_stream, range);
  stream.RecordAccess(range);
  return stream.GetPattern();
}

void PatternDetectorNg::RecordSyncOperation() {
  MutexLock lock(&history_mutex_);
  PushHistoryLocked(kHistorySyncValue);
}

// Keeps the sum current without rescanning the ring. Once full, `history_next_` points at the
// oldest entry, whose value leaves the sum before being overwritten: with 0, 200, 0, 200 stored
// (sum 400), a new sync replaces the first 0 and gives 600.
void PatternDetectorNg::PushHistoryLocked(int32_t value) {
  const auto capacity = static_cast<int64_t>(history_.size());
  const auto slot = static_cast<size_t>(history_next_);
  if (history_count_ == capacity) history_sum_ -= history_[slot];
  history_[slot] = value;
  history_sum_ += value;
  history_next_ = (history_next_ + 1) % capacity;
  history_count_ = std::min(history_count_ + 1, capacity);
}

WriteSyncState PatternDetectorNg::WriteSyncStateLocked() const {
  // The zero test guards the division below when the configured minimum is 0 or less.
  if (history_count_ < config_.write_sync_interleave_nr_items_undecided || history_count_ == 0) {
    return WriteSyncState::kUndecided;
  }
  const int64_t average = history_sum_ / history_count_;
  // The comparison is strict and the mean is rounded down. With a threshold of 50, three writes
  // and a sync (mean 50) are unsynced, while two writes and a sync (200 / 3 = 66) are interleaved.
  return config_.write_sync_interleave_threshold_percent < average ? WriteSyncState::kInterleaved
                                                                   : WriteSyncState::kUnsynced;
}

WriteSyncState PatternDetectorNg::GetWriteSyncState() {
  MutexLock lock(&history_mutex_);
  return WriteSyncStateLocked();
}

void PatternDetectorNg::RemoveStreamsOfUser(uint64_t user_id) {
  // In this mode all handles share the entry with key 0, so removing it for one would discard the
  // streams of the others.
  if (config_.ignore_artificial_user_id) return;
  // Streams are destroyed outside the locks: they release prefetch operations.
  std::unique_ptr<ReadUser> released_reads;
  StreamList released_writes;
  {
    // The exclusive side waits for reads in progress, which hold the shared side for as long as
    // they use an entry and its mutex.
    ShardedWriterLock lock(&read_table_mutex_);
    auto entry = read_users_.find(user_id);
    if (entry != read_users_.end()) {
      released_reads = std::move(entry->second);
      read_users_.erase(entry);
    }
  }
  {
    MutexLock lock(&write_mutex_);
    auto entry = write_streams_.find(user_id);
    if (entry != write_streams_.end()) {
      released_writes = std::move(entry->second);
      write_streams_.erase(entry);
    }
  }
}

void PatternDetectorNg::SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> prefetch) {
  {
    MutexLock lock(&preopen_mutex_);
    pending_prefetch_.swap(prefetch);
    // The flag follows what is now stored, so passing null withdraws a waiting prefetch.
    preopen_waiting_.store(pending_prefetch_ != nullptr, std::memory_order_release);
  }
  // The one replaced, if any, is released here, outside the mutex.
}

nlohmann::json PatternDetectorNg::StreamsToJson() {
  nlohmann::json json;
  {
    MutexLock lock(&history_mutex_);
    // Without history the keys are left out, which also avoids dividing by zero and lets the
    // result stay null.
    if (history_count_ > 0) {
      json["write_sync_percent"] = history_sum_ / history_count_;
      json["write_sync_interleaved"] = WriteSyncStateName(WriteSyncStateLocked());
    }
  }
  // Runs under the mutex guarding `streams`. Streams with an empty status are left out, but their
  // handle still appears, if need be with an empty array.
  const auto add_streams = [&json](const char* kind, uint64_t user_id, const StreamList& streams) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::unique_ptr<SequentialStream>& stream : streams) {
      nlohmann::json value = stream->ToJson();
      if (value.is_null() || (value.is_object() && value.empty()) ||
          (value.is_array() && value.empty())) {
        continue;
      }
      list.push_back(std::move(value));
    }
    json["streams"][kind][std::to_string(user_id)] = std::move(list);
  };
  {
    // Held across the whole loop, so a handle's first read waits until the listing is done; reads
    // of known handles wait only while their own entry is being listed.
    ShardedReaderLock table_lock(&read_table_mutex_);
    for (const auto& [user_id, user] : read_users_) {
      MutexLock lock(&user->mutex);
      add_streams("read", user_id, user->streams);
    }
  }
  {
    MutexLock lock(&write_mutex_);
    for (const auto& [user_id, streams] : write_streams_) add_streams("write", user_id, streams);
  }
  return json;
}

}  // namespace kelvane
