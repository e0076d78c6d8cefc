/*
 * Builds the kernel's POSIX ACL bytes in two ways that share WriteEntry. PosixAcl gathers entries
 * in any order through AddEntry; a caller then asks SerializedSize for the length, provides a
 * buffer that large and calls Serialize, which puts the entries in order. PosixAclEntry instead
 * resolves its name once, on construction, and writes itself at a given position.
 */
#include "acls/posix_acl_blob.h"

#include "acls/system_user_mapping_unix.h"

namespace kelvane {

namespace {

constexpr uint16_t kBaseTags = kPosixAclOwnerTag | kPosixAclOwningGroupTag | kPosixAclOtherTag;

void WriteLittleEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void WriteLittleEndian32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The one writer of an entry's 8 bytes, for the blob and for single entries.
void WriteEntry(uint8_t* out, uint16_t tag, uint16_t perm, uint32_t id) {
  WriteLittleEndian16(out, tag);
  WriteLittleEndian16(out + 2, perm);
  WriteLittleEndian32(out + 4, id);
}

}  // namespace

bool PosixAclTagSet::IsComplete() const { return (bits_ & kBaseTags) == kBaseTags; }

// Equality, not a subset test: a named, mask or unknown tag in the set makes this false although
// IsComplete may still be true.
bool PosixAclTagSet::IsMinimal() const { return bits_ == kBaseTags; }

void PosixAcl::AddEntry(uint16_t tag, uint16_t perm, uint32_t id) {
  switch (tag) {
    case kPosixAclOwnerTag:
      owner_perm_ = perm;
      break;
    case kPosixAclUserTag:
      users_[id] = perm;
      break;
    case kPosixAclOwningGroupTag:
      group_perm_ = perm;
      break;
    case kPosixAclGroupTag:
      groups_[id] = perm;
      break;
    case kPosixAclMaskTag:
      mask_perm_ = perm;
      break;
    case kPosixAclOtherTag:
      other_perm_ = perm;
      break;
    default:
      break;
  }
  present_.Add(tag);
}

size_t PosixAcl::SerializedSize() const {
  // Must count exactly what Serialize writes, since Serialize has no bound of its own. One named
  // user plus a mask gives 3 + 1 + 0 + 1 = 5 entries, so 4 + 8 x 5 = 44 bytes.
  const size_t entries = 3 + users_.size() + groups_.size() + (present_.HasMask() ? 1 : 0);
  return kPosixAclHeaderSize + kPosixAclEntrySize * entries;
}

void PosixAcl::Serialize(uint8_t* buffer) const {
  WriteLittleEndian32(buffer, kPosixAclVersion);
  uint8_t* out = buffer + kPosixAclHeaderSize;
  // Captures out by reference, so each call moves it on by one entry.
  const auto write = [&out](uint16_t tag, uint16_t perm, uint32_t id) {
    WriteEntry(out, tag, perm, id);
    out += kPosixAclEntrySize;
  };
  // The kernel wants its entries sorted by tag, and named ones by id within their tag.
  write(kPosixAclOwnerTag, owner_perm_, kPosixAclNoId);
  // std::map iterates by ascending key, which supplies the order by id without a sort.
  for (const auto& [uid, perm] : users_) write(kPosixAclUserTag, perm, uid);
  write(kPosixAclOwningGroupTag, group_perm_, kPosixAclNoId);
  for (const auto& [gid, perm] : groups_) write(kPosixAclGroupTag, perm, gid);
  if (present_.HasMask()) write(kPosixAclMaskTag, mask_perm_, kPosixAclNoId);
  write(kPosixAclOtherTag, other_perm_, kPosixAclNoId);
}

PosixAclEntry::PosixAclEntry(uint16_t tag, uint16_t perm, uint32_t id)
    : tag_(tag), perm_(perm), id_(id) {
  if (tag == kPosixAclUserTag) {
    name_ = UIDToUsername(id, /*deny_unknown=*/true);
  } else if (tag == kPosixAclGroupTag) {
    name_ = GIDToGroupname(id, /*deny_unknown=*/true);
  }
  // The mapping's name for "no id" is no name.
  if (name_ == "-1") name_.clear();
}

void PosixAclEntry::WriteTo(uint8_t* buffer, size_t position) const {
  WriteEntry(buffer + position, tag_, perm_, id_);
}

}  // namespace kelvane
