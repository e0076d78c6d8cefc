/*
 * Moves the duty of giving a row or a read registration back from one handle to another, so that
 * each is given back once. Every move empties its source, and a release works on fields it has
 * already cleared, which makes a second release harmless. A read reference starts either
 * registered or with a row; an upgrade first ends the registration through `PrepareForUpgrade`,
 * then hands in the locked row through `Upgrade`.
 */
#include "file/coding_row_holder.h"

#include <utility>

#include "file/coding_row_manager.h"
#include "util/logging.h"

namespace kelvane {

CodingRowHolder::CodingRowHolder(CodingRowManager* manager, CodingRow* row)
    : coding_row_manager_(manager), coding_row_(row) {
  KCHECK(coding_row_manager_ != nullptr);
  KCHECK(coding_row_ != nullptr);
}

CodingRowHolder::CodingRowHolder(CodingRowHolder&& other) noexcept
    : coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_(std::exchange(other.coding_row_, nullptr)),
      dirty_(std::exchange(other.dirty_, false)) {}

CodingRowHolder& CodingRowHolder::operator=(CodingRowHolder&& other) noexcept {
  if (this == &other) return *this;
  // Overwriting a held row would lose the only record that it must be unlocked and unreferenced.
  KCHECK(coding_row_ == nullptr);
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_ = std::exchange(other.coding_row_, nullptr);
  dirty_ = std::exchange(other.dirty_, false);
  return *this;
}

void CodingRowHolder::Release() {
  // The fields are emptied before the manager is called, because a clean release can delete the
  // row.
  CodingRowManager* manager = std::exchange(coding_row_manager_, nullptr);
  CodingRow* row = std::exchange(coding_row_, nullptr);
  const bool dirty = std::exchange(dirty_, false);
  if (manager == nullptr) return;
  if (dirty) {
    manager->ReleaseDirtyRow(row);
  } else {
    manager->ReleaseRow(row, /*trigger_commit=*/false, /*release_mode=*/0);
  }
}

CodingRowReadReference::CodingRowReadReference(int64_t basefile_object_no,
                                               CodingRowManager* manager, bool fast)
    : basefile_object_no_(basefile_object_no), fast_(fast), coding_row_manager_(manager) {}

CodingRowReadReference::CodingRowReadReference(CodingRowHolder holder)
    : coding_row_holder_(std::move(holder)) {}

CodingRowReadReference::CodingRowReadReference(CodingRowReadReference&& other) noexcept
    : basefile_object_no_(std::exchange(other.basefile_object_no_, -1)),
      fast_(std::exchange(other.fast_, false)),
      coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_holder_(std::move(other.coding_row_holder_)) {}

CodingRowReadReference& CodingRowReadReference::operator=(
    CodingRowReadReference&& other) noexcept {
  if (this == &other) return *this;
  basefile_object_no_ = other.basefile_object_no_;
  fast_ = std::exchange(other.fast_, false);
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_holder_ = std::move(other.coding_row_holder_);
  return *this;
}

CodingRowReadReference::~CodingRowReadReference() {
  // Still registered means no upgrade took place, so there is a reader count to take back and no
  // row to release.
  if (coding_row_manager_ != nullptr) {
    KCHECK(!coding_row_holder_);
    coding_row_manager_->ReleaseReadReference(basefile_object_no_, fast_);
  }
  coding_row_holder_.Release();
}

CodingRow* CodingRowReadReference::operator->() const {
  KCHECK(coding_row_holder_);
  return coding_row_holder_.get();
}

void CodingRowReadReference::PrepareForUpgrade() {
  KCHECK(!coding_row_holder_);
  // With the manager cleared, the destructor does not end the registration a second time if
  // getting the row throws before `Upgrade`.
  coding_row_manager_ = nullptr;
  fast_ = false;
}

void CodingRowReadReference::Upgrade(CodingRowHolder holder) {
  KCHECK(coding_row_manager_ == nullptr);
  coding_row_holder_ = std::move(holder);
}

}  // namespace kelvane
