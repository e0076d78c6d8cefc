// Placeholder bodies until the real ones land.
#include "util/open_file_info.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

void OpenFileInfo::SetOpenState(int64_t, int32_t, const pbrpc::FileLayout&, const std::string&, int64_t) { KELVANE_PLACEHOLDER; }
void OpenFileInfo::SetLastUpdateError(const std::string&) { KELVANE_PLACEHOLDER; }
int64_t OpenFileInfo::last_update_ms() const { KELVANE_PLACEHOLDER; }
std::string OpenFileInfo::access() const { KELVANE_PLACEHOLDER; }
int64_t OpenFileInfo::capability_expiry_ms() const { KELVANE_PLACEHOLDER; }
pbrpc::FileLayout OpenFileInfo::layout() const { KELVANE_PLACEHOLDER; }
std::string OpenFileInfo::external_location() const { KELVANE_PLACEHOLDER; }
int64_t OpenFileInfo::external_location_expiry_ms() const { KELVANE_PLACEHOLDER; }
std::string OpenFileInfo::last_update_error() const { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
