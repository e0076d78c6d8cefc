// Helpers of the POSIX ACL blob tests, header-only so that both the plain and the
// NSS-wrapped test programs can use them: building blobs entry by entry and hex views.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"
#include "acls/posix_acl_parser.h"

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

inline std::vector<uint8_t> BlobFromHex(const std::string& hex) {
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

// Parses `bytes` as a blob of `kind` from a copy of exactly its size.
inline int ParseBlob(const std::vector<uint8_t>& bytes, int32_t kind, bool is_directory,
                     CredentialsCache* credentials, pbrpc::AccessControlList* acl) {
  const ExactBlob blob(bytes);
  return kind == kDefaultAclKind
             ? PosixAclParser::ParseDefaultAcl(acl, blob.data(), blob.size(), is_directory,
                                               credentials)
             : PosixAclParser::ParseAccessAcl(acl, blob.data(), blob.size(), is_directory,
                                              credentials);
}

// Produces the blob of `kind` into a generous buffer and cuts *blob to its length (empty on
// an error); returns what the conversion returned.
inline int ProduceBlob(const pbrpc::AccessControlList& acl, int32_t kind, bool is_directory,
                       CredentialsCache* credentials, const std::string& description,
                       const std::string& domain, std::vector<uint8_t>* blob) {
  blob->assign(256, 0xee);
  const int length = ConvertAclToPosixXattr(acl, kind, blob->data(), blob->size(), is_directory,
                                            credentials, description, domain);
  blob->resize(length > 0 ? static_cast<size_t>(length) : 0);
  return length;
}

}  // namespace kelvane::testing
