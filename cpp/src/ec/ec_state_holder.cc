#include "ec/ec_state_holder.h"

#include "util/logging.h"

namespace kelvane {

int64_t EcStateHolder::GetObjectCommitId(int32_t stripe_no, int64_t object_no) {
  KCHECK(stripe_no >= 0 && object_no >= 0) << "stripe " << stripe_no << " object " << object_no;
  MutexLock lock(&mutex_);
  if (static_cast<size_t>(stripe_no) >= object_commit_ids_.size()) return 0;
  const std::vector<int64_t>& ids = object_commit_ids_[stripe_no];
  return static_cast<size_t>(object_no) < ids.size() ? ids[object_no] : 0;
}

void EcStateHolder::ReflectWrite(int32_t stripe_no, int64_t object_no, int64_t commit_id) {
  KCHECK(stripe_no >= 0 && object_no >= 0) << "stripe " << stripe_no << " object " << object_no;
  MutexLock lock(&mutex_);
  if (static_cast<size_t>(stripe_no) >= object_commit_ids_.size()) {
    object_commit_ids_.resize(stripe_no + 1);
  }
  std::vector<int64_t>& ids = object_commit_ids_[stripe_no];
  if (static_cast<size_t>(object_no) >= ids.size()) ids.resize(object_no + 1, 0);
  ids[object_no] = commit_id;
}

}  // namespace kelvane
