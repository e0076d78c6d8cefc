// `CredentialsCache`: the translation between the host's numeric user and group ids and the
// names the file system uses, as the inode operations, the operation contexts and the ACL
// conversions see it. The base holds the volume's security configuration, whose mapping
// policy decides what becomes of ids the host does not know; the subclass (for Unix hosts,
// CredentialsCacheUnix) resolves and caches. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/sharded_reader_writer_mutex.h"

namespace kelvane {

namespace pbrpc {
class UserCredentials;
}  // namespace pbrpc

// The id that stands for an unknown name.
inline constexpr uint32_t kUnknownId = 65534;

// Who asks: the caller's uid and primary gid, and a callable that appends the caller's
// supplementary gids (may be empty only where no lookup needs them).
struct CredentialsLookupRequest {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::function<void(std::vector<int32_t>*)> supplementary_gids;
};

class CredentialsCache {
 public:
  CredentialsCache() = default;
  virtual ~CredentialsCache();
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;

  // The RPC credentials (user name and group names) of the caller. The base returns empty
  // credentials.
  virtual pbrpc::UserCredentials Lookup(const CredentialsLookupRequest& request);
  // Unknown names never fail: they give their numeric value (digits only) or kUnknownId.
  virtual uint32_t UsernameToUID(const std::string& username) = 0;
  virtual uint32_t GroupnameToGID(const std::string& groupname) = 0;
  // Unknown ids give their decimal text, or PosixErrorException(EPERM) "no mapping for uid
  // <uid>" / "no mapping for gid <gid>" under the deny-unknown policy.
  virtual std::string UIDToUsername(uint32_t uid) = 0;
  virtual std::string GIDToGroupname(uint32_t gid) = 0;

  // Copies under the writer lock / reader lock.
  void SetVolumeSecurityConfiguration(const pbrpc::VolumeSecurityConfiguration& configuration);
  pbrpc::VolumeSecurityConfiguration GetVolumeSecurityConfiguration() const;

 protected:
  // True when the policy field is absent or DENY_UNKNOWN; expects mutex_ held (either way).
  bool DenyUnknownUnmutexed() const;

  // Guards the configuration and the subclass's name maps. Sharded, since every owner and
  // group conversion of a listing reads under it from many threads at once.
  mutable ShardedReaderWriterMutex mutex_;
  pbrpc::VolumeSecurityConfiguration security_configuration_;  // guarded by mutex_
};

}  // namespace kelvane
