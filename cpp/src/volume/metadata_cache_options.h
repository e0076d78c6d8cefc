// The internal options of the metadata cache (global constants of "Internal Options"),
// registered at load and read at every use.
#pragma once

#include "base/global_constant.h"

namespace kelvane {

// "disable-lookup-cache": LowlevelMetadataCache::Lookup always misses.
extern GlobalConstant<bool> kDisableLookupCache;
// "disable-dentry-cache": LowlevelMetadataCache::GetDirEntries always misses.
extern GlobalConstant<bool> kDisableDentryCache;
// "file-version-delimiter": names that may address a file version (the delimiter is their
// second-to-last byte) are never answered as absent from a listing.
extern GlobalConstant<char> kFileVersionDelimiter;
// "improved-interhost-consistency": an entry withholds a stat and listing that another host
// may still be changing.
extern GlobalConstant<bool> kImprovedInterhostConsistency;

}  // namespace kelvane
