#include "acls/posix_acl_blob.h"

#include <cstdlib>

namespace kelvane {

bool PosixAclTagSet::IsComplete() const { std::abort(); }
bool PosixAclTagSet::IsMinimal() const { std::abort(); }

void PosixAcl::AddEntry(uint16_t /*tag*/, uint16_t /*perm*/, uint32_t /*id*/) { std::abort(); }
size_t PosixAcl::SerializedSize() const { std::abort(); }
void PosixAcl::Serialize(uint8_t* /*buffer*/) const { std::abort(); }

PosixAclEntry::PosixAclEntry(uint16_t tag, uint16_t perm, uint32_t id)
    : tag_(tag), perm_(perm), id_(id) {
  std::abort();
}
void PosixAclEntry::WriteTo(uint8_t* /*buffer*/, size_t /*position*/) const { std::abort(); }

}  // namespace kelvane
