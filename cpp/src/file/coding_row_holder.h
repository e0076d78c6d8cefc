// The handles through which writers and readers of a coded segment use coding rows:
// `CodingRowHolder` holds one locked, referenced row; `CodingRowReadReference` is either a
// registered read reference on an object number (which keeps writers of that row away) or a
// locked row. Both give the row back to the `CodingRowManager` when destroyed.
//
// Made by the manager only. A handle is used by one thread at a time and has no lock of its
// own; its release takes the manager's locks.
#pragma once

#include <cstdint>

namespace kelvane {

class CodingRow;
class CodingRowManager;

class CodingRowHolder {
 public:
  CodingRowHolder() = default;
  // Fatal for a null manager or row. The manager has referenced and locked the row.
  CodingRowHolder(CodingRowManager* manager, CodingRow* row);
  CodingRowHolder(CodingRowHolder&& other) noexcept;
  // Fatal unless this holder is empty; self-assignment does nothing.
  CodingRowHolder& operator=(CodingRowHolder&& other) noexcept;
  CodingRowHolder(const CodingRowHolder&) = delete;
  CodingRowHolder& operator=(const CodingRowHolder&) = delete;
  ~CodingRowHolder() { Release(); }

  // The release treats the row as dirty (the manager may start its write-back).
  void MarkDirty() { dirty_ = true; }
  CodingRow* get() const { return coding_row_; }
  CodingRow* operator->() const { return coding_row_; }
  explicit operator bool() const { return coding_row_ != nullptr; }
  // Gives the row back (dirty or clean release); the holder is empty afterwards.
  void Release();

 private:
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRow* coding_row_ = nullptr;
  bool dirty_ = false;
};

class CodingRowReadReference {
 public:
  // A registered read reference, already counted by the manager (`fast`: in its lock-free
  // reader counts instead of its table).
  CodingRowReadReference(int64_t basefile_object_no, CodingRowManager* manager,
                         bool fast = false);
  // A reference holding a locked row.
  explicit CodingRowReadReference(CodingRowHolder holder);
  CodingRowReadReference(CodingRowReadReference&& other) noexcept;
  CodingRowReadReference& operator=(CodingRowReadReference&& other) noexcept;
  CodingRowReadReference(const CodingRowReadReference&) = delete;
  CodingRowReadReference& operator=(const CodingRowReadReference&) = delete;
  // Ends the registration, or gives the held row back.
  ~CodingRowReadReference();

  // Fatal unless a row is held.
  CodingRow* operator->() const;
  explicit operator bool() const { return static_cast<bool>(coding_row_holder_); }
  // Called by the manager after it removed the registration (fatal while holding a row).
  void PrepareForUpgrade();
  // Takes the locked row (fatal while still registered).
  void Upgrade(CodingRowHolder holder);
  int64_t basefile_object_no() const { return basefile_object_no_; }
  bool IsRegistered() const { return coding_row_manager_ != nullptr; }
  bool fast() const { return fast_; }

 private:
  int64_t basefile_object_no_ = -1;
  bool fast_ = false;
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRowHolder coding_row_holder_;
};

}  // namespace kelvane
