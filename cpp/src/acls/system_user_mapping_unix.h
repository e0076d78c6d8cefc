// The host user and group mapping of Unix hosts: `CredentialsCacheUnix` and the uncached
// translations it is built on.
//
// The uncached functions ask the C library's user and group database through the checked
// calls of user_database.h (or, with "enable-forked-getent", the command getent for groups).
// When the calling thread's OperationContext carries explicit user and group names, only
// the caller's own uid and gid (and its own names) map to them; every other id still
// resolves through the database, so that a chown or an ACL entry for another id never
// becomes the caller.
//
// `CredentialsCacheUnix` caches (when enabled at construction): RPC credentials per uid for
// 300 s, and the four name maps, which are emptied together when a name lookup finds them
// older than 30 s. Nothing derived from explicit context names is ever cached. Database
// calls (which may back off on EIO) run without the mapping's lock held; id-to-name hits
// take the reader lock only. All methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acls/credentials_cache.h"
#include "base/global_constant.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap.h"

namespace kelvane {

// "enable-forked-getent": groups are resolved by running getent.
extern GlobalConstant<bool> kEnableForkedGetent;
// "user-translation-initial-buffer-size": initial size of the database call buffers (-1:
// what sysconf suggests).
extern GlobalConstant<int32_t> kUserTranslationInitialBufferSize;

// The decimal value of a digits-only text below 2^32; kUnknownId for anything else
// (empty, other characters, out of range).
uint32_t ParseNumericId(std::string_view text);

struct GetentGroupResult {
  std::string name;          // empty when none
  uint32_t gid = kUnknownId;  // kUnknownId when none
  int error = 0;             // 0 when the command ran and ended with status 0
};
// Runs {"/usr/bin/getent", "group", "--", key} without a shell (30 s time-out). A key that
// begins with '-', holds a NUL or line break, or is a decimal number of 2^32 or more (which
// getent would wrap to a small gid) is an unknown group (error 0) and runs nothing. Never
// throws. Log lines escape control characters of the key and of stderr.
GetentGroupResult GetentGroup(const std::string& key);
// Parses getent's standard output for `key`: exactly four ':'-separated pieces give the
// name and ParseNumericId(third piece); anything else is an unknown group (with a Warning).
GetentGroupResult ParseGetentGroupLine(const std::string& key, const std::string& output);

// Appends the caller's primary gid, then its supplementary gids: from the group database
// when `gid` is the passwd entry's primary group, else (and for unknown users) from the
// thread's status file.
void GetGroups(uint32_t uid, uint32_t gid, pid_t tid, std::vector<int32_t>* out);
// Appends the ids of the "Groups:" line of "/proc/<tid>/task/<tid>/status" other than
// `gid`, only when the file's "Uid:" and "Gid:" lines name `uid` and `gid` as the thread's
// file-system ids (their fourth values). Nothing on any failure.
void ReadThreadGroups(uint32_t uid, uint32_t gid, pid_t tid, std::vector<int32_t>* out);
// The same over the text of a status file (for the file above and for fuzzing).
void ParseThreadGroups(uint32_t uid, uint32_t gid, std::string_view status_text,
                       std::vector<int32_t>* out);

// Uncached translations. `deny_unknown` selects the policy for unknown ids; a found user's
// primary gid goes to *primary_gid when given.
uint32_t UsernameToUID(const std::string& username);
uint32_t GroupnameToGID(const std::string& groupname);
std::string UIDToUsername(uint32_t uid, bool deny_unknown, uint32_t* primary_gid = nullptr);
std::string GIDToGroupname(uint32_t gid, bool deny_unknown);

class CredentialsCacheUnix : public CredentialsCache {
 public:
  // The RPC credentials built for a uid, valid for kCredentialsLifetimeNs after `created_ns`
  // and only for callers with the same primary gid.
  struct CachedCredentials {
    pbrpc::UserCredentials credentials;
    int32_t gid = 0;
    int64_t created_ns = 0;  // steady coarse clock
  };

  static constexpr int64_t kCredentialsLifetimeNs = 300LL * 1000 * 1000 * 1000;
  // The name maps are emptied when a name lookup finds them older than this.
  static constexpr int64_t kNameMapsLifetimeS = 30;

  explicit CredentialsCacheUnix(bool enable_caching);
  ~CredentialsCacheUnix() override;

  // Throws what the database raises, PosixErrorException(EPERM) "no mapping for uid <uid>"
  // under deny-unknown, and std::bad_function_call when a miss finds no supplementary-gid
  // callable. Caches nothing on failure.
  pbrpc::UserCredentials Lookup(const CredentialsLookupRequest& request) override;
  uint32_t UsernameToUID(const std::string& username) override;
  uint32_t GroupnameToGID(const std::string& groupname) override;
  std::string UIDToUsername(uint32_t uid) override;
  std::string GIDToGroupname(uint32_t gid) override;

 private:
  // Name -> id through `resolve` (no lock held), with the 30 s flush. Under an explicit
  // identity the context answers every name, so the maps are bypassed.
  template <typename Resolve>
  uint32_t NameToId(std::unordered_map<std::string, uint32_t>* map, const std::string& name,
                    bool explicit_identity, const Resolve& resolve);
  // Id -> name through `resolve`(deny_unknown) (no lock held); hits take the reader lock.
  // Under an explicit identity the caller's own id (`own_id`) bypasses the map, other ids
  // may be served from it, and nothing is stored.
  template <typename Resolve>
  std::string IdToName(std::unordered_map<uint32_t, std::string>* map, uint32_t id, bool own_id,
                       bool explicit_identity, const Resolve& resolve);
  // Empties the four name maps; mutex_ held exclusively.
  void FlushNameMapsUnmutexed(int64_t now_s);

  const bool enable_caching_;
  // uid -> credentials; its own striped locks, never taken together with mutex_.
  ConcurrentHashmap<uint32_t, CachedCredentials> credentials_;
  // guarded by mutex_:
  std::unordered_map<std::string, uint32_t> uids_by_name_;
  std::unordered_map<std::string, uint32_t> gids_by_name_;
  std::unordered_map<uint32_t, std::string> usernames_by_uid_;
  std::unordered_map<uint32_t, std::string> groupnames_by_gid_;
  int64_t last_flush_s_;  // realtime coarse seconds
  // Raised by every flush, so that a resolution that began before a flush is not stored
  // after it.
  uint64_t flush_generation_ = 0;
};

// A new mapping owned by the caller; the first in the process logs whether caching is on.
CredentialsCache* CreateCredentialsCacheUnix(bool enable_caching);

}  // namespace kelvane
