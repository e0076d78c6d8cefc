/*
 * Builds the credentials message sent with a request by trying identity sources in a fixed order,
 * stopping at the first that applies, and then adding the client address or tenant. The branches
 * fill the same message, so the stored user name is copied from it once they have joined.
 * GetUsername refreshes that stored name without building credentials, and the supplementary
 * groups are handed over as a callback, not gathered in advance.
 */
#include "posix/posix_operation_context.h"

#include <sys/types.h>

#include <memory>
#include <vector>

#include "acls/credentials_cache.h"
#include "acls/system_user_mapping_unix.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

pbrpc::UserCredentials* PosixOperationContext::GenerateUserCredentials(CredentialsCache* cache) {
  TraceScope trace("OperationContext::GenerateUserCredentials::begin",
                   "OperationContext::GenerateUserCredentials::end");
  auto credentials = std::make_unique<pbrpc::UserCredentials>();
  const std::string access_key_id = GetAccessKeyId();
  if (!access_key_id.empty()) {
    // Just the key id is filled in here, so the stored user name below is taken from a field this
    // branch never set.
    credentials->set_access_key_id(access_key_id);
  } else if (HasExplicitNames()) {
    credentials->set_username(GetExplicitUsername());
    credentials->add_groups(GetExplicitGroupname());
  } else {
    const std::string registered_key_id =
        rpc::AccessKeyRepository::GetInstance().GetAccessKeyIdForUser(static_cast<uid_t>(GetUid()));
    if (!registered_key_id.empty()) {
      credentials->set_access_key_id(registered_key_id);
    } else {
      KCHECK(cache != nullptr) << "no credentials cache for uid " << GetUid();
      CredentialsLookupRequest request;
      request.uid = static_cast<uint32_t>(GetUid());
      request.gid = static_cast<uint32_t>(GetGid());
      // The callback captures this context, so it must not be called after the context is gone.
      // Ids pass through int32_t with their bits kept: 4294967294 travels as -2.
      request.supplementary_gids = [this](std::vector<int32_t>* gids) {
        std::vector<uint32_t> ids;
        GetSupplementaryGroupIds(&ids);
        for (uint32_t id : ids) gids->push_back(static_cast<int32_t>(id));
      };
      *credentials = cache->Lookup(request);
    }
  }
  SetStoredUsername(credentials->username());

  // The service takes the client address or the tenant, never both.
  const std::string client_address = GetClientAddress();
  if (!client_address.empty()) {
    credentials->set_ip_address(client_address);
  } else {
    const std::string tenant_domain = GetTenantDomain();
    if (!tenant_domain.empty()) credentials->set_tenant_domain(tenant_domain);
  }
  // Ownership passes to the caller. Until here the unique_ptr frees the message if a look-up
  // throws.
  return credentials.release();
}

std::string PosixOperationContext::GetUsername(CredentialsCache* cache) {
  if (!HasExplicitNames()) {
    KCHECK(cache != nullptr) << "no credentials cache for uid " << GetUid();
    SetStoredUsername(cache->UIDToUsername(static_cast<uint32_t>(GetUid())));
  }
  return GetStoredUsername();
}

// Appends without clearing group_ids. A host list of {100, 4, 27} adds 4 and 27; an empty or
// one-element list adds nothing.
void PosixOperationContext::GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) {
  // The casts below would turn -1 into 4294967295 and ask the host about an id nobody has.
  if (GetUid() < 0 || GetGid() < 0) return;
  std::vector<int32_t> ids;
  GetGroups(static_cast<uint32_t>(GetUid()), static_cast<uint32_t>(GetGid()),
            static_cast<pid_t>(GetPid()), &ids);
  // The first id is the primary group, which the credentials name first anyway.
  for (size_t i = 1; i < ids.size(); ++i) group_ids->push_back(static_cast<uint32_t>(ids[i]));
}

}  // namespace kelvane
