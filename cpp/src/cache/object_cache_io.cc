#include "cache/object_cache_io.h"

#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_options.h"
#include "cache/prefetch_executor.h"
#include "threads/registered_timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Attempts of a blocking CacheLock before it sleeps on the mutex.
constexpr int kCacheLockSpins = 100;

// The stripe's own wiring: the name and the configuration are read while the members are
// built, before the constructor's body can check anything.
const std::string& CheckedFileId(const ObjectCacheIOParameters& parameters) {
  KCHECK(parameters.file_id != nullptr) << "a stripe cache needs the stripe's name";
  return *parameters.file_id;
}

CacheConfiguration* CheckedConfig(const ObjectCacheIOParameters& parameters) {
  KCHECK(parameters.config != nullptr) << "a stripe cache needs the file's configuration";
  return parameters.config;
}

}  // namespace

// Each open makes one with its shared counts in front: the annex keeps the whole below the
// size from which malloc sweeps its fast bins.
static_assert(sizeof(ObjectCacheIO) + 16 <= 1000);

ObjectCacheIO::ObjectCacheIO(ObjectCacheIOParameters parameters)
    : annex_(std::make_unique<Annex>(Clock::Get()->SteadyCoarseNow() - 5'000'000)),
      file_id_(CheckedFileId(parameters)),
      object_size_(parameters.object_size),
      block_size_(parameters.block_size),
      segment_offset_(parameters.segment_offset),
      stripe_no_(parameters.stripe_no),
      is_ec_file_(parameters.is_ec_file),
      has_object_offset_(parameters.has_object_offset),
      config_(CheckedConfig(parameters)),
      file_size_holder_(parameters.object_size, *parameters.file_id,
                        parameters.config->handle_concurrent_appends(), parameters.file_size_sink,
                        parameters.has_object_offset),
      service_(parameters.storage_service),
      update_segment_size_(std::move(parameters.update_segment_size)),
      direct_operations_(annex_->direct_operations),
      async_prefetch_reads_(annex_->async_prefetch_reads),
      prepare_request_cb_(std::move(parameters.prepare_request_cb)),
      finish_request_cb_(std::move(parameters.finish_request_cb)),
      object_evicted_cb_(std::move(parameters.object_evicted_cb)),
      pagecache_store_cb_(std::move(parameters.pagecache_store_cb)),
      dirty_limit_adjusted_at_(Clock::Get()->SteadyNow()),
      block_checksummer_(parameters.block_checksummer),
      block_metadata_builder_(parameters.block_metadata_builder),
      crypto_(parameters.crypto),
      allocator_(ObjectCacheAllocator::GetInstance()),
      piggyback_truncate_on_write_(kEncryptionPiggybackTruncateOnWrite.IsEnabled()),
      prefetch_tasks_(annex_->prefetch_tasks) {
  // The annex is a block of its own, below the same size.
  static_assert(sizeof(Annex) + 16 <= 1000);
  cache_.reserve(1);

  // Named as in the check's text.
  BlockCrypto* const crypto = crypto_;
  KCHECK((config_->is_file_encrypted() && crypto != nullptr) ||
         (!config_->is_file_encrypted() && crypto == nullptr))
      << "is_file_encrypted=" << config_->is_file_encrypted()
      << " crypto=" << static_cast<const void*>(crypto);
  KCHECK(prepare_request_cb_);
  KCHECK(finish_request_cb_);
  KCHECK(update_segment_size_);

  config_->set_block_caching_threshold(kForceBlockCachingUpToBytes.Get());
}

ObjectCacheIO::CacheLock::CacheLock(ObjectCacheIO* cache, bool try_lock) : cache_(cache) {
  if (try_lock) {
    if (!cache_->cache_mutex_.try_lock()) throw MutexNotAcquiredException();
  } else {
    // The table's lock is held for lookups of a few dozen nanoseconds by every operation of
    // the stripe: a short spin saves the sleep and wake-up of a contended mutex.
    bool locked = false;
    for (int spin = 0; spin < kCacheLockSpins && !locked; ++spin) {
      locked = cache_->cache_mutex_.try_lock();
      if (!locked) __builtin_ia32_pause();
    }
    if (!locked) cache_->cache_mutex_.lock();
  }
  locked_ = true;
}

ObjectCacheIO::CacheLock::CacheLock(ObjectCacheIO* cache, std::try_to_lock_t)
    : cache_(cache), locked_(cache->cache_mutex_.try_lock()) {}

ObjectCacheIO::CacheLock::~CacheLock() {
  if (locked_) unlock();
}

void ObjectCacheIO::CacheLock::unlock() {
  KCHECK(locked_) << "cache_mutex_ released twice";
  cache_->cache_mutex_.unlock();
  locked_ = false;
  cache_->KickPrefetchQueueIfDropped();
}

