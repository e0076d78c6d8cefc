/*
 * Defines the four constants that the header declares, each with its option name, default and help
 * text; by default both caches are on, '#' marks file versions and the stricter multi-host
 * consistency applies.
 */
#include "volume/metadata_cache_options.h"

namespace kelvane {

GlobalConstant<bool> kDisableLookupCache("disable-lookup-cache", false,
                                         "Disables the lookup cache");
GlobalConstant<bool> kDisableDentryCache("disable-dentry-cache", false,
                                         "Disables the dentry cache");
GlobalConstant<char> kFileVersionDelimiter("file-version-delimiter", '#',
                                           "Delimiter to address file versions");
GlobalConstant<bool> kImprovedInterhostConsistency(
    "improved-interhost-consistency", true,
    "Enable improved consistency for multiple hosts accessing the same set of files");

}  // namespace kelvane
