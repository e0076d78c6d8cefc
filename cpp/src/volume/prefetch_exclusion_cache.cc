#include "volume/prefetch_exclusion_cache.h"

#include <cstdlib>

namespace kelvane {

std::vector<std::string> PrefetchExclusionCache::ParseExcludedNames(const std::string&) { std::abort(); }
PrefetchExclusionCache::PrefetchExclusionCache(std::vector<std::string>) { std::abort(); }
bool PrefetchExclusionCache::MayTriggerPrefetch(int32_t) { std::abort(); }
bool PrefetchExclusionCache::Lookup(int32_t, std::string*, bool*) { std::abort(); }
bool PrefetchExclusionCache::Store(int32_t, const std::string&) { std::abort(); }
void PrefetchExclusionCache::SetValidity(int64_t) { std::abort(); }
std::string PrefetchExclusionCache::ReadCommandWord(int32_t) { std::abort(); }

}  // namespace kelvane
