// Placeholders of the inode adapter's operations until each topic's file defines them.
// Every group is removed whole by the change that builds its topic.
#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "posix/lowlevel_adapter.h"
#include "volume/client_implementation.h"
#include "rpc/rpc_channel_factory.h"

namespace kelvane {

// ==== Lookup, lookup counts and revalidation (lowlevel_adapter_lookup.cc) ====

void LowlevelAdapter::increment_lookup_count(const std::string& volume, uint64_t inode, uint64_t count) { std::abort(); }
uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& volume, uint64_t inode, uint64_t count) { std::abort(); }
int LowlevelAdapter::forget_multi(const std::vector<ForgetEntry>& entries) { std::abort(); }
uint64_t LowlevelAdapter::GetLookupCount(const std::string& volume, uint64_t inode) { std::abort(); }
int LowlevelAdapter::lookup(const std::string& volume, uint64_t parent, const char* name, struct stat* stbuf,
             std::string* volume_out, int* attribute_timeout, int* entry_timeout) { std::abort(); }
void LowlevelAdapter::ConvertAfterLookup(const std::string& volume, uint64_t parent_internal, const char* name,
                          const EffectiveVolumeAccess& parent_access,
                          const std::string* volume_out, const pbrpc::Stat& stat,
                          struct stat* stbuf, int* timeout) { std::abort(); }
int LowlevelAdapter::RunWithRevalidation(const std::string& volume, uint64_t inode, const InodeBody& body) { std::abort(); }
uint64_t LowlevelAdapter::RevalidateId(const std::string& volume, uint64_t inode) { std::abort(); }

// ==== end of Lookup, lookup counts and revalidation (lowlevel_adapter_lookup.cc) ====

// ==== Extended attributes and ACLs (lowlevel_adapter_xattrs.cc) ====

int LowlevelAdapter::getxattr(const std::string& volume, uint64_t inode, const char* name, char* value,
               size_t size) { std::abort(); }
int LowlevelAdapter::setxattr(const std::string& volume, uint64_t inode, const char* name, const char* value,
               size_t size, int flags) { std::abort(); }
int LowlevelAdapter::listxattr(const std::string& volume, uint64_t inode, char* list, size_t size) { std::abort(); }
int LowlevelAdapter::removexattr(const std::string& volume, uint64_t inode, const char* name) { std::abort(); }
int LowlevelAdapter::getacl(const std::string& volume, uint64_t inode, pbrpc::AccessControlList* acl,
             bool synthesize) { std::abort(); }
int LowlevelAdapter::setacl(const std::string& volume, uint64_t inode, const pbrpc::AccessControlList& acl) { std::abort(); }

// ==== end of Extended attributes and ACLs (lowlevel_adapter_xattrs.cc) ====

// ==== Locks and ioctl (lowlevel_adapter_locks.cc) ====

int LowlevelAdapter::lock(uint64_t inode, FileHandle* fh, int command, struct flock* lock, uint64_t owner) { std::abort(); }
int LowlevelAdapter::ioctl(const std::string& volume, uint64_t inode, uint32_t request, uint32_t flags,
            const void* in_buf, void* out_buf, size_t in_size, size_t out_size) { std::abort(); }

// ==== end of Locks and ioctl (lowlevel_adapter_locks.cc) ====

}  // namespace kelvane
