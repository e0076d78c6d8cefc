// Placeholder until the user mapping is in; removed with it. Every translation fails.
#include "base/kelvane_exception.h"
#include "pbrpc/RPC.pb.h"
#include "volume/system_user_mapping_unix.h"

namespace kelvane {

namespace {

[[noreturn]] void Unbuilt() { throw KelvaneException("not available yet"); }

class UnbuiltMapping : public CredentialsCache {
 public:
  uint32_t UsernameToUID(const std::string&) override { Unbuilt(); }
  uint32_t GroupnameToGID(const std::string&) override { Unbuilt(); }
  std::string UIDToUsername(uint32_t) override { Unbuilt(); }
  std::string GIDToGroupname(uint32_t) override { Unbuilt(); }
};

}  // namespace

CredentialsCache* CreateCredentialsCacheUnix(bool) { return new UnbuiltMapping(); }

}  // namespace kelvane
