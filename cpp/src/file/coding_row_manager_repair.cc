// The coding rows of a segment's repairs: opened under the segment's flush mutex, so that
// they never wait for a flush-and-commit.
#include "base/scoped_cleanup.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "threads/trace_scope.h"

namespace kelvane {

CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRowForRepair(
    int64_t object_no, AccessPattern access_pattern, const std::string& owner_name) {
  TraceScope trace("CodingRowManager::GetOrCreateLockedCodingRow::begin",
                   "CodingRowManager::GetOrCreateLockedCodingRow::end");
  MutexLock access(&access_mutex_);
  row_openers_.fetch_add(1);
  ScopedCleanup opened([this] { row_openers_.fetch_sub(1); });
  // A reader of the row ends its read without any lock of the segment.
  while (HasReadersUnmutexed(object_no)) read_references_released_.Wait(&access);
  {
    MutexLock lock(&mutex_);
    auto found = coding_rows_.find(object_no);
    if (found != coding_rows_.end()) {
      return CodingRowHolder(this, ReferenceAndLockOutside(&lock, &access, found->second));
    }
  }
  return CreateRow(object_no, /*limit_to_file_size=*/false, /*exclusive=*/false, access_pattern,
                   std::nullopt, owner_name);
}

}  // namespace kelvane
