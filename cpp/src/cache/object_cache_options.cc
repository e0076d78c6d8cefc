/*
 * Gives the tuning constants their registered name, default value and help text, in that order,
 * for the variables that the header declares extern. Nothing here acts on a value: a reader calls
 * Get() on the variable, as PrefetchExecutor does. A type changed here has to change in the
 * header's declaration too, or the two no longer compile together.
 */
#include "cache/object_cache_options.h"

// The shared library links the whole core archive, so these register at load even when no
// code of this file is referenced.

namespace kelvane {

GlobalConstant<bool> kDisableQuorumRead("disable-quorum-read", false, "Disable quorum read");
GlobalConstant<bool> kSendDirectFlag("send-direct-flag", true, "Send direct flag with IO");
GlobalConstant<bool> kEnableExperimentalPagecacheInjection(
    "enable-experimental-pagecache-injection", false, "Enable injecting data into the pagecache.");
GlobalConstant<bool> kForceBlockLevelCaching("force-block-level-caching", false,
                                             "Force block level caching.");
// The value is an int, so the limit cannot go above 2147483647; the default of 2097152 bytes is 2
// MiB.
GlobalConstant<int> kQuorumReadFileSizeLimit("quorum-read-file-size-limit", 2097152,
                                             "Maximum file size to read data with quorum reads");
GlobalConstant<bool> kVerifyCrcAfterRead("verify-crc-after-read", true, "Verify CRC after read");
GlobalConstant<int> kThreadsPagecache(
    "threads.pagecache", 4,
    "Number of worker threads that synchronously push data into the pagecache.");
GlobalConstant<int> kForceBlockCachingUpToBytes(
    "force-block-caching-up-to-bytes", 131072,
    "Do block level caching if first IO is smaller than this");
GlobalConstant<long> kCacheCleanupIntervalS("cache-cleanup-interval-s", 5,
                                            "Interval to cleanup object cache");
GlobalConstant<long> kEvictPrefetchedDataTimeoutS("evict-prefetched-data-timeout-s", 60,
                                                  "Interval to cleanup object cache");
GlobalConstant<int> kCacheCleanupDirtyDataTimeoutS(
    "cache-cleanup-dirty-data-timeout-s", 5,
    "Time after which dirty cached data is written back automatically");
GlobalConstant<int> kCacheCleanupBypassSwitcherTimeoutS(
    "cache-cleanup-bypass-switcher-timeout-s", 5,
    "Time after witch unused bypass switchers are removed");
// Counted in milliseconds, unlike the options above whose names end in "-s": 1000 is one second
// here but would be almost 17 minutes there.
GlobalConstant<long> kCacheMaxWritebackDelayMs(
    "cache-max-writeback-delay-ms", 1000,
    "Maximum time that a writeback may be delayed after the last access of the object before "
    "creating backpressure and synchronously writing it back.");
GlobalConstant<long> kCacheMaxDirtyObjects("cache-max-dirty-objects", 600,
                                           "Maximum number of dirty objects that the cache can "
                                           "hold.");
// 6553600 bytes are 6.25 MiB.
GlobalConstant<int> kPagecacheInjectionThresholdBytes(
    "pagecache-injection-threshold-bytes", 6553600,
    "Do not inject the fastread object if it is smaller than this.");
GlobalConstant<bool> kEnableUnalignedDirectIo(
    "enable-unaligned-direct-io", true,
    "Offloads read-modify-write cycles for unaligned write to data service");
// PrefetchExecutor reads this once, when it creates its pool, so a later change does not resize
// the pool; 0 or a negative value gives one thread.
GlobalConstant<int> kThreadsPrefetch("threads.prefetch", 192,
                                     "Number of threads for the prefetch executor");

FeatureFlag kEncryptionPiggybackTruncateOnWrite("encryption_piggyback_truncate_on_write", true);

}  // namespace kelvane
