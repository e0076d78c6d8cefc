#include "acls/nfs4_acl_xattr.h"

#include <cstring>
#include <string_view>

#include "acls/acl_canonicalizer.h"
#include "acls/acl_checks.h"
#include "acls/acl_model.h"

namespace kelvane {

namespace {

using Entry = pbrpc::AccessControlList::AccessControlEntry;

constexpr size_t kWordSize = 4;
constexpr size_t kAceHeaderSize = 4 * kWordSize;  // type, flag, access mask, who length
constexpr uint32_t kAllowAceType = 0;
constexpr uint32_t kDenyAceType = 1;

uint32_t ReadWord(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

uint64_t PadToWord(uint64_t length) { return (length + kWordSize - 1) / kWordSize * kWordSize; }

// The principal as the blob carries it: up to its first NUL.
std::string_view WhoOf(const Entry& entry) {
  const std::string& principal = entry.principal();
  return std::string_view(principal.data(), strnlen(principal.data(), principal.size()));
}

size_t BlobSize(const pbrpc::AccessControlList& acl) {
  size_t size = kWordSize;
  for (const Entry& entry : acl.entries()) size += kAceHeaderSize + PadToWord(WhoOf(entry).size());
  return size;
}

// Writes big-endian words and padded strings into a buffer of known size; never past its end.
class BlobWriter {
 public:
  BlobWriter(uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  void PutWord(uint32_t value) {
    if (!Fits(kWordSize)) return;
    bytes_[written_] = static_cast<uint8_t>(value >> 24);
    bytes_[written_ + 1] = static_cast<uint8_t>(value >> 16);
    bytes_[written_ + 2] = static_cast<uint8_t>(value >> 8);
    bytes_[written_ + 3] = static_cast<uint8_t>(value);
    written_ += kWordSize;
  }

  // The buffer starts zeroed, so the padding is skipped, not written.
  void PutPadded(std::string_view text) {
    const size_t padded = PadToWord(text.size());
    if (!Fits(padded)) return;
    std::memcpy(bytes_ + written_, text.data(), text.size());
    written_ += padded;
  }

  // False once anything did not fit.
  bool ok() const { return ok_; }
  size_t written() const { return written_; }

 private:
  bool Fits(size_t length) {
    ok_ = ok_ && length <= size_ - written_;
    return ok_;
  }

  uint8_t* const bytes_;
  const size_t size_;
  size_t written_ = 0;
  bool ok_ = true;
};

}  // namespace

bool ParseNfs4AclXattr(const void* blob, size_t size, pbrpc::AccessControlList* acl) {
  if (acl == nullptr || blob == nullptr || size < kWordSize) return false;
  const uint8_t* cursor = static_cast<const uint8_t*>(blob);
  const uint32_t count = ReadWord(cursor);
  cursor += kWordSize;
  size_t remaining = size - kWordSize;
  // Every ACE takes at least its header: a count promising more cannot be honest, and must not
  // make us reserve for it.
  if (count > remaining / kAceHeaderSize) return false;

  // Parsed aside so that a malformed blob leaves `acl` as it was.
  pbrpc::AccessControlList parsed;
  parsed.mutable_entries()->Reserve(static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    if (remaining < kAceHeaderSize) return false;
    const uint32_t type = ReadWord(cursor);
    const uint32_t flag = ReadWord(cursor + 4);
    const uint32_t access_mask = ReadWord(cursor + 8);
    const uint32_t who_length = ReadWord(cursor + 12);
    cursor += kAceHeaderSize;
    remaining -= kAceHeaderSize;
    // An ACE with an empty who may not end the blob.
    if (remaining == 0) return false;
    // 64-bit: a length near 2^32 must not wrap to a small padded length.
    const uint64_t padded = PadToWord(who_length);
    if (padded > remaining) return false;
    if (type != kAllowAceType && type != kDenyAceType) return false;

    const auto* who = reinterpret_cast<const char*>(cursor);
    const std::string_view principal(who, strnlen(who, who_length));
    if (!checks::IsValidAclPrincipal(principal)) return false;
    cursor += padded;
    remaining -= padded;

    int32_t flags = static_cast<int32_t>(flag);
    if (principal == "OWNER@") {
      flags &= ~kGroupFlag;
    } else if (principal == "GROUP@" || principal == "EVERYONE@") {
      flags |= kGroupFlag;
    }
    AppendAce(&parsed,
              type == kAllowAceType ? pbrpc::AccessControlList::ALLOW
                                    : pbrpc::AccessControlList::DENY,
              principal, flags, access_mask);
  }
  for (Entry& entry : *parsed.mutable_entries()) acl->add_entries()->Swap(&entry);
  return true;
}

bool GetNfs4AclXattrSize(const pbrpc::AccessControlList* acl, size_t* size) {
  if (acl == nullptr) {
    *size = 0;
    return false;
  }
  *size = BlobSize(*acl);
  return true;
}

std::unique_ptr<uint8_t[]> ConvertAclToNfs4Xattr(const pbrpc::AccessControlList& acl,
                                                 size_t* size) {
  // An entry without a who would be an ACE that a reader may refuse (at the end of the blob):
  // such entries are left out, and so is their share of the size.
  bool has_empty_who = false;
  for (const Entry& entry : acl.entries()) has_empty_who = has_empty_who || WhoOf(entry).empty();
  if (has_empty_who) {
    pbrpc::AccessControlList kept;
    kept.CopyFrom(acl);
    kept.clear_entries();
    for (const Entry& entry : acl.entries()) {
      if (!WhoOf(entry).empty()) *kept.add_entries() = entry;
    }
    return ConvertAclToNfs4Xattr(kept, size);
  }

  *size = BlobSize(acl);
  auto blob = std::make_unique<uint8_t[]>(*size);  // zeroed
  BlobWriter writer(blob.get(), *size);
  writer.PutWord(static_cast<uint32_t>(acl.entries_size()));
  for (const Entry& entry : acl.entries()) {
    const std::string_view who = WhoOf(entry);
    writer.PutWord(entry.type() == pbrpc::AccessControlList::ALLOW ? kAllowAceType
                                                                   : kDenyAceType);
    writer.PutWord(static_cast<uint32_t>(entry.flags()));
    writer.PutWord(static_cast<uint32_t>(entry.permissions()));
    writer.PutWord(static_cast<uint32_t>(who.size()));
    writer.PutPadded(who);
  }
  if (!writer.ok() || writer.written() != *size) return nullptr;
  return blob;
}

void ConvertNfs4AclToAcl(const pbrpc::AccessControlList& parsed, pbrpc::AccessControlList* acl,
                         bool is_directory) {
  // Everything is read from `parsed` before `acl` changes, so the two may be one list.
  AclCanonicalizer canonicalizer(is_directory);
  for (const Entry& entry : parsed.entries()) canonicalizer.Add(entry);
  acl->clear_entries();
  canonicalizer.AppendTo(acl, /*set_masks=*/true);
}

void ConvertAclToNfs4Acl(const pbrpc::AccessControlList& stored, pbrpc::AccessControlList* acl,
                         bool is_directory) {
  AclCanonicalizer canonicalizer(is_directory);
  const bool has_access_mask = stored.has_posix_access_mask();
  const bool has_default_mask = stored.has_posix_default_mask();
  const int32_t access_mask = stored.posix_access_mask();
  const int32_t default_mask = stored.posix_default_mask();
  if (has_access_mask) {
    canonicalizer.SetAccessMask(static_cast<uint32_t>(access_mask) | kAlwaysAllowedMask);
  }
  if (has_default_mask) {
    canonicalizer.SetDefaultMask(static_cast<uint32_t>(default_mask) | kAlwaysAllowedMask);
  }
  for (const Entry& entry : stored.entries()) canonicalizer.Add(entry);
  acl->clear_entries();
  if (has_access_mask) acl->set_posix_access_mask(access_mask);
  if (has_default_mask) acl->set_posix_default_mask(default_mask);
  canonicalizer.AppendTo(acl, /*set_masks=*/false);
}

}  // namespace kelvane
