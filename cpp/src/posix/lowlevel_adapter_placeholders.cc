// Placeholders of the inode adapter's operations until each topic's file defines them.
// Every group is removed whole by the change that builds its topic.
#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "posix/lowlevel_adapter.h"
#include "volume/client_implementation.h"
#include "rpc/rpc_channel_factory.h"

namespace kelvane {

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
