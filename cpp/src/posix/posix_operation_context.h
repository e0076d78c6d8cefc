// The operation context of POSIX callers: turns the caller's uid and gid (or an access key, or
// names given explicitly) into the credentials the services expect. Abstract: the embedding
// layer supplies cloning, and the supplementary groups when it learns them with each request. One
// context is used by one thread at a time; the repository and the cache lock themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "threads/operation_context.h"

namespace kelvane {

class PosixOperationContext : public OperationContext {
 public:
  // Exactly one of: the context's access key id; the explicit names (one group); the access
  // key registered for the uid; the cache's credentials for uid, gid and the supplementary
  // groups. Then the client address, else the tenant domain. Refreshes the stored user name.
  // `cache` may be null only while no cache look-up is needed (fatal otherwise: the inode
  // operations always pass theirs).
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* cache) override;
  // Unless names were given explicitly, the stored user name becomes the cache's name for the
  // uid; returns a copy of the stored user name.
  std::string GetUsername(CredentialsCache* cache) override;
  // The caller's supplementary groups as the host knows them: the group database's list for
  // the uid when the gid is its login group, else the groups of the caller's thread (the
  // context's pid) while that thread runs as uid and gid. Nothing for the ids -1. Throws what
  // the user database raises beyond an unknown uid.
  void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) override;
};

}  // namespace kelvane
