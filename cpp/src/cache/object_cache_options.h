// The tuning options of the object cache (global constants of the "Internal Options" group,
// registered at load) and its one feature flag. Read at each use unless the reader says it
// samples the value. Thread-safe.
#pragma once

#include "base/feature_flag.h"
#include "base/global_constant.h"

namespace kelvane {

extern GlobalConstant<bool> kDisableQuorumRead;                     // "disable-quorum-read"
extern GlobalConstant<bool> kSendDirectFlag;                        // "send-direct-flag"
// "enable-experimental-pagecache-injection"
extern GlobalConstant<bool> kEnableExperimentalPagecacheInjection;
extern GlobalConstant<bool> kForceBlockLevelCaching;               // "force-block-level-caching"
extern GlobalConstant<int> kQuorumReadFileSizeLimit;          // "quorum-read-file-size-limit"
extern GlobalConstant<bool> kVerifyCrcAfterRead;                    // "verify-crc-after-read"
extern GlobalConstant<int> kThreadsPagecache;                       // "threads.pagecache"
// "force-block-caching-up-to-bytes"
extern GlobalConstant<int> kForceBlockCachingUpToBytes;
extern GlobalConstant<long> kCacheCleanupIntervalS;               // "cache-cleanup-interval-s"
// "evict-prefetched-data-timeout-s"
extern GlobalConstant<long> kEvictPrefetchedDataTimeoutS;
// "cache-cleanup-dirty-data-timeout-s"
extern GlobalConstant<int> kCacheCleanupDirtyDataTimeoutS;
// "cache-cleanup-bypass-switcher-timeout-s"
extern GlobalConstant<int> kCacheCleanupBypassSwitcherTimeoutS;
extern GlobalConstant<long> kCacheMaxWritebackDelayMs;        // "cache-max-writeback-delay-ms"
extern GlobalConstant<long> kCacheMaxDirtyObjects;                 // "cache-max-dirty-objects"
// "pagecache-injection-threshold-bytes"
extern GlobalConstant<int> kPagecacheInjectionThresholdBytes;
extern GlobalConstant<bool> kEnableUnalignedDirectIo;           // "enable-unaligned-direct-io"
extern GlobalConstant<int> kThreadsPrefetch;                         // "threads.prefetch"

// "encryption_piggyback_truncate_on_write", enabled by default; sampled per stripe cache.
extern FeatureFlag kEncryptionPiggybackTruncateOnWrite;

}  // namespace kelvane