ObjectCacheIO::DeferredNotifier::~DeferredNotifier() {
  DeferredNotifications notifications;
  {
    CacheLock lock(cache_);
    std::swap(notifications, cache_->annex_->deferred_notifications);
  }
  if (cache_->object_evicted_cb_) {
    for (const int64_t object_no : notifications.evicted_objects) {
      cache_->object_evicted_cb_(object_no);
    }
  }
  if (notifications.size_report.has_value()) {
    cache_->file_size_holder_.NotifySink(*notifications.size_report);
  }
}

void ObjectCacheIO::KickPrefetchQueueIfDropped() {
  if (prefetch_kick_pending_.load(std::memory_order_relaxed) &&
      prefetch_kick_pending_.exchange(false)) {
    AnalyseAndMaybeStartHandlePrefetchQueue();
  }
}

void ObjectCacheIO::StopPrefetching() {
  // Queued handles are released outside the queue's mutex: their release takes the
  // operation's mutex, and the queue's mutex is a leaf.
  // A deque allocates even when empty: only a queue that holds something is taken over.
  std::optional<std::deque<PrefetchOperation::Range>> queued;
  {
    MutexLock queue_lock(&annex_->prefetch_queue_mutex);
    if (!annex_->PrefetchQueueEmpty()) queued.emplace().swap(*annex_->prefetch_queue);
  }
  queued.reset();
  prefetch_tasks_.Join();
}

ObjectCacheIO::~ObjectCacheIO() {
  StopPrefetching();

  // The timer's callback reaches this cache only through a weak reference, so no pass runs
  // any more; unscheduled, the timer is not fired for nothing. After Close there is none
  // left: Close took it away.
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&annex_->eviction_timer_mutex);
    timer = std::move(annex_->eviction_timer);
  }
  if (timer != nullptr) timer->Cancel();
  CacheLock lock(this);
  for (const auto& [object_no, object] : cache_) {
    const bool dirty = object->UpdateDirtyFlag();
    KLOG_ERROR << file_id_ << " object " << object_no << " in cache on close. "
               << "Pinned: " << (object->IsPinned() ? 1 : 0) << " "
               << "dirty: " << (dirty ? 1 : 0);
  }
  // What a failed flush kept (a frozen file keeps its dirty data) cannot be written any more:
  // the objects go, after their last user, instead of taking the process down.
  auto position = cache_.begin();
  while (position != cache_.end()) DropForce(&position);
  KCHECK(cache_.empty()) << cache_.size() << " objects left in the cache of " << file_id_;
}

std::unique_ptr<EncryptDecryptBufferOperations>
ObjectCacheIO::CreateEncryptDecryptBufferOperations(int64_t object_no,
                                                    int32_t first_block_in_object,
                                                    int64_t start_offset) {
  KCHECK(crypto_ != nullptr) << "encrypting buffers of the unencrypted stripe " << file_id_;
  // Throws before any buffer exists when the tweak would not fit.
  const int32_t start_block =
      EncryptionBlockNumber(object_no, first_block_in_object, object_size_, block_size_);
  return std::make_unique<EncryptDecryptBufferOperations>(start_offset, start_block,
                                                          block_size_, crypto_);
}

std::unique_ptr<DecryptRpcBufferOperations> ObjectCacheIO::CreateDecryptRpcBufferOperations(
    int64_t object_no, int32_t first_block_in_object, int64_t start_offset) {
  KCHECK(crypto_ != nullptr) << "decrypting buffers of the unencrypted stripe " << file_id_;
  const int32_t start_block =
      EncryptionBlockNumber(object_no, first_block_in_object, object_size_, block_size_);
  return std::make_unique<DecryptRpcBufferOperations>(start_offset, start_block, block_size_,
                                                      crypto_);
}

int64_t ObjectCacheIO::MapObjectNumber(int64_t object_no) const {
  if (!has_object_offset_) return object_no;
  using obj_t = int64_t;  // named as in the check's text
  KCHECK(object_no >= 0 && object_no < std::numeric_limits<obj_t>::max())
      << "object " << object_no << " of " << file_id_;
  return object_no + 1;
}

FileSizeRecord ObjectCacheIO::GetCurrentLocalFileSize() {
  KCHECK(file_size_holder_.file_size_initialized()) << file_id_;
  return file_size_holder_.GetFileSize();
}

FileSizeRecord ObjectCacheIO::GetFileSizeRecordForOffset(int64_t /*offset*/) {
  return GetCurrentLocalFileSize();
}

FileSizeRecord ObjectCacheIO::GetCurrentLocalRealFileSize() {
  KCHECK(file_size_holder_.file_size_initialized()) << file_id_;
  return file_size_holder_.GetRealFileSize();
}

void ObjectCacheIO::AbsorbWriteResponse(const pbrpc::OSDWriteResponse& response) {
  file_size_holder_.Update(response, /*suppress_truncate_warning=*/false, /*quiet=*/true);
  file_size_holder_.NotifySink(response);
}

}  // namespace kelvane
