/*
 * Sets up the cache, keeps its table within bounds and holds two small caches beside it: the
 * volume statistics and the known caller addresses. The constructor fixes the maximum and arms a
 * timer; each timer run drops expired entries, calls ForceEvict when the table is still too large,
 * and re-arms itself. ForceEvict makes staged EvictPass calls until enough entries are gone or its
 * limits run out. The TTLs are atomics loaded anew by each run, pass or read, so a configuration
 * change applies from the next load.
 */
#include "volume/lowlevel_metadata_cache.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/cpu_set.h"
#include "base/memory_limit.h"
#include "base/string_util.h"
#include "metrics/qualified_metric.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/metadata_cache_metrics.h"

namespace kelvane {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kStripesPerCpu = 20;
// ForceEvict takes these limits in this order and goes on to the next one only when the rounds
// before it freed too few entries.
constexpr uint32_t kEvictionUsageLimits[] = {10, kEntryUsageLimit / 2, kEntryUsageLimit};
// Above this TTL the eviction message also suggests a shorter one.
constexpr int64_t kLongTtlMs = 60000;

// Both messages appear once per process, shared by every volume's cache.
std::atomic<bool> sizing_logged{false};
std::atomic<bool> eviction_logged{false};

// Grows with the processors and is capped at the initial table size: 8 CPUs give 160 stripes, and
// the cap of 65536 takes hold from 3277 CPUs on.
uint64_t NumberOfStripes() {
  const int64_t cpus = std::max(1, GetNumberOfUsableCpus());
  return static_cast<uint64_t>(
      std::min<int64_t>(kStripesPerCpu * cpus, LowlevelMetadataCache::kInitialTableSize));
}

int64_t NowMs() { return Clock::Get()->GetRealtimeCoarseMillis(); }

}  // namespace

// Available memory is queried only for a negative option, the one case that uses it. The timer's
// callback captures this before table_ and ttl_ms_ are built, so the timer may be armed only in
// the body, when every member exists.
LowlevelMetadataCache::LowlevelMetadataCache(std::string volume_uuid, int64_t max_entries_option,
                                             int64_t ttl_ms)
    : volume_uuid_(std::move(volume_uuid)),
      max_entries_(ComputeMaxEntries(max_entries_option,
                                     max_entries_option < 0 ? GetAvailableMemoryBytes() : 0)),
      cleanup_timer_(std::make_shared<RegisteredTimer>(
          "LowlevelMetadataCache::PerformPeriodicCleanup", [this] { PerformPeriodicCleanup(); })),
      table_(NumberOfStripes(), kInitialTableSize),
      ttl_ms_(ttl_ms) {
  GetDefaultTimer()->ScheduleWithDefaultJitter(cleanup_timer_, kCleanupPeriodMs);
}

LowlevelMetadataCache::LowlevelMetadataCache(std::string volume_uuid, int64_t max_entries_option)
    : LowlevelMetadataCache(std::move(volume_uuid), max_entries_option, kDefaultTtlMs) {}

// The default option is positive, so this path takes 1000000 entries as given and never sizes by
// memory.
LowlevelMetadataCache::LowlevelMetadataCache(std::string volume_uuid)
    : LowlevelMetadataCache(std::move(volume_uuid), kDefaultMaxEntriesOption, kDefaultTtlMs) {}

LowlevelMetadataCache::~LowlevelMetadataCache() {
  // Cancel waits for a cleanup still running, so the table is no longer walked below. That
  // cleanup may have re-armed the timer meanwhile: the second Cancel unschedules it again.
  cleanup_timer_->Cancel();
  cleanup_timer_->Cancel();
  GetMetadataCacheMetrics().size.DecrementBy(table_.size());
}

int64_t LowlevelMetadataCache::ComputeMaxEntries(int64_t max_entries_option,
                                                 int64_t available_memory_bytes) {
  // Only negative options go on to the memory steps; 0 is returned as it is and turns the cache
  // off. A bound belongs to the larger step: exactly 8 GiB gives 500000 entries, one byte less
  // gives 200000.
  if (max_entries_option >= 0) return max_entries_option;
  int64_t entries;
  if (available_memory_bytes < 4 * kGiB) {
    entries = 100000;
  } else if (available_memory_bytes < 8 * kGiB) {
    entries = 200000;
  } else if (available_memory_bytes < 16 * kGiB) {
    entries = 500000;
  } else {
    entries = 1000000;
  }
  if (!sizing_logged.exchange(true)) {
    KLOG_INFO << "Setting metadata cache size to " << entries
              << " based on available system memory of " << FormatBytes(available_memory_bytes, 0);
  }
  return entries;
}

