#include "acls/acl_canonicalizer.h"

#include <cstdlib>

namespace kelvane {

bool AclKindState::IsUntouched() const { std::abort(); }

AclCanonicalizer::AclCanonicalizer(bool is_directory)
    : access_(0), default_(11), is_directory_(is_directory) {}

void AclCanonicalizer::SetAccessMask(uint32_t /*mask*/) { std::abort(); }
void AclCanonicalizer::SetDefaultMask(uint32_t /*mask*/) { std::abort(); }
void AclCanonicalizer::Add(const pbrpc::AccessControlList::AccessControlEntry& /*entry*/) {
  std::abort();
}
void AclCanonicalizer::AppendTo(pbrpc::AccessControlList* /*acl*/, bool /*set_masks*/) {
  std::abort();
}

}  // namespace kelvane
