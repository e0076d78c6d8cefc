// `EcStateHolder`: the erasure-coding state of one coded segment. For now it keeps what the
// object cache needs of it: the object commit ids of each stripe, read as the expected commit
// id when the end-of-file object of a coded stripe is rewritten for a truncation, and updated
// with the commit id that rewrite carried.
//
// Owned by its segment and never copied. Thread-safe: every operation takes mutex_.
#pragma once

#include <cstdint>
#include <vector>

#include "threads/mutex.h"

namespace kelvane {

class EcStateHolder {
 public:
  EcStateHolder() = default;
  virtual ~EcStateHolder() = default;
  EcStateHolder(const EcStateHolder&) = delete;
  EcStateHolder& operator=(const EcStateHolder&) = delete;

  // The stripe's commit id of the object; 0 when the stripe's list is shorter.
  int64_t GetObjectCommitId(int32_t stripe_no, int64_t object_no);
  // Records that the object of the stripe now carries `commit_id`; a shorter list is padded
  // with zeros up to the object.
  void ReflectWrite(int32_t stripe_no, int64_t object_no, int64_t commit_id);

 private:
  Mutex mutex_;
  // Per stripe, the object commit ids by object number; guarded by mutex_.
  std::vector<std::vector<int64_t>> object_commit_ids_;
};

}  // namespace kelvane
