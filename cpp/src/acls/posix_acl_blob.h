// The kernel's binary form of a POSIX ACL ("system.posix_acl_access" and
// "system.posix_acl_default"): a little-endian u32 version 2, then 8-byte entries of u16 tag,
// u16 perm (read 4, write 2, execute 1) and u32 id. `PosixAcl` assembles one blob in the
// kernel's entry order; `PosixAclEntry` is one decoded entry with its resolved name;
// `PosixAclTagSet` is the set of tags seen. Value types; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kelvane {

inline constexpr uint32_t kPosixAclVersion = 2;
inline constexpr uint32_t kPosixAclNoId = 4294967295u;
inline constexpr size_t kPosixAclHeaderSize = 4;
inline constexpr size_t kPosixAclEntrySize = 8;

// Tags (ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER).
inline constexpr uint16_t kPosixAclOwnerTag = 1;
inline constexpr uint16_t kPosixAclUserTag = 2;
inline constexpr uint16_t kPosixAclOwningGroupTag = 4;
inline constexpr uint16_t kPosixAclGroupTag = 8;
inline constexpr uint16_t kPosixAclMaskTag = 16;
inline constexpr uint16_t kPosixAclOtherTag = 32;

// The tags seen, as the OR of their values.
class PosixAclTagSet {
 public:
  void Add(uint16_t tag) { bits_ |= tag; }
  bool HasOwner() const { return (bits_ & kPosixAclOwnerTag) != 0; }
  bool HasOwningGroup() const { return (bits_ & kPosixAclOwningGroupTag) != 0; }
  bool HasMask() const { return (bits_ & kPosixAclMaskTag) != 0; }
  bool HasOthers() const { return (bits_ & kPosixAclOtherTag) != 0; }
  // All of owner, owning group and others.
  bool IsComplete() const;
  // Exactly owner, owning group and others.
  bool IsMinimal() const;
  bool IsEmpty() const { return bits_ == 0; }
  void Clear() { bits_ = 0; }
  uint16_t bits() const { return bits_; }

 private:
  uint16_t bits_ = 0;
};

// One blob being assembled.
class PosixAcl {
 public:
  // Tags 1, 4, 16, 32 set their perm (a later call overwrites); tags 2 and 8 insert or
  // overwrite the named entry of `id`; every tag, also an unknown one, joins present().
  void AddEntry(uint16_t tag, uint16_t perm, uint32_t id);

  // 4 + 8 x (3 + named users + named groups + 1 when present() has the mask).
  size_t SerializedSize() const;
  // Writes SerializedSize() bytes to `buffer`: version; owner; named users by ascending uid;
  // owning group; named groups by ascending gid; the mask when present; others. The three
  // base entries are always written (perm 0 when never added).
  void Serialize(uint8_t* buffer) const;

  const PosixAclTagSet& present() const { return present_; }
  size_t named_user_count() const { return users_.size(); }
  size_t named_group_count() const { return groups_.size(); }

 private:
  uint16_t owner_perm_ = 0;
  uint16_t group_perm_ = 0;
  uint16_t mask_perm_ = 0;
  uint16_t other_perm_ = 0;
  std::map<uint32_t, uint16_t> users_;
  std::map<uint32_t, uint16_t> groups_;
  PosixAclTagSet present_;
};

// One decoded entry. Built from (tag, perm, id), it resolves the name of tags 2 and 8 through
// the host user mapping (uncached; an unknown id throws as the mapping does); the name stays
// empty for the other tags and when the mapping answers "-1".
class PosixAclEntry {
 public:
  PosixAclEntry(uint16_t tag, uint16_t perm, uint32_t id);

  uint16_t tag() const { return tag_; }
  uint16_t perm() const { return perm_; }
  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }

  // Writes the 8 little-endian bytes (tag, perm, id) at buffer + position.
  void WriteTo(uint8_t* buffer, size_t position) const;

 private:
  uint16_t tag_;
  uint16_t perm_;
  uint32_t id_;
  std::string name_;
};

}  // namespace kelvane