// A field is taken over only when present and different, so the same configuration delivered again
// neither stores nor logs. The fields are stored one by one: a concurrent reader can see the new
// TTL together with the old negative TTL.
void LowlevelMetadataCache::UpdateVolumeConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  bool changed = false;
  if (configuration.has_cache_ttl_ms() && configuration.cache_ttl_ms() != ttl_ms_.load()) {
    ttl_ms_.store(configuration.cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_negative_cache_ttl_ms() &&
      configuration.negative_cache_ttl_ms() != negative_ttl_ms_.load()) {
    negative_ttl_ms_.store(configuration.negative_cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_enable_write_back_cache() &&
      configuration.enable_write_back_cache() != enable_write_back_cache_.load()) {
    enable_write_back_cache_.store(configuration.enable_write_back_cache());
    changed = true;
  }
  if (!changed) return;
  std::string text = configuration.ShortDebugString();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  KLOG_INFO << "Changed metadata cache configuration for volume " << volume_uuid_ << " to " << text;
}

void LowlevelMetadataCache::PerformPeriodicCleanup() {
  // Loaded once, so the whole sweep judges its entries by the same time and TTLs.
  const int64_t now = NowMs();
  const int64_t ttl = ttl_ms_.load();
  const int64_t negative_ttl = negative_ttl_ms_.load();
  const int64_t removed =
      table_.IterateAndMaybeErase([&](LowlevelStatCacheEntry* entry, const Key& /*key*/) {
        return entry->ShouldEvict(0, 0, now, ttl, negative_ttl);
      });
  GetMetadataCacheMetrics().size.DecrementBy(removed);
  if (table_.size() > max_entries_) ForceEvict();
  // Re-arming comes last, so the next run is scheduled only when this one has finished its work.
  cleanup_timer_->RescheduleWithDefaultJitter(kCleanupPeriodMs);
}

void LowlevelMetadataCache::ForceEvict() {
  const int64_t excess = table_.size() - max_entries_;
  if (excess < 0) return;
  // The extra percent leaves room for inserts before the next eviction. With a maximum of 100000
  // and 100500 entries, the excess is 500 and the goal 1500, which leaves 99000. Below a maximum
  // of 100 the margin rounds down to 0.
  int64_t goal = excess + max_entries_ / 100;
  // The UUID comes from the registry: it must not break the qualifier's syntax.
  GetMetadataCacheMetrics().too_small.IncrementBy(
      "volume-uuid=" + SanitizeQualifierValue(volume_uuid_), 1);
  const int64_t ttl = ttl_ms_.load();
  if (!eviction_logged.exchange(true)) {
    KLOG_INFO << "The size of the metadata cache may be too small for efficient "
              << "use with metadata heavy workloads. It had to evict entries before"
              << " their time-to-live of " << ttl / 1000
              << " seconds ended, because it reached its maximum size of " << max_entries_
              << " entries. Increase the size with --metadata-cache-size "
              << (ttl > kLongTtlMs ? " or reduce the time-to-live with a policy" : "")
              << " if needed.";
  }
  const std::array<int64_t, 3> idle_ages = {ttl / 3, 2 * (ttl / 3), ttl};
  for (uint32_t usage_limit : kEvictionUsageLimits) {
    for (int64_t age : idle_ages) {
      goal -= EvictPass(usage_limit, NowMs() - age);
    }
    // Tested only after all three ages of a usage limit, so a round can remove more than the goal
    // asks for.
    if (goal <= 0) break;
  }
}

int64_t LowlevelMetadataCache::EvictPass(uint32_t usage_limit, int64_t idle_cutoff_ms) {
  const int64_t now = NowMs();
  const int64_t ttl = ttl_ms_.load();
  const int64_t negative_ttl = negative_ttl_ms_.load();
  const int64_t removed =
      table_.IterateAndMaybeErase([&](LowlevelStatCacheEntry* entry, const Key& /*key*/) {
        return entry->ShouldEvict(usage_limit, idle_cutoff_ms, now, ttl, negative_ttl);
      });
  GetMetadataCacheMetrics().size.DecrementBy(removed);
  return removed;
}

bool LowlevelMetadataCache::GetVolumeStat(dir::StatVolumeResponse::StatRecord* record) {
  const int64_t ttl = ttl_ms_.load();
  MutexLock lock(&volume_stat_mutex_);
  // A stamp of 0 means that nothing was stored yet. The last millisecond still counts: stored at
  // 50000 with a TTL of 10000, the record is a hit at 60000 and a miss at 60001.
  if (volume_stat_stored_at_ == 0 || ttl <= 0 || volume_stat_stored_at_ + ttl < NowMs()) {
    return false;
  }
  *record = volume_stat_;
  return true;
}

void LowlevelMetadataCache::UpdateVolumeStat(const dir::StatVolumeResponse::StatRecord& record) {
  // Record and stamp change under one lock, so a reader never pairs old statistics with a new
  // stamp.
  MutexLock lock(&volume_stat_mutex_);
  volume_stat_ = record;
  volume_stat_stored_at_ = NowMs();
}

bool LowlevelMetadataCache::IsKnownCallerIp(const std::string& caller_ip) const {
  ReaderLock lock(&known_ips_mutex_);
  return known_caller_ips_.contains(caller_ip);
}

void LowlevelMetadataCache::AddKnownCallerIp(const std::string& caller_ip) {
  if (caller_ip.empty()) return;
  {
    // The shared lock settles the case of an address already entered without holding up other
    // readers. Another thread may insert the same address between the two locks; the set ignores
    // duplicates, so no second test is needed.
    ReaderLock lock(&known_ips_mutex_);
    if (known_caller_ips_.contains(caller_ip)) return;
  }
  WriterLock lock(&known_ips_mutex_);
  known_caller_ips_.insert(caller_ip);
}

}  // namespace kelvane
