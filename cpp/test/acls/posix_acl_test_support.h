// Helpers of the POSIX ACL blob tests, header-only so that both the plain and the
// NSS-wrapped test programs can use them: building blobs entry by entry, hex views, and the
// comparison of an ACL's entries with an expected list.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane::testing {

struct BlobEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

inline void AppendLittleEndian(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A blob in the kernel's layout: the version, then every entry as given.
inline std::vector<uint8_t> MakeBlob(const std::vector<BlobEntry>& entries,
                                     uint32_t version = 2) {
  std::vector<uint8_t> blob;
  AppendLittleEndian(&blob, version, 4);
  for (const BlobEntry& entry : entries) {
    AppendLittleEndian(&blob, entry.tag, 2);
    AppendLittleEndian(&blob, entry.perm, 2);
    AppendLittleEndian(&blob, entry.id, 4);
  }
  return blob;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  for (const uint8_t byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    hex += digits;
  }
  return hex;
}

// A heap copy of exactly `bytes.size()` bytes, so that AddressSanitizer sees any read past
// the end of a blob.
class ExactBlob {
 public:
  explicit ExactBlob(const std::vector<uint8_t>& bytes)
      : data_(new uint8_t[bytes.empty() ? 1 : bytes.size()]), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const void* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

struct ExpectedAce {
  pbrpc::AccessControlList::AceType type;
  std::string principal;
  int32_t flags;
  uint32_t permissions;
};

inline constexpr auto kAllowAce = pbrpc::AccessControlList::ALLOW;
inline constexpr auto kDenyAce = pbrpc::AccessControlList::DENY;

inline void ExpectAces(const pbrpc::AccessControlList& acl,
                       const std::vector<ExpectedAce>& expected) {
  ASSERT_EQ(acl.entries_size(), static_cast<int>(expected.size())) << acl.DebugString();
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = acl.entries(static_cast<int>(i));
    SCOPED_TRACE(::testing::Message() << "entry " << i);
    EXPECT_TRUE(entry.has_type() && entry.has_principal() && entry.has_flags() &&
                entry.has_permissions());
    EXPECT_EQ(entry.type(), expected[i].type);
    EXPECT_EQ(entry.principal(), expected[i].principal);
    EXPECT_EQ(entry.flags(), expected[i].flags);
    EXPECT_EQ(static_cast<uint32_t>(entry.permissions()), expected[i].permissions)
        << std::hex << entry.permissions();
  }
}

inline pbrpc::AccessControlList MakeAcl(const std::vector<ExpectedAce>& entries) {
  pbrpc::AccessControlList acl;
  for (const ExpectedAce& ace : entries) {
    auto* entry = acl.add_entries();
    entry->set_type(ace.type);
    entry->set_principal(ace.principal);
    entry->set_flags(ace.flags);
    entry->set_permissions(static_cast<int32_t>(ace.permissions));
  }
  return acl;
}

}  // namespace kelvane::testing
