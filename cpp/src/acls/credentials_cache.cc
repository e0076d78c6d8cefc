/*
 * Keeps the volume's security configuration behind a sharded lock and hands it out by copy,
 * leaving the translation of names and ids to the subclass.
 */
#include "acls/credentials_cache.h"

#include "pbrpc/RPC.pb.h"

namespace kelvane {

CredentialsCache::~CredentialsCache() = default;

pbrpc::UserCredentials CredentialsCache::Lookup(const CredentialsLookupRequest& /*request*/) {
  return pbrpc::UserCredentials();
}

void CredentialsCache::SetVolumeSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  ShardedWriterLock lock(&mutex_);
  security_configuration_ = configuration;
}

pbrpc::VolumeSecurityConfiguration CredentialsCache::GetVolumeSecurityConfiguration() const {
  ShardedReaderLock lock(&mutex_);
  return security_configuration_;
}

// An absent policy counts as DENY_UNKNOWN, so the answer is already true before any configuration
// has been set.
bool CredentialsCache::DenyUnknownUnmutexed() const {
  return !security_configuration_.has_user_and_group_mapping_policy() ||
         security_configuration_.user_and_group_mapping_policy() ==
             pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN;
}

}  // namespace kelvane
