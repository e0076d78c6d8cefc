#include "file/coding_row_manager.h"

#include <algorithm>

namespace kelvane {

CodingRowManager::CodingRowManager(int32_t data_stripes, int32_t code_stripes,
                                   int64_t object_size, int32_t block_size,
                                   int64_t max_open_rows, EcStateHolder* state_holder,
                                   CodedSegment* segment)
    : data_stripes_(data_stripes),
      code_stripes_(code_stripes),
      object_size_(object_size),
      block_size_(block_size),
      // The limit is an option: a value below one still lets a writer open a row.
      max_open_rows_(std::max<int64_t>(1, max_open_rows)),
      state_holder_(state_holder),
      segment_(segment) {}

CodingRowManager::~CodingRowManager() = default;

bool CodingRowManager::HasRows() {
  MutexLock lock(&mutex_);
  return !rows_.empty();
}

void CodingRowManager::Close() {
  MutexLock access(&access_mutex_);
  MutexLock lock(&mutex_);
  rows_.clear();
}

}  // namespace kelvane
